#include "MainScripts/Manager/BootScene.h"

#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/RectTransform.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/UI/BootScreen.h"
#include "MainScripts/UI/UIFixSceneView.h"

std::shared_ptr<engine::GameObject> BuildBootScene() {
    auto scene = engine::GameObject::Create<engine::RectTransform>("DllFixScene");
    // The boot screen's canvas, laid out at 1920 x 1080 and scaled to the screen as it is now.
    scene->AddComponent<engine::CanvasScaler>()->FitToScreen();
    // The view goes first so that it starts (and sets its Instance) before the driver does.
    auto view = AddBootScreenView(scene);
    auto driver = scene->AddComponent<CDLLHotFixManager>();
    driver->UIFixScene = view;
    return scene;
}
