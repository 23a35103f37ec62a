// A signed configuration whose "dllList" names modules the boot has already: the main module, a
// built-in one, one name twice, names that differ only in letter case. The packer signs it and
// the real host boots from it without a crash, and `hotshell-pack verify` says for each such
// listing what the boot does with it, in the very words the boot logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Hostile/HostRun.h"

namespace {

namespace fs = std::filesystem;
using hostile_test::RunHost;
using testing_support::RunProgram;
using testing_support::TestModule;

// The lines of `text` that start with `prefix`, each without it.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

class ExtraModuleListTest : public e2e_test::EndToEndTest {
protected:
    void SetUp() override {
        packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
        packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
        // A packaged extra module, so that verify finds every module the boot loads.
        fs::copy_file(packed.AppDir() + "/table/protobuf.bytes", packed.AppDir() + "/table/Extra.bytes");
    }
    // Publishes the configuration with the packer, signed with the app's key, and serves it.
    void Publish(const nlohmann::json& dllList) {
        auto doc = packed.Document("1.0.0", "1.0.1");
        doc["modData"][0]["versionList"][0]["dllList"] = true;
        doc["dllList"] = dllList;
        const fs::path plain = packed.root.Write("plain.json", doc.dump());
        const std::string config = packed.ContentDir() + "/config.txt";
        std::string out;
        ASSERT_EQ(RunProgram(HS_PACK_EXE, {"config", "--in", plain.string(), "--out", config, "--key", packed.SecretKey()},
                             &out),
                  0)
            << out;
        server.ServeFile("/config.txt", config);
        server.ServeFile("/config.txt.sig", config + ".sig");
    }
    int Verify(std::string& out) {
        out.clear();
        return RunProgram(HS_PACK_EXE, {"verify", "--content", packed.ContentDir(), "--app", packed.AppDir()}, &out);
    }
};

TEST_F(ExtraModuleListTest, ListingsOfModulesTheBootHasAreSkippedAndVerifySaysSo) {
    struct Case {
        const char* name;
        nlohmann::json dllList;
        std::vector<std::string> loaded;   // "加载额外code:" lines, in order
        std::vector<std::string> skipped;  // listings the boot skips, in order
    } cases[] = {
        {"a built-in module", {"Main"}, {}, {"Main"}},
        {"the main module", {"vantrel"}, {}, {"vantrel"}},
        {"one name twice", {"Extra", "Extra"}, {"Extra"}, {"Extra"}},
        {"names differing only in letter case", {"main", "VANTREL", "Extra", "EXTRA", "ProtoBuf"}, {"Extra"},
         {"main", "VANTREL", "EXTRA", "ProtoBuf"}},
        {"built-in modules and the main module, twice",
         {"hotshell_engine", "protobuf", "Main", "vantrel", "Main", "vantrel", "Extra"},
         {"Extra"},
         {"hotshell_engine", "protobuf", "Main", "vantrel", "Main", "vantrel"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(packed.DataDir());
        Publish(c.dllList);

        std::string verify;
        EXPECT_EQ(Verify(verify), 0) << verify;
        const auto notes = LinesAfter(verify, "note: ");
        EXPECT_EQ(notes.size(), c.skipped.size()) << verify;

        std::string out;
        // Twice: with the module downloaded, then with it kept in the data folder.
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start == 0 ? "first start" : "with the module kept");
            EXPECT_EQ(RunHost(packed, out), 0) << out;
            EXPECT_EQ(e2e_test::CountLines(out, "INFO entered module 1.0.1"), 1) << out;
            EXPECT_EQ(LinesAfter(out, "INFO 加载额外code:"), c.loaded) << out;
            const auto skips = LinesAfter(out, "WARNING Extra module ");
            ASSERT_EQ(skips.size(), c.skipped.size()) << out;
            for (std::size_t i = 0; i < skips.size() && i < notes.size(); ++i) {
                EXPECT_EQ(skips[i].substr(0, skips[i].find(' ')), c.skipped[i]) << out;
                // The boot and verify say the same of it: they ask one function.
                const std::string why = skips[i].substr(skips[i].find(": ") + 2);
                EXPECT_NE(notes[i].find("\"" + c.skipped[i] + "\""), std::string::npos) << notes[i];
                EXPECT_EQ(notes[i].substr(notes[i].size() - std::min(notes[i].size(), why.size())), why)
                    << notes[i] << "\n" << skips[i];
            }
        }
    }
}

// A later pass of the same start (here after a download cut off) lists nothing again and takes
// what the first pass read ahead only once.
TEST_F(ExtraModuleListTest, ARetryAfterACutDownloadLoadsEachModuleOnce) {
    testing_support::LoopbackServer::Reply cut;
    cut.cutAfter = 100;
    cut.cutAnswers = 1;
    server.ServeFile(packed.ModulePath("1.0.1"), packed.ContentDir() + "/table/vantrel.1.0.1.bytes", cut);
    Publish({"Extra", "Main", "Extra", "protobuf"});
    std::string out;
    EXPECT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "auto",
                                       "--frames", "1800"},
                         &out),
              0)
        << out;
    EXPECT_EQ(e2e_test::CountLines(out, "INFO entered module 1.0.1"), 1) << out;
    EXPECT_GE(server.RequestCount(packed.ModulePath("1.0.1")), 2) << out;
    EXPECT_EQ(LinesAfter(out, "INFO 加载额外code:"), std::vector<std::string>{"Extra"}) << out;
    EXPECT_EQ(LinesAfter(out, "WARNING Extra module ").size(), 3u) << out;
}

}  // namespace
