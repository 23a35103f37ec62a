// Updates by either patch method through the real host and packer as child processes, and each
// way a byte-difference patch can be wrong falling back to the whole module in the same run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "MainScripts/Update/ByteDiffPatch.h"
#include "MainScripts/Update/PatchDecoder.h"
#include "MainScripts/Update/PatchIndex.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"

namespace fs = std::filesystem;
using namespace e2e_test;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TestModule;

namespace {

class PatchMethodsHostTest : public EndToEndTest {
protected:
    std::string Served(const std::string& version) const {
        return ReadFile(packed.ContentDir() + "/table/vantrel." + version + ".bytes");
    }
    std::string Packaged() const { return ReadFile(packed.AppDir() + "/table/vantrel.bytes"); }
    // A byte-difference patch of the method in `byteDiffMethod` (1: three streams; 2: in place).
    int byteDiffMethod = 1;
    std::string ByteDiff(const std::string& base, const std::string& target) const {
        std::string error;
        hotshell::ByteDiffMakeOptions options;
        options.method = byteDiffMethod;
        const auto patch =
            hotshell::MakeByteDiffPatch(base.data(), base.size(), target.data(), target.size(), &error, options);
        EXPECT_TRUE(patch) << error;
        return patch ? std::string(patch->begin(), patch->end()) : std::string();
    }
    // Publishes 1.0.1 with a patch from the packaged 1.0.0 made as `method` asks; gives the
    // packer's output.
    std::string PublishWithPatch(const std::string& method) {
        std::string out;
        EXPECT_EQ(RunProgram(HS_PACK_EXE, {"content", "--out", packed.ContentDir(), "--version", "1.0.1", "--key",
                                           packed.SecretKey(), "--module", TestModule("quit_v1_0_1"), "--force",
                                           "--delta-from", TestModule("quit_v1_0_0"), "--delta-version", "1.0.0",
                                           "--patch-method", method},
                             &out),
                  0)
            << out;
        packed.ServeContent();
        return out;
    }
    // A fresh install (only the packaged module held) boots once through the host; or the same
    // device again, holding what it kept.
    std::string RunHost(bool fresh = true) {
        if (fresh)
            for (const auto& e : fs::directory_iterator(packed.DataDir())) fs::remove_all(e.path());
        std::string out;
        EXPECT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                           "--frames", "600"},
                             &out),
                  0)
            << out;
        return out;
    }
};

TEST_F(PatchMethodsHostTest, ThePackerSaysWhichMethodItKeptAndTheHostBuildsFromEither) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    fs::create_directories(packed.DataDir());
    packed.ServeConfig("1.0.0", "1.0.1");
    const std::string patchFile = packed.ContentDir() + "/table/vantrel.1.0.1.from/1.0.0.patch";
    for (const std::string method : {"smallest", "prefix", "bytediff", "inplace"}) {
        SCOPED_TRACE(method);
        const std::string packer = PublishWithPatch(method);
        const std::string patch = ReadFile(patchFile);
        const auto made = hotshell::PatchMethodOf(patch.data(), patch.size());
        ASSERT_TRUE(made);
        const std::string name(hotshell::PatchMethodName(*made));
        if (method != "smallest") {
            EXPECT_EQ(name, method);
        }
        // "wrote <file> (<n> bytes by <method>[; <other> <n>]; the module is <n>)"
        const std::string said = "wrote " + patchFile + " (" + std::to_string(patch.size()) + " bytes by " + name;
        EXPECT_NE(packer.find(said), std::string::npos) << packer;
        if (method == "smallest") {
            const auto other = name == "prefix" ? "; bytediff " : "; prefix ";
            const auto at = packer.find(other);
            ASSERT_NE(at, std::string::npos) << packer;
            EXPECT_GE(std::stoul(packer.substr(at + std::strlen(other))), patch.size()) << packer;
        }

        const int wholeBefore = server.RequestCount(packed.ModulePath("1.0.1"));
        const std::string out = RunHost();
        EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
        EXPECT_NE(out.find("INFO Built code version 1.0.1 from 1.0.0 with a patch of " + std::to_string(patch.size())),
                  std::string::npos)
            << out;
        EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), wholeBefore);
        // Loaded from the memory file the patch was decoded into, not copied from the kept file.
        EXPECT_NE(out.find("INFO Loading the kept module from the memory file its patch was built into"),
                  std::string::npos)
            << out;
    }
}

