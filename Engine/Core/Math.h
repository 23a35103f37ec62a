#pragma once
// Small value types of the engine: float and integer vectors, rectangles, colours.
#include <cstdint>

#include "Engine/Core/Api.h"

namespace engine {

struct HOTSHELL_API Vector2 {
    float x = 0, y = 0;
    friend bool operator==(const Vector2&, const Vector2&) = default;
};

struct HOTSHELL_API Vector3 {
    float x = 0, y = 0, z = 0;
    friend bool operator==(const Vector3&, const Vector3&) = default;
};

struct HOTSHELL_API Vector2Int {
    std::int32_t x = 0, y = 0;
    friend bool operator==(const Vector2Int&, const Vector2Int&) = default;
};

struct HOTSHELL_API Rect {
    float x = 0, y = 0, width = 0, height = 0;
    float xMax() const noexcept { return x + width; }
    float yMax() const noexcept { return y + height; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct HOTSHELL_API Color {
    float r = 1, g = 1, b = 1, a = 1;
    static constexpr Color White() { return {1, 1, 1, 1}; }
    friend bool operator==(const Color&, const Color&) = default;
};

// A touch as the input system reports it; game code keeps lists of them.
struct HOTSHELL_API Touch {
    std::int32_t fingerId = 0;
    Vector2 position;
    Vector2 deltaPosition;
    std::int32_t phase = 0;
};

}  // namespace engine
