// Boots in this process over persistent folders as a killed process may leave them: the window
// between the module's rename and the version file, stale temporary files, unverified modules.
#include <gtest/gtest.h>

#include "Tests/CrashConsistency/CrashFixture.h"

using namespace crash_test;
using testing_support::TestModule;

namespace {

struct Leftover {
    const char* name;
    const char* versionFile;     // desc.jpg as left behind
    const char* keptModule;      // the version of the verified kept module, "" for none
    bool tamperKept;             // the kept module no longer matches its signature
    const char* staleDownload;   // "" none, "torn", or the version of a complete verified copy
    const char* serverVersion;
    // Expected:
    const char* entered;
    int downloads;
    const char* versionAfter;
    bool recovered;
};

const Leftover kLeftovers[] = {
    // Killed after the rename, before the version file: the module is the commit point.
    {"cut off over the packaged code", "1.0.0", "1.0.1", false, "", "1.0.1", "1.0.1", 0, "1.0.1", true},
    // The same, and the server has since gone back: the finished update is recorded, then the
    // server's version is the packaged one, which the app carries: nothing is downloaded.
    {"cut off, server went back", "1.0.0", "1.0.1", false, "", "1.0.0", "1.0.0", 0, "1.0.0", true},
    // A kept module that does not verify is never taken for a finished update.
    {"unverified kept module", "1.0.0", "1.0.1", true, "", "1.0.1", "1.0.1", 1, "1.0.1", false},
    // A stale temporary file, torn or even complete, is neither loaded nor taken for an update.
    {"torn temporary file", "1.0.0", "", false, "torn", "1.0.1", "1.0.1", 1, "1.0.1", false},
    {"complete temporary file", "1.0.0", "", false, "1.0.1", "1.0.0", "1.0.0", 0, "1.0.0", false},
    {"complete temporary file over a kept module", "1.0.1", "1.0.1", false, "1.0.1", "1.0.1", "1.0.1", 0, "1.0.1",
     false},
};

class LeftoverStateTest : public CrashTest {};

TEST_F(LeftoverStateTest, NextBootEntersVerifiedCodeAndLeavesAMatchingVersionFile) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1", TestModule("v1_0_1"));
    // "Server went back": the packaged version is served as content too.
    packed.PackContent("1.0.0", TestModule("v1_0_0"));
    for (const auto& c : kLeftovers) {
        SCOPED_TRACE(c.name);
        fs::remove_all(packed.DataDir());
        fs::create_directories(packed.DataDir() + "/table");
        std::ofstream(VersionFile(), std::ios::binary) << c.versionFile;
        if (*c.keptModule) {
            auto kept = KeptModule(c.keptModule);
            if (c.tamperKept) kept[kept.size() / 3] ^= 0x5a;
            WriteBytes(ModuleFile(), kept);
        }
        if (std::string(c.staleDownload) == "torn") {
            auto torn = KeptModule("1.0.1");
            torn.resize(torn.size() / 2);
            WriteBytes(TempModuleFile(), torn);
        } else if (*c.staleDownload) {
            WriteBytes(TempModuleFile(), KeptModule(c.staleDownload));
        }
        packed.ServeConfig("1.0.0", c.serverVersion);
        const int before = server.RequestCount(packed.ModulePath(c.serverVersion));

        Boot();
        ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
        EXPECT_TRUE(log.Contains(std::string("INFO entered module ") + c.entered));
        EXPECT_EQ(server.RequestCount(packed.ModulePath(c.serverVersion)) - before, c.downloads);
        EXPECT_EQ(testing_support::ReadFile(VersionFile()), c.versionAfter);
        bool recovered = false;
        for (const auto& text : log.Texts(engine::LogLevel::Info))
            recovered = recovered || text.find("finishing the update that was cut off") != std::string::npos;
        EXPECT_EQ(recovered, c.recovered);
        const DiskState disk = ReadDisk();
        // The version file names the code that runs: the packaged code for the app version, else
        // a kept module verified for exactly that version.
        if (disk.version != "1.0.0") {
            EXPECT_EQ(disk.verifiedVersion, disk.version);
        }
        Restart();
    }
}

}  // namespace