TEST_F(PatchMethodsHostTest, EveryWrongByteDifferencePatchFallsBackToTheWholeModule) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServePatchIndex("1.0.1", {"1.0.0"});  // hand-made patches, listed as the packer lists its own
    fs::create_directories(packed.DataDir());
    packed.ServeConfig("1.0.0", "1.0.1");
    struct Case {
        const char* name;
        std::function<std::string()> patch;
        const char* logs;  // the fallback line's reason
    };
    const Case cases[] = {
        {"for another base", [&] { return ByteDiff(Served("1.0.1"), Served("1.0.1")); },
         "failed: the patch does not fit the module it was applied to"},
        {"for a base of the same length, one byte off",
         [&] {
             std::string other = Packaged();
             other[other.size() - 1] = static_cast<char>(other.back() ^ 1);
             return ByteDiff(other, Served("1.0.1"));
         },
         "failed: the patch does not fit the module it was applied to (it is for another base)"},
        {"tampered",
         [&] {
             std::string patch = ByteDiff(Packaged(), Served("1.0.1"));
             for (std::size_t i = patch.size() / 2; i < patch.size(); i += 5) patch[i] = static_cast<char>(patch[i] ^ 0x5a);
             return patch;
         },
         "failed: "},
        {"whose result does not verify",
         [&] {
             std::string other = Served("1.0.1");
             other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 1);
             return ByteDiff(Packaged(), other);
         },
         "failed: signature check failed"},
        {"larger than the module it makes",
         [&] {
             std::string noise(Served("1.0.1").size(), '\0');
             std::mt19937 rng(7);
             for (char& c : noise) c = static_cast<char>(rng());
             return ByteDiff(Packaged(), noise);
         },
         "is larger than the module it makes"},
    };
    for (const int method : {1, 2})
    for (const auto& c : cases) {
        byteDiffMethod = method;
        SCOPED_TRACE(std::string(c.name) + ", method " + std::to_string(method));
        server.ServeText(packed.PatchPath("1.0.0", "1.0.1"), c.patch());
        const int wholeBefore = server.RequestCount(packed.ModulePath("1.0.1"));
        const std::string out = RunHost();
        EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("INFO the patch from 1.0.0 to 1.0.1 ") + c.logs), std::string::npos) << out;
        EXPECT_NE(out.find("; downloading the whole module"), std::string::npos) << out;
        EXPECT_EQ(out.find("Built code version"), std::string::npos) << out;
        EXPECT_EQ(out.find("memory file its patch was built into"), std::string::npos) << out;
        EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), wholeBefore + 1);
    }
}

// Patches from several bases: each device asks for the one from what it holds (its kept module,
// else the packaged one), and for none the index does not list.
TEST_F(PatchMethodsHostTest, EachDeviceGetsThePatchFromWhatItHoldsAndAsksForNoOtherPatch) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    fs::create_directories(packed.DataDir());
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    // 1.0.2 (the first code again) from both earlier versions.
    packed.PackContentWithPatches("1.0.2", TestModule("quit_v1_0_0"),
                                  {{TestModule("quit_v1_0_0"), "1.0.0"}, {TestModule("quit_v1_0_1"), "1.0.1"}});
    const std::string indexPath = "/content/table/vantrel.1.0.2.from/index.json";
    const auto index = hotshell::ParsePatchIndex(ReadFile(packed.ContentDir() + "/table/vantrel.1.0.2.from/index.json"));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->patches.size(), 2u);
    EXPECT_TRUE(index->Find("1.0.0") && index->Find("1.0.1"));

    // A fresh install holds the packaged 1.0.0.
    packed.ServeConfig("1.0.0", "1.0.2");
    std::string out = RunHost();
    EXPECT_NE(out.find("INFO Built code version 1.0.2 from 1.0.0 with a patch of "), std::string::npos) << out;
    EXPECT_EQ(server.RequestCount(packed.PatchPath("1.0.0", "1.0.2")), 1);
    EXPECT_EQ(server.RequestCount(packed.PatchPath("1.0.1", "1.0.2")), 0);
    EXPECT_EQ(server.RequestCount(indexPath), 1);

    // A device that kept 1.0.1 gets its own patch, not the packaged version's.
    packed.ServeConfig("1.0.0", "1.0.1");
    out = RunHost();
    ASSERT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
    packed.ServeConfig("1.0.0", "1.0.2");
    out = RunHost(/*fresh=*/false);
    EXPECT_NE(out.find("INFO Built code version 1.0.2 from 1.0.1 with a patch of "), std::string::npos) << out;
    EXPECT_EQ(server.RequestCount(packed.PatchPath("1.0.1", "1.0.2")), 1);
    EXPECT_EQ(server.RequestCount(packed.PatchPath("1.0.0", "1.0.2")), 1);
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.2")), 0);
}

TEST_F(PatchMethodsHostTest, APatchTheIndexDoesNotListIsNeverAskedFor) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    fs::create_directories(packed.DataDir());
    // Patches to 1.0.2 from 1.0.1 only; a fresh install holds 1.0.0.
    packed.PackContent("1.0.1", TestModule("quit_v1_0_0"));
    packed.PackContentWithPatches("1.0.2", TestModule("quit_v1_0_1"), {{TestModule("quit_v1_0_0"), "1.0.1"}});
    packed.ServeConfig("1.0.0", "1.0.2");
    const std::string indexPath = "/content/table/vantrel.1.0.2.from/index.json";
    const std::string packaged = Packaged();
    const struct {
        const char* name;
        std::string index;  // served in place of the packer's; empty: the packer's
        const char* logs;
    } cases[] = {
        {"not listed", "", "INFO The server lists no patch from 1.0.0 to 1.0.2; downloading the whole module"},
        {"listed for another build of the version",
         R"({"format":1,"patches":[{"from":"1.0.0","bytes":100,"baseBytes":)" + std::to_string(packaged.size() + 1) + "}]}",
         "INFO the patch from 1.0.0 to 1.0.2 is for another build of 1.0.0"},
        {"unreadable", R"({"format":1,"patches":[{"from":"1.0.0"}]})", "INFO The server's patch index "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.index.empty()) server.ServeText(indexPath, c.index);
        const int wholeBefore = server.RequestCount(packed.ModulePath("1.0.2"));
        const std::string out = RunHost();
        EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
        EXPECT_NE(out.find(c.logs), std::string::npos) << out;
        EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.2")), wholeBefore + 1);
        for (const auto& path : server.RequestedPaths()) EXPECT_EQ(path.find(".patch"), std::string::npos) << path;
    }
    EXPECT_EQ(server.RequestCount(indexPath), 3);
}

}  // namespace
