#pragma once
// A boot screen built as the boot scene builds it, started, with an empty packaged data folder
// and fresh app info and server configuration.
#include <memory>
#include <utility>

#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Time.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Tools/ProcessState.h"
#include "MainScripts/UI/BootScreen.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "Tests/Support/EngineFixture.h"
#include "Tests/Support/TempDir.h"

class BootScreenTest : public testing_support::EngineTest {
protected:
    BootScreenTest() {
        engine::Application::SetStreamingAssetsPath(packaged.str());
        hotshell::ResetProcessState();
        auto screen = BuildBootScreen();
        host = std::move(screen.scene);
        view = std::move(screen.view);
        Frames(1);  // starts the view
    }

    testing_support::TempDir packaged;
    std::shared_ptr<engine::GameObject> host;
    std::shared_ptr<UIFixSceneView> view;
};
