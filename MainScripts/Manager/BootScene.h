#pragma once
// The first scene the engine starts, built in code: the boot screen (BuildBootScreen) and, after
// its view, the boot driver.
#include <memory>

#include "Engine/Core/Api.h"
#include "Engine/Core/GameObject.h"

// Builds the boot screen's scene object "DllFixScene" with the boot driver CDLLHotFixManager
// added after the view, and gives the object.
HOTSHELL_API std::shared_ptr<engine::GameObject> BuildBootScene();
