#pragma once
// Whole boots of a packed app against its content on a loopback server, in this process through
// the frame loop.
#include <chrono>
#include <thread>

#include "MainScripts/Manager/BootTunablesInternal.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_SummaryInternal.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "Tests/Support/ShellFixture.h"
#include "Tests/Support/PackedApp.h"

namespace e2e_test {

// How often `line` occurs in a child's output.
inline int CountLines(const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

class EndToEndTest : public testing_support::ShellTest {
protected:
    EndToEndTest() { UseFolders(packed.AppDir(), packed.DataDir()); }
    ~EndToEndTest() override {
        hotshell::ResetProcessState();
        BootTunables::TimeoutSeconds = mTimeout;
        BootTunables::StallSeconds = mStall;
        BootTunables::PatchStallSeconds = mPatchStall;
        BootTunables::BackoffFirstSeconds = mBackoffFirst;
        BootTunables::BackoffMaxSeconds = mBackoffMax;
        hotshell::ConfigRequestLimits::TimeoutSeconds = mConfigTimeout;
    }
    // Boots until the game is entered or the boot has stopped (no routine runs or is due).
    void Boot() {
        scene = BuildBootScene();
        Frames(1);
        RunUntil([] {
            return CDLLHotFixManager::EntryCalled() ||
                   (!CDLLHotFixManager::IsBootRunning() && !CDLLHotFixManager::RestartPending());
        });
    }
    // Whether the boot has come to rest: the game entered, a panel waiting for a click, or nothing
    // running and nothing due. A failed download's automatic restart is still due when its panel
    // shows; stopping there lets a test click first.
    static bool Settled() {
        const auto& view = UIFixSceneView::Instance;
        const bool panel = view && view->networkErrorTips->activeSelf();
        return CDLLHotFixManager::EntryCalled() || panel ||
               (!CDLLHotFixManager::IsBootRunning() && !CDLLHotFixManager::RestartPending());
    }
    void BootSettled() {
        scene = BuildBootScene();
        Frames(1);
        RunUntil(Settled);
    }
    void ClickRetry() {
        UIFixSceneView::Instance->updateBtn->Click();
        Frames(1);
        RunUntil(Settled);
    }
    // The app at 1.0.0, the server at 1.0.1: the first boot downloads 1.0.1, keeps it and enters it.
    void BootToAKeptUpdate() {
        packed.PackApp("1.0.0", testing_support::TestModule("v1_0_0"));
        packed.PackContent("1.0.1", testing_support::TestModule("v1_0_1"));
        packed.ServeConfig("1.0.0", "1.0.1");
        Boot();
        ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    }
    // Whether any game module's entry point logged (the test modules all say "entered module").
    bool AnyModuleEntered() const {
        for (const auto& line : log.Lines())
            if (line.rfind("INFO entered module", 0) == 0) return true;
        return false;
    }

    testing_support::LoopbackServer server;
    testing_support::PackedApp packed{server};

private:
    const int mTimeout = BootTunables::TimeoutSeconds;
    const int mStall = BootTunables::StallSeconds;
    const int mPatchStall = BootTunables::PatchStallSeconds;
    const double mBackoffFirst = BootTunables::BackoffFirstSeconds;
    const double mBackoffMax = BootTunables::BackoffMaxSeconds;
    const int mConfigTimeout = hotshell::ConfigRequestLimits::TimeoutSeconds;
};

}  // namespace e2e_test
