#pragma once
// Marks the root of a canvas; its object's RectTransform holds the canvas size (size delta).
// The canvas is laid out at a reference resolution and scaled to the screen, the scale taken
// from the width, the height or a blend of both (geometric, so that 0.5 treats a screen twice as
// wide and half as high as unscaled).
#include <algorithm>
#include <cmath>
#include <memory>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Math.h"
#include "Engine/Core/Screen.h"
#include "Engine/UI/RectTransform.h"

namespace engine {

class HOTSHELL_API CanvasScaler : public Component {
public:
    Vector2 referenceResolution{1920, 1080};
    float matchWidthOrHeight = 0.5f;  // 0: the width decides the scale, 1: the height

    // Pixels per canvas unit on a screen of width x height pixels.
    float ScaleFactor(int width, int height) const noexcept {
        if (width <= 0 || height <= 0 || referenceResolution.x <= 0 || referenceResolution.y <= 0) return 1.0f;
        const float match = std::clamp(matchWidthOrHeight, 0.0f, 1.0f);
        const float logW = std::log2(static_cast<float>(width) / referenceResolution.x);
        const float logH = std::log2(static_cast<float>(height) / referenceResolution.y);
        return std::exp2(logW + (logH - logW) * match);
    }
    // Sizes the canvas rectangle to the screen as it is now. Whoever changes the screen calls it
    // (the host at start, a preview per orientation); a safe-area panel sees the change at its
    // next pre-render.
    void FitToScreen() {
        auto rect = std::dynamic_pointer_cast<RectTransform>(transform());
        if (!rect) return;
        const float s = ScaleFactor(Screen::width(), Screen::height());
        rect->sizeDelta = {static_cast<float>(Screen::width()) / s, static_cast<float>(Screen::height()) / s};
    }
};

}  // namespace engine
