#include <gtest/gtest.h>

#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Support/TempDir.h"

using namespace e2e_test;
using testing_support::TestModule;

namespace {

using UpdateTest = EndToEndTest;

TEST_F(UpdateTest, NewerServerCodeIsDownloadedVerifiedAndEntered) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1", TestModule("v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    EXPECT_EQ(testing_support::ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.1");
    EXPECT_EQ(UIFixSceneView::Instance->txtLoading->text(), "热更必要数据100.00%....");
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1);

    // The next start finds the kept copy current: no download, the same code.
    Restart();
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1);
}

TEST_F(UpdateTest, HostBootsThePackedAppAndSaysSoInItsExitStatus) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.ServeConfig("1.0.0", "1.0.0");
    std::string out;
    EXPECT_EQ(testing_support::RunProgram(HS_HOST_EXE,
                                          {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                           "--frames", "600"},
                                          &out),
              0)
        << out;
    EXPECT_NE(out.find("INFO entered module 1.0.0"), std::string::npos) << out;

    server.Remove("/config.txt");  // the configuration fails: the panel, and under "never" the end
    out.clear();
    EXPECT_EQ(testing_support::RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(),
                                                        "--retry", "never"},
                                          &out),
              3)
        << out;
    EXPECT_EQ(testing_support::RunProgram(HS_HOST_EXE, {"--frames", "x"}, &out), 2);
}

}  // namespace
