#pragma once
#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Math.h"

namespace engine {

class HOTSHELL_API Camera : public Component {
public:
    // The part of the screen the camera draws to, in viewport units (0 to 1).
    Rect rect{0, 0, 1, 1};
};

}  // namespace engine
