#pragma once
// The first scene the engine starts, built in code: one scene object carrying the boot screen
// view with all its widgets and, after it, the boot driver.
#include <memory>

#include "Engine/Core/GameObject.h"

// Builds the scene object "DllFixScene", a canvas sized to the screen, with the boot screen view (AddBootScreenView) and then
// the boot driver CDLLHotFixManager, and gives the object.
std::shared_ptr<engine::GameObject> BuildBootScene();
