#pragma once
// A text label: its string, and how it is drawn inside its rectangle.
#include <string>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Math.h"

namespace engine {

enum class TextAnchor : int {
    UpperLeft, UpperCenter, UpperRight,
    MiddleLeft, MiddleCenter, MiddleRight,
    LowerLeft, LowerCenter, LowerRight,
};

class HOTSHELL_API Text : public Component {
public:
    const std::string& text() const noexcept { return mText; }
    void SetText(std::string t) { mText = std::move(t); }

    float fontSize = 32;  // canvas units
    Color color = Color::White();
    TextAnchor alignment = TextAnchor::UpperLeft;

private:
    std::string mText;
};

}  // namespace engine
