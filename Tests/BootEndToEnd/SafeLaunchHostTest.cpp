// Safe launch through the real host: a broken update is booted again and again as a player's
// device would, until the shell gives it up, enters the packaged code, stops fetching it while the
// server names it, and takes the fix published under a new version.
#include <gtest/gtest.h>

#include <filesystem>

#include "Apps/hotshell/HostBoot.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"

namespace fs = std::filesystem;
using namespace e2e_test;
using testing_support::RunProgram;
using testing_support::TestModule;

namespace {

class SafeLaunchHostTest : public EndToEndTest, public testing::WithParamInterface<const char*> {
protected:
    // One start of the app; a hung game is killed after a few seconds, as a player would.
    int Start(std::string& out) {
        out.clear();
        return RunProgram("/usr/bin/timeout", {"-s", "KILL", "4", HS_HOST_EXE, "--app", packed.AppDir(), "--data",
                                               packed.DataDir(), "--retry", "never", "--frames", "90"},
                          &out);
    }
};

TEST_P(SafeLaunchHostTest, ABrokenUpdateIsGivenUpAndAFixIsTaken) {
    const std::string behaviour = GetParam();
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1", TestModule(behaviour + "_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    std::string out;

    // Two starts enter the broken code and die before the launch is good.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        Start(out);  // "exit" ends with status 0, the others by a signal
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
                                           "--frames", "90"};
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
