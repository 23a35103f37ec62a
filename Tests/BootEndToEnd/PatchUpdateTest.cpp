// Updates built from a patch against the module the device holds, and every way a patch can
// fail falling back to the whole module in the same pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "MainScripts/Manager/BootTunablesInternal.h"
#include "MainScripts/Update/DataFolderLayout.h"
#include "MainScripts/Update/ModulePatch.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Hostile/HostRun.h"
#include "Tests/Support/HostilePatch.h"
#include "Tests/Support/TempDir.h"

using namespace e2e_test;
using testing_support::ReadFile;
using testing_support::RepeatedBlocksPatch;
using testing_support::TestModule;

namespace {

namespace fs = std::filesystem;

class PatchUpdateTest : public EndToEndTest {
protected:
    ~PatchUpdateTest() override { BootTunables::PatchBytesLimit = mPatchLimit; }

    std::string Kept() const { return packed.DataDir() + "/table/vantrel.bytes"; }
    std::string Served(const std::string& version) const {
        return ReadFile(packed.ContentDir() + "/table/vantrel." + version + ".bytes");
    }
    static std::string Patch(const std::string& base, const std::string& target) {
        std::string error;
        const auto patch = hotshell::MakeModulePatch(base.data(), base.size(), target.data(), target.size(), &error);
        EXPECT_TRUE(patch) << error;
        return patch ? std::string(patch->begin(), patch->end()) : std::string();
    }
    std::string AllLog() const {
        std::string all;
        for (const auto& line : log.Lines()) all += line + "\n";
        return all;
    }
    bool LogHas(const std::string& part) const {
        for (const auto& line : log.Lines())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

private:
    const std::uint64_t mPatchLimit = BootTunables::PatchBytesLimit;
};

TEST_F(PatchUpdateTest, AFirstUpdateIsPatchedFromThePackagedModule) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContentWithPatches("1.0.1", TestModule("v1_0_1"), {{TestModule("v1_0_0"), "1.0.0"}});
    packed.ServeConfig("1.0.0", "1.0.1");
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    EXPECT_EQ(server.RequestCount(packed.PatchPath("1.0.0", "1.0.1")), 1);
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 0);
    EXPECT_TRUE(LogHas("INFO Built code version 1.0.1 from 1.0.0 with a patch of ")) << AllLog();
    EXPECT_EQ(ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.1");
    EXPECT_EQ(UIFixSceneView::Instance->txtLoading->text(), "热更必要数据100.00%....");
    // The kept module is the served one with its trailer, as a full download leaves it.
    EXPECT_EQ(ReadFile(Kept()).substr(0, Served("1.0.1").size()), Served("1.0.1"));
    EXPECT_FALSE(fs::exists(hotshell::DataFolderLayout::DownloadFor(Kept())));

    // The next start finds it current and verifies it as any kept module.
    Restart();
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    EXPECT_EQ(server.RequestCount(packed.PatchPath("1.0.0", "1.0.1")), 1);
}

TEST_F(PatchUpdateTest, AnUpdateIsPatchedFromTheKeptModule) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1", TestModule("v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    Boot();
    ASSERT_TRUE(log.Contains("INFO entered module 1.0.1"));

    // 1.0.2 (the other code again) comes with a patch from 1.0.1 only: the kept version decides.
    packed.PackContentWithPatches("1.0.2", TestModule("v1_0_0"), {{TestModule("v1_0_1"), "1.0.1"}});
    packed.ServeConfig("1.0.0", "1.0.2");
    Restart();
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.0"));
    EXPECT_EQ(server.RequestCount(packed.PatchPath("1.0.1", "1.0.2")), 1);
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.2")), 0);
    EXPECT_EQ(server.RequestCount(packed.PatchPath("1.0.0", "1.0.2")), 0);
    EXPECT_EQ(ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.2");
    EXPECT_EQ(ReadFile(Kept()).substr(0, Served("1.0.2").size()), Served("1.0.2"));
}

// A code version whose characters a patch path cannot carry plainly ('+' here) is not patched
// and not refused: its whole module is downloaded, without a patch request or a fallback line.
TEST_F(PatchUpdateTest, AVersionNoPatchPathCanNameIsDownloadedWhole) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1+b", TestModule("v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1+b");
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled()) << AllLog();
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1+b")), 1);
    for (const auto& path : server.RequestedPaths()) EXPECT_EQ(path.find(".patch"), std::string::npos) << path;
    EXPECT_FALSE(LogHas("downloading the whole module")) << AllLog();
    EXPECT_EQ(ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.1+b");
}

