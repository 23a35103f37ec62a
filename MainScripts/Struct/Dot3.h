#pragma once
// An integer point in three dimensions, copied by value; a plain triple without arithmetic.
#include <cstdint>

#include "Engine/Core/Api.h"

struct HOTSHELL_API Dot3 {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;

    constexpr Dot3() = default;
    constexpr Dot3(std::int32_t _x, std::int32_t _y, std::int32_t _z) : x(_x), y(_y), z(_z) {}

    void Clear() { x = y = z = 0; }
    bool Equal(const Dot3& dot) const { return x == dot.x && y == dot.y && z == dot.z; }
};
