#include "MainScripts/Manager/BootScene.h"

#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/UI/BootScreen.h"

std::shared_ptr<engine::GameObject> BuildBootScene() {
    auto screen = BuildBootScreen();
    // After the view, so that the view starts (and sets its Instance) before the driver does.
    auto driver = screen.scene->AddComponent<CDLLHotFixManager>();
    driver->UIFixScene = screen.view;
    return screen.scene;
}
