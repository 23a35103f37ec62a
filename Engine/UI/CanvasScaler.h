#pragma once
// Marks the root of a canvas; its object's RectTransform holds the canvas size (size delta).
#include "Engine/Core/Component.h"

namespace engine {

class CanvasScaler : public Component {};

}  // namespace engine
