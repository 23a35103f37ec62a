#pragma once
// The base of every test that boots the shell in this process: each test starts and ends as a
// fresh process, with the packaged and persistent folders the test names.
#include <memory>
#include <string>

#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "MainScripts/Tools/ProcessState.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "Tests/Support/EngineFixture.h"

namespace testing_support {

class ShellTest : public EngineTest {
protected:
    ShellTest() { hotshell::ResetProcessState(); }
    // Derived fixtures reset too, before their servers and folders go.
    ~ShellTest() override { hotshell::ResetProcessState(); }

    static void UseFolders(const std::string& packaged, const std::string& persistent) {
        engine::Application::SetStreamingAssetsPath(packaged);
        engine::Application::SetPersistentDataPath(persistent);
    }
    // A new process against the same folders: the world and the shell's instances start afresh.
    // The module bytes and loaded modules stay.
    void Restart() {
        hotshell::ResetProcessState();
        log.Clear();
    }

    // The boot screen's error panel.
    static bool PanelShown() { return UIFixSceneView::Instance->networkErrorTips->activeSelf(); }
    static std::string PanelText() { return UIFixSceneView::Instance->txtErrorInfo->text(); }

    std::shared_ptr<engine::GameObject> scene;  // the boot scene, once built
};

}  // namespace testing_support
