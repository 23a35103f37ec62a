#pragma once
// A bar whose value is kept within its range.
#include <algorithm>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"

namespace engine {

class HOTSHELL_API Slider : public Component {
public:
    float value() const noexcept { return mValue; }
    void SetValue(float v) noexcept { mValue = std::clamp(v, mMin, mMax); }
    float minValue() const noexcept { return mMin; }
    float maxValue() const noexcept { return mMax; }
    void SetRange(float minValue, float maxValue) noexcept {
        mMin = minValue;
        // std::clamp needs min <= max, so a reversed range collapses onto its minimum: (5, 2)
        // becomes 5 to 5.
        mMax = std::max(minValue, maxValue);
        SetValue(mValue);
    }

private:
    float mMin = 0, mMax = 1, mValue = 0;
};

}  // namespace engine
