// A server configuration that names more extra code modules than the app allows is refused with
// the configuration panel, before any name is fetched or logged.
#include <gtest/gtest.h>

#include <algorithm>

#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Hostile/HostRun.h"

namespace {

using hostile_test::RunHost;
using testing_support::RunProgram;
using testing_support::TestModule;

using BoundedListTest = e2e_test::EndToEndTest;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int Count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST_F(BoundedListTest, AListLongerThanThePackagedLimitIsRefused) {
    auto serveNames = [&](std::size_t count) {
        auto doc = packed.Document("1.0.0", "1.0.0");
        doc["modData"][0]["versionList"][0]["dllList"] = true;
        doc["dllList"] = nlohmann::json::array();
        // Duplicates too: each listing counts toward the limit, as each is read.
        for (std::size_t i = 0; i < count; ++i) doc["dllList"].push_back("Extra" + std::to_string(i % (count / 2 + 1)));
        packed.ServeConfig(doc);
    };
    struct Case {
        const char* name;
        std::vector<std::string> packOptions;
        std::size_t names;
        bool taken;
    } cases[] = {
        {"the default limit, reached", {}, 256, true},
        {"the default limit, passed", {}, 257, false},
        {"a packaged limit, reached", {"--dll-list-limit", "3"}, 3, true},
        {"a packaged limit, passed", {"--dll-list-limit", "3"}, 4, false},
        {"a packaged limit above the default", {"--dll-list-limit", "1000"}, 300, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"app", "--out", packed.AppDir(), "--app-version", "1.0.0", "--config-url",
                                         packed.ConfigUrl(), "--key", packed.PublicKey(), "--module",
                                         TestModule("quit_v1_0_0"), "--aot", HS_AOT_DIR};
        args.insert(args.end(), c.packOptions.begin(), c.packOptions.end());
        std::string out;
        ASSERT_EQ(RunProgram(HS_PACK_EXE, args, &out), 0) << out;
        serveNames(c.names);
        EXPECT_EQ(RunHost(packed, out), c.taken ? 0 : 3) << out;
        if (c.taken) {
            // Each listing has its line: a module listed again is skipped, and loaded once.
            const int distinct = static_cast<int>(std::min(c.names, c.names / 2 + 1));
            EXPECT_EQ(Count(out, "INFO 加载额外code:"), distinct) << out;
            EXPECT_EQ(Count(out, ", which is loaded once\n"), static_cast<int>(c.names) - distinct) << out;
            EXPECT_EQ(Count(out, "INFO entered module 1.0.0"), 1) << out;
        } else {
            EXPECT_NE(out.find("ERROR Server config refused: \"dllList\" names " + std::to_string(c.names) + " modules"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("!! 更新资源失败！！"), std::string::npos) << out;
            EXPECT_EQ(Count(out, "加载额外code:"), 0) << out;
        }
    }
}

TEST_F(BoundedListTest, ThePackerRefusesAnUnusableLimit) {
    // Several of these pass a lenient parser: std::stoi skips the leading space in " 5", accepts
    // "+5" and stops quietly after the 5 in "5 " or the 1 in "1e3". The eleven-digit number is too
    // large for 32 bits.
    for (const char* bad : {"0", "-1", "x", "1e3", "99999999999", "", " 5", "5 ", "+5", "0x10"}) {
        std::string out;
        EXPECT_EQ(RunProgram(HS_PACK_EXE, {"app", "--out", packed.AppDir(), "--app-version", "1.0.0", "--config-url",
                                           packed.ConfigUrl(), "--key", packed.PublicKey(), "--module",
                                           TestModule("quit_v1_0_0"), "--aot", HS_AOT_DIR, "--dll-list-limit", bad},
                             &out),
                  2)
            << bad << ": " << out;
        EXPECT_NE(out.find("--dll-list-limit: takes a positive whole number"), std::string::npos) << out;
    }
}

}  // namespace
