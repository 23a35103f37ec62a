#pragma once
// Whole boots of a packed app against its content on a loopback server, in this process through
// the frame loop.
#include <chrono>
#include <thread>

#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "Tests/Support/EngineFixture.h"
#include "Tests/Support/ShellState.h"
#include "Tests/Support/PackedApp.h"

namespace e2e_test {

class EndToEndTest : public testing_support::EngineTest {
protected:
    EndToEndTest() {
        FreshProcess();
        engine::Application::SetStreamingAssetsPath(packed.AppDir());
        engine::Application::SetPersistentDataPath(packed.DataDir());
    }
    ~EndToEndTest() override {
        engine::World::Get().Reset();
        FreshProcess();
        UIDownloadDllHandle::TimeoutSeconds = mTimeout;
        UIDownloadDllHandle::BackoffFirstSeconds = mBackoffFirst;
        UIDownloadDllHandle::BackoffMaxSeconds = mBackoffMax;
        CServerConfig_Summary::TimeoutSeconds = mConfigTimeout;
    }
    // The state of a process that has just started (the module bytes and loaded modules stay).
    static void FreshProcess() { testing_support::ResetShellState(); }
    // A new process against the same folders: the world and the singletons start afresh.
    void Restart() {
        engine::World::Get().Reset();
        FreshProcess();
        log.Clear();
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
    // Whether any game module's entry point logged (the test modules all say "entered module").
    bool AnyModuleEntered() const {
        for (const auto& line : log.Lines())
            if (line.rfind("INFO entered module", 0) == 0) return true;
        return false;
    }

    bool PanelShown() const { return UIFixSceneView::Instance->networkErrorTips->activeSelf(); }
    std::string PanelText() const { return UIFixSceneView::Instance->txtErrorInfo->text(); }

    testing_support::LoopbackServer server;
    testing_support::PackedApp packed{server};
    std::shared_ptr<engine::GameObject> scene;

private:
    const int mTimeout = UIDownloadDllHandle::TimeoutSeconds;
    const double mBackoffFirst = UIDownloadDllHandle::BackoffFirstSeconds;
    const double mBackoffMax = UIDownloadDllHandle::BackoffMaxSeconds;
    const int mConfigTimeout = CServerConfig_Summary::TimeoutSeconds;
};

}  // namespace e2e_test
