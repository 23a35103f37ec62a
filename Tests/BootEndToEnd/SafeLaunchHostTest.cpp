// Safe launch through the real host: a broken update is booted again and again as a player's
// device would, until the shell gives it up, enters the packaged code, stops fetching it while the
// server names it, and takes the fix published under a new version.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "Apps/hotshell/HostBoot.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"

namespace fs = std::filesystem;
using namespace e2e_test;
using testing_support::RunProgram;
using testing_support::TestModule;

namespace {

class HostStartsTest : public EndToEndTest {
protected:
    // One start of the app; the games end by themselves (the frame limit only bounds a start that
    // does not). A game that hangs once `hangsAt` shows is killed there, as a player would kill
    // it, however long the boot took to get there.
    int Start(std::string& out, const std::string& hangsAt = "") {
        out.clear();
        const std::vector<std::string> args = {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                               "--frames", "1800"};
        return testing_support::RunProgramKilledAt(HS_HOST_EXE, args, out, hangsAt);
    }
};

class SafeLaunchHostTest : public HostStartsTest, public testing::WithParamInterface<const char*> {};

TEST_P(SafeLaunchHostTest, ABrokenUpdateIsGivenUpAndAFixIsTaken) {
    const std::string behaviour = GetParam();
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.PackContent("1.0.1", TestModule(behaviour + "_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    std::string out;

    // Two starts enter the broken code and die before the launch is good.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        // "exit" ends with status 0, the others by a signal; the hung one is killed in its entry call.
        Start(out, behaviour == "hang" ? "INFO entered module 1.0.1\n" : "");
        EXPECT_EQ(CountLines(out, "INFO entered module 1.0.1"), 1) << out;
        EXPECT_EQ(out.find("hotshell: entered"), std::string::npos) << "the host never finished\n" << out;
    }
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1);

    // The third gives it up and enters the packaged code, distinctly.
    EXPECT_EQ(Start(out), kExitRecovered) << out;
    EXPECT_EQ(CountLines(out, "ERROR Code version 1.0.1 failed to start 2 times; entering the packaged code 1.0.0 instead"),
              1)
        << out;
    EXPECT_EQ(CountLines(out, "INFO entered module 1.0.0"), 1) << out;
    EXPECT_NE(out.find("hotshell: entered the game after recovering from code version 1.0.1"), std::string::npos) << out;
    EXPECT_EQ(testing_support::ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.0");

    // While the server names it, it is neither fetched nor entered.
    EXPECT_EQ(Start(out), kExitRecovered) << out;
    EXPECT_EQ(CountLines(out, "INFO entered module 1.0.0"), 1) << out;
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1);

    // The fix under a new version is downloaded, entered and confirmed.
    packed.PackContent("1.0.2", TestModule("confirm_v1_0_2"));
    packed.ServeConfig("1.0.0", "1.0.2");
    EXPECT_EQ(Start(out), kExitEntered) << out;
    EXPECT_EQ(CountLines(out, "INFO entered module 1.0.2"), 1) << out;
    EXPECT_NE(out.find("INFO Code version 1.0.2 started well (confirmed by the game)"), std::string::npos) << out;
    EXPECT_NE(out.find("hotshell: entered the game\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Host, SafeLaunchHostTest, testing::Values("crash", "abort", "exit", "hang"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A new app install starts from its own packaged code: nothing downloaded for the older app is
// entered, and nothing is fetched while the server names the app's own version.
TEST_F(EndToEndTest, ANewAppInstallStartsFromItsOwnCode) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1", TestModule("confirm_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    const std::vector<std::string> args = {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                           "--frames", "1800"};  // the games quit once entered
    std::string out;
    ASSERT_EQ(RunProgram(HS_HOST_EXE, args, &out), kExitEntered) << out;
    ASSERT_EQ(CountLines(out, "INFO entered module 1.0.1"), 1) << out;

    packed.PackApp("1.1.0", TestModule("quit_v1_0_0"));
    packed.ServeConfig("1.1.0", "1.1.0");
    out.clear();
    EXPECT_EQ(RunProgram(HS_HOST_EXE, args, &out), kExitEntered) << out;
    EXPECT_NE(out.find("INFO The app is now version 1.1.0 (was 1.0.0)"), std::string::npos) << out;
    EXPECT_EQ(CountLines(out, "INFO entered module 1.0.0"), 1) << out;  // the module the new app carries
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.1.0")), 0);
    EXPECT_EQ(testing_support::ReadFile(packed.DataDir() + "/desc.jpg"), "1.1.0");
    EXPECT_FALSE(fs::exists(packed.DataDir() + "/table/vantrel.bytes"));
}

}  // namespace

namespace {

// A server whose configuration names another code version from one start to the next.
class FlippingServerTest : public HostStartsTest {
protected:
    struct Starts {
        std::map<std::string, int> entered;  // "entered module <version>" lines, by the module's own version
        std::string last;                    // the last start's output
        int lastStatus = 0;
    };
    // `count` starts, the server naming versions[start % size] at each.
    Starts Run(const std::vector<std::string>& versions, int count) {
        Starts s;
        for (int start = 0; start < count; ++start) {
            packed.ServeConfig("1.0.0", versions[start % versions.size()]);
            s.lastStatus = Start(s.last);
            for (const char* v : {"1.0.0", "1.0.1", "1.0.2"})
                s.entered[v] += CountLines(s.last, std::string("INFO entered module ") + v + "\n");
        }
        return s;
    }
    // The packaged code quits once entered, so its launches are good.
    void SetUp() override { packed.PackApp("1.0.0", TestModule("quit_v1_0_0")); }
};

// Two broken updates in turn: each is given up after its own allowance of two failed launches,
// whatever ran between them, and then neither is fetched again.
TEST_F(FlippingServerTest, TwoCrashingVersionsInTurnAreGivenUpAfterTheirAllowance) {
    packed.PackContent("1.0.1", TestModule("crash_v1_0_1"));
    packed.PackContent("1.0.2", TestModule("crash_v1_0_2"));
    const Starts s = Run({"1.0.1", "1.0.2"}, 16);
    EXPECT_EQ(s.entered.at("1.0.1") + s.entered.at("1.0.2"), 4) << "crashes in 16 starts";
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 2);
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.2")), 2);
    EXPECT_EQ(s.lastStatus, kExitRecovered) << s.last;
    EXPECT_EQ(CountLines(s.last, "ERROR The server names code version 1.0.2, which failed to start 2 times; entering "
                                 "the packaged code 1.0.0 instead"),
              1)
        << s.last;
    EXPECT_EQ(CountLines(s.last, "INFO entered module 1.0.0"), 1) << s.last;
}

// A good update and a broken one in turn: the good one is entered from the copy the device keeps
// (never fetched again), the broken one is given up after two failed launches.
TEST_F(FlippingServerTest, AGoodVersionIsEnteredFromItsKeptCopyWhenTheServerSwitchesBack) {
    packed.PackContent("1.0.1", TestModule("confirm_v1_0_1"));
    packed.PackContent("1.0.2", TestModule("crash_v1_0_2"));
    const Starts s = Run({"1.0.1", "1.0.2"}, 16);
    EXPECT_EQ(s.entered.at("1.0.2"), 2) << "crashes in 16 starts";
    EXPECT_EQ(s.entered.at("1.0.1"), 14);
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1);
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.2")), 2);
    EXPECT_EQ(s.lastStatus, kExitRecovered) << s.last;
    EXPECT_EQ(CountLines(s.last, "ERROR The server names code version 1.0.2, which failed to start 2 times; entering "
                                 "the last good code 1.0.1 instead"),
              1)
        << s.last;
    EXPECT_EQ(testing_support::ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.1");
}

// The server rolled back to the app's own version from a good update: the packaged code is entered
// with no download, though no copy of that version is published, and the update stays kept.
TEST_F(FlippingServerTest, ARollbackToTheAppsOwnVersionEntersThePackagedCodeWithNoDownload) {
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    Starts s = Run({"1.0.1"}, 1);
    ASSERT_EQ(s.entered.at("1.0.1"), 1) << s.last;
    ASSERT_FALSE(fs::exists(packed.ContentDir() + "/table/vantrel.1.0.0.bytes"));
    s = Run({"1.0.0"}, 1);
    EXPECT_EQ(s.lastStatus, kExitEntered) << s.last;
    EXPECT_EQ(s.entered.at("1.0.0"), 1) << s.last;
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.0")), 0);
    EXPECT_EQ(testing_support::ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.0");
    // Back to the update: entered from the copy the device kept, not fetched again.
    s = Run({"1.0.1"}, 1);
    EXPECT_EQ(s.entered.at("1.0.1"), 1) << s.last;
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1);
}

// After a recovery the version text names the code that runs, not the version the server names.
TEST_F(FlippingServerTest, TheVersionTextNamesTheCodeThatRuns) {
    packed.PackContent("1.0.1", TestModule("crash_v1_0_1"));
    Starts s = Run({"1.0.1"}, 3);
    ASSERT_EQ(s.lastStatus, kExitRecovered) << s.last;
    ASSERT_EQ(CountLines(s.last, "INFO entered module 1.0.0"), 1) << s.last;
    EXPECT_NE(s.last.find("AppVersion: 1.0.0 - 1.0.0\n"), std::string::npos) << s.last;
    EXPECT_EQ(s.last.find("AppVersion: 1.0.0 - 1.0.1"), std::string::npos) << s.last;
    // A boot that runs the server's version names it.
    packed.PackContent("1.0.2", TestModule("quit_v1_0_1"));
    s = Run({"1.0.2"}, 1);
    ASSERT_EQ(CountLines(s.last, "INFO entered module 1.0.1"), 1) << s.last;
    EXPECT_NE(s.last.find("AppVersion: 1.0.0 - 1.0.2\n"), std::string::npos) << s.last;
}

// Many broken updates one after another: every one stays given up, the oldest too.
TEST_F(FlippingServerTest, NoGivenUpVersionIsForgotten) {
    // One failed launch gives a version up, so that each broken version costs one start.
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"), {"--max-failed-launches", "1"});
    std::vector<std::string> versions;
    for (int i = 1; i <= 20; ++i) {
        versions.push_back("2.0." + std::to_string(i));
        packed.PackContent(versions.back(), TestModule("crash_v1_0_1"));
    }
    Starts s = Run(versions, 20);
    ASSERT_EQ(s.entered.at("1.0.1"), 20);
    for (const auto& v : {versions[0], versions[1], versions[10]}) {
        SCOPED_TRACE(v);
        s = Run({v}, 1);
        EXPECT_EQ(s.entered.at("1.0.1"), 0) << s.last;
        EXPECT_EQ(server.RequestCount(packed.ModulePath(v)), 1);
        EXPECT_EQ(CountLines(s.last, "ERROR The server names code version " + v +
                                         ", which failed to start 1 time; entering the packaged code 1.0.0 instead"),
                  1)
            << s.last;
    }
}

}  // namespace
