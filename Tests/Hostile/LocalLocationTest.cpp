// The server cannot make the shell read a local file, and no local file can hang a read or the
// exit: module locations from a server configuration fetched over HTTP are http or https only,
// and a FIFO where a packaged or kept file should be fails its read at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Hostile/HostRun.h"

namespace {

namespace fs = std::filesystem;
using hostile_test::RunHost;
using testing_support::RunProgram;
using testing_support::TestModule;

using LocalLocationTest = e2e_test::EndToEndTest;

void PackAppWithConfig(testing_support::PackedApp& packed, const std::string& configUrl) {
    std::string out;
    ASSERT_EQ(RunProgram(HS_PACK_EXE, {"app", "--out", packed.AppDir(), "--app-version", "1.0.0", "--config-url",
                                       configUrl, "--key", packed.PublicKey(), "--module", TestModule("quit_v1_0_0"),
                                       "--aot", HS_AOT_DIR},
                         &out),
              0)
        << out;
}

TEST_F(LocalLocationTest, AServerCannotNameALocalModuleButALocalConfigurationMay) {
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    auto doc = packed.Document("1.0.0", "1.0.1");
    doc["modData"][0]["versionList"][0]["resUrl"] = "file://" + packed.ContentDir();

    // Over HTTP: the signed module lies right there on disk, and is still not read.
    PackAppWithConfig(packed, packed.ConfigUrl());
    packed.ServeConfig(doc);
    std::string out;
    EXPECT_EQ(RunHost(packed, out), 3) << out;
    EXPECT_NE(out.find("ERROR 更新失败：signature not available: Refused a local location (only http and https are taken): " +
                       packed.ContentDir() + "/table/vantrel.1.0.1.bytes.sig"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("!! 更新资源失败！！！！"), std::string::npos) << out;
    EXPECT_EQ(out.find("entered module 1.0.1"), std::string::npos) << out;

    // Read from a local file itself (the offline sample, a development loop): local modules too.
    const std::string plain = packed.root.path().string() + "/plain.json";
    std::ofstream(plain) << doc.dump();
    const std::string configFile = packed.ContentDir() + "/config.txt";
    ASSERT_EQ(RunProgram(HS_PACK_EXE, {"config", "--in", plain, "--out", configFile, "--key", packed.SecretKey()}, &out),
              0)
        << out;
    PackAppWithConfig(packed, "file://" + configFile);
    EXPECT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
}

TEST_F(LocalLocationTest, AFifoWhereAFileShouldBeFailsItsReadAndTheHostStillExits) {
    struct Case {
        const char* name;
        std::string fifo;    // relative to the packed root
        std::string logged;  // the read's failure in the log
        bool namesFile = true;  // the line is followed by the FIFO's path
    } cases[] = {
        {"packaged version file", "app/aarversion.json", "ERROR 加载AAR版本信息异常:Couldn't open file "},
        {"packaged extra module", "app/table/protobuf.bytes", "INFO Couldn't open file "},
        // Not a regular file, so no kept module: the boot starts from the packaged code again.
        {"kept module", "data/table/vantrel.bytes",
         "WARNING The code-version file names 1.0.1 but no kept module is there", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
        packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
        packed.ServeConfig("1.0.0", "1.0.1");
        fs::remove_all(packed.DataDir());
        fs::create_directories(packed.DataDir() + "/table");
        std::ofstream(packed.DataDir() + "/desc.jpg") << "1.0.1";
        const fs::path fifo = packed.root.path() / c.fifo;
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string out;
        RunHost(packed, out);  // returns: neither a read nor the exit waits for a writer that never comes
        EXPECT_NE(out.find(c.namesFile ? c.logged + fifo.string() : c.logged), std::string::npos) << out;
        fs::remove(fifo);  // the next packing would wait on it
    }
}

}  // namespace