// Each fault of the patch costs only the patch: the whole module follows in the same pass, is
// verified and entered, and no panel shows.
TEST_F(PatchUpdateTest, EveryFaultyPatchFallsBackToTheWholeModule) {
    struct Case {
        const char* name;
        std::function<void()> serve;  // serves the patch 1.0.0 -> 1.0.1
        const char* logs;                            // part of the fallback's log line; "" for none
    };
    const Case cases[] = {
        {"missing", [] {}, ""},
        {"from the wrong base",
         [this] {
             server.ServeText(packed.PatchPath("1.0.0", "1.0.1"), Patch(Served("1.0.1"), Served("1.0.1")));
         },
         "failed: the patch does not fit the module"},
        {"corrupt",
         [this] {
             std::string patch = Patch(ReadFile(packed.AppDir() + "/table/vantrel.bytes"), Served("1.0.1"));
             for (std::size_t i = patch.size() / 3; i < patch.size(); i += 7) patch[i] = static_cast<char>(patch[i] ^ 0x5a);
             server.ServeText(packed.PatchPath("1.0.0", "1.0.1"), patch);
         },
         "failed: "},
        {"cut short",
         [this] {
             const std::string patch = Patch(ReadFile(packed.AppDir() + "/table/vantrel.bytes"), Served("1.0.1"));
             server.ServeText(packed.PatchPath("1.0.0", "1.0.1"), patch.substr(0, patch.size() - 5));
         },
         "failed: the patch is cut short"},
        {"whose result fails the signature",
         [this] {
             std::string other = Served("1.0.1");
             other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 1);
             server.ServeText(packed.PatchPath("1.0.0", "1.0.1"),
                                Patch(ReadFile(packed.AppDir() + "/table/vantrel.bytes"), other));
         },
         "failed: signature check failed"},
        {"answered with a server error",
         [this] { server.ServeText(packed.PatchPath("1.0.0", "1.0.1"), "busy", 503); },
         "is not available: "},
        {"larger than the patch limit",
         [this] {
             BootTunables::PatchBytesLimit = 64;
             server.ServeText(packed.PatchPath("1.0.0", "1.0.1"), std::string(65, 'p'));
         },
         "is not available: "},
        {"stalled mid-answer",
         [this] {
             BootTunables::PatchStallSeconds = 1;
             testing_support::LoopbackServer::Reply stalled;
             stalled.body = Patch(ReadFile(packed.AppDir() + "/table/vantrel.bytes"), Served("1.0.1"));
             stalled.pauseAfter = static_cast<long>(stalled.body.size() / 2);
             stalled.pauseMs = 60000;
             server.Serve(packed.PatchPath("1.0.0", "1.0.1"), stalled);
         },
         "is not available: the transfer of "},
        {"not a patch at all",
         [this] { server.ServeText(packed.PatchPath("1.0.0", "1.0.1"), "<html>not found</html>"); },
         "failed: not a patch"},
    };
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1", TestModule("v1_0_1"));
    packed.ServePatchIndex("1.0.1", {"1.0.0"});  // hand-made patches, listed as the packer lists its own
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts as a fresh install, holding only the packaged module.
        Restart();
        for (const auto& e : fs::directory_iterator(packed.DataDir())) fs::remove_all(e.path());
        server.Remove(packed.PatchPath("1.0.0", "1.0.1"));
        c.serve();
        packed.ServeConfig("1.0.0", "1.0.1");
        const int fullBefore = server.RequestCount(packed.ModulePath("1.0.1"));
        BootSettled();
        ASSERT_TRUE(CDLLHotFixManager::EntryCalled()) << AllLog();
        EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
        EXPECT_FALSE(UIFixSceneView::Instance->networkErrorTips->activeSelf());
        EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), fullBefore + 1);
        EXPECT_EQ(ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.1");
        EXPECT_FALSE(LogHas("Built code version"));
        if (*c.logs) {
            EXPECT_TRUE(LogHas(std::string("the patch from 1.0.0 to 1.0.1 ") + c.logs)) << AllLog();
            EXPECT_TRUE(LogHas("; downloading the whole module")) << AllLog();
        } else {
            EXPECT_FALSE(LogHas("downloading the whole module")) << AllLog();
        }
        BootTunables::PatchBytesLimit = std::uint64_t(32) << 20;
    }
}

