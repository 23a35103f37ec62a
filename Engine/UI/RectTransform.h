#pragma once
// The layout record of a UI element: anchors as fractions of the parent's rectangle, the size
// beyond the anchors' span (with coinciding anchors, the size itself) and the pivot's offset
// from the anchor point, in canvas units. The pivot is the point of the element, as fractions of
// its own size, that the position places; the anchor point is the spot between the anchors at the
// same fractions.
#include "Engine/Core/Api.h"
#include "Engine/Core/Math.h"
#include "Engine/Core/Transform.h"

namespace engine {

class HOTSHELL_API RectTransform : public Transform {
public:
    Vector2 anchorMin{0.5f, 0.5f};
    Vector2 anchorMax{0.5f, 0.5f};
    Vector2 sizeDelta{100, 100};
    Vector2 anchoredPosition{0, 0};
    Vector2 pivot{0.5f, 0.5f};
};

}  // namespace engine
