#pragma once
// The boot screen's widgets as code, in place of an editor-made scene.
#include <memory>

#include "Engine/Core/Api.h"
#include "Engine/Core/GameObject.h"
#include "MainScripts/UI/UIFixSceneView.h"

// Builds the boot screen's widgets as children of `host` and adds a fully wired UIFixSceneView
// component to `host`; gives the view. The error panel and the age-tip panel start hidden, the
// two pictures transparent until one is loaded.
HOTSHELL_API std::shared_ptr<UIFixSceneView> AddBootScreenView(const std::shared_ptr<engine::GameObject>& host);

// The boot screen as every caller shows it (the boot scene, the host's pictures, the packer's
// preview, the screenshot bench): the scene object "DllFixScene", a canvas laid out at
// 1920 x 1080 and scaled to the screen's size as it is now, carrying the wired view.
struct HOTSHELL_API BootScreen {
    std::shared_ptr<engine::GameObject> scene;
    std::shared_ptr<UIFixSceneView> view;
};
HOTSHELL_API BootScreen BuildBootScreen();