// Through the real host: a patch costs no more than its header declares and the module limit
// allow, and no more time than its size needs; then the whole module follows in the same pass.
TEST_F(PatchUpdateTest, AHostilePatchIsBoundedByItsDeclaredSizeTheModuleLimitAndItsTimeBudget) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServePatchIndex("1.0.1", {"1.0.0"});  // hand-made patches, listed as the packer lists its own
    constexpr std::uint64_t kLimit = 64 << 20;
    packed.SetAppInfo("modulebyteslimit", kLimit);
    packed.SetAppInfo("patchseconds", 1);
    const std::string patchPath = packed.PatchPath("1.0.0", "1.0.1");
    struct Case {
        const char* name;
        testing_support::LoopbackServer::Reply patch;
        std::string logs;  // the end of the fallback's reason
    };
    testing_support::LoopbackServer::Reply trickled;
    trickled.body = Patch(ReadFile(packed.AppDir() + "/table/vantrel.bytes"), Served("1.0.1"));
    trickled.chunkBytes = 1;
    trickled.chunkDelayMs = 3000;
    const auto plain = [](std::string body) {
        testing_support::LoopbackServer::Reply r;
        r.body = std::move(body);
        return r;
    };
    const Case cases[] = {
        // 4 kB of patch for 128 MiB: held to the 4 MiB it declares, not to the module limit.
        {"declares 4 MiB and decodes to far more", plain(RepeatedBlocksPatch(4 << 20, 1024)),
         "failed: the patched module grows past the 4194304 bytes its patch declares"},
        {"declares no size", plain(RepeatedBlocksPatch(std::nullopt, 1024)),
         "failed: not a usable patch: it does not declare the size of its result"},
        {"declares more than the module limit", plain(RepeatedBlocksPatch(kLimit + 1, 1024)),
         "failed: the patched module would be 67108865 bytes, more than the limit of 67108864"},
        // Never stalls (a byte every 3 s), but its second of budget runs out.
        {"trickled a byte every 3 s", trickled, "is not available: the transfer of " + server.BaseUrl() + patchPath +
                                                     " is too slow: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(packed.DataDir());
        server.Serve(patchPath, c.patch);
        packed.ServeConfig("1.0.0", "1.0.1");
        const int fullBefore = server.RequestCount(packed.ModulePath("1.0.1"));
        std::string out;
        // 10 s of frames: well past the budget, far short of the whole-request limit.
        EXPECT_EQ(hostile_test::RunHost(packed, out, {"--frames", "600"}), 0) << out;
        EXPECT_EQ(CountLines(out, "INFO entered module 1.0.1"), 1) << out;
        EXPECT_EQ(CountLines(out, "INFO the patch from 1.0.0 to 1.0.1 " + c.logs), 1) << out;
        EXPECT_EQ(CountLines(out, "; downloading the whole module"), 1) << out;
        EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), fullBefore + 1);
    }
}

// A patch that fails and a whole module that fails too: then, and only then, the panel.
TEST_F(PatchUpdateTest, ThePanelShowsOnlyWhenTheWholeModuleFailsToo) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1", TestModule("v1_0_1"));
    packed.ServePatchIndex("1.0.1", {"1.0.0"});  // hand-made patches, listed as the packer lists its own
    server.ServeText(packed.PatchPath("1.0.0", "1.0.1"), "garbage");
    server.ServeText(packed.ModulePath("1.0.1"), "gone", 500);
    packed.ServeConfig("1.0.0", "1.0.1");
    BootSettled();
    EXPECT_FALSE(CDLLHotFixManager::EntryCalled());
    EXPECT_EQ(PanelText(), "更新资源失败！！！！");
    EXPECT_TRUE(LogHas("the patch from 1.0.0 to 1.0.1 failed: ")) << AllLog();
    EXPECT_FALSE(fs::exists(hotshell::DataFolderLayout::DownloadFor(Kept())));
}

// The patch is asked for beside the signature, but a server that cannot sign gets nothing built
// from it: the attempt fails on the signature as a whole download would.
TEST_F(PatchUpdateTest, APatchIsNeverUsedWithoutTheSignature) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContentWithPatches("1.0.1", TestModule("v1_0_1"), {{TestModule("v1_0_0"), "1.0.0"}});
    server.Remove(packed.ModulePath("1.0.1") + ".sig");
    packed.ServeConfig("1.0.0", "1.0.1");
    BootSettled();
    EXPECT_FALSE(CDLLHotFixManager::EntryCalled());
    EXPECT_EQ(PanelText(), "更新资源失败！！！！");
    EXPECT_TRUE(LogHas("ERROR 更新失败：signature not available: ")) << AllLog();
    EXPECT_FALSE(LogHas("Built code version")) << AllLog();
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 0);
    EXPECT_FALSE(fs::exists(Kept()));
    EXPECT_FALSE(fs::exists(hotshell::DataFolderLayout::DownloadFor(Kept())));
}

}  // namespace
