#pragma once
// The display: size, safe area and orientation (set by the host or a test), and the sleep timeout.
#include "Engine/Core/Api.h"
#include "Engine/Core/Math.h"

namespace engine {

enum class ScreenOrientation : int {
    Unknown = 0,
    Portrait = 1,
    PortraitUpsideDown = 2,
    LandscapeLeft = 3,   // device top on the left
    LandscapeRight = 4,  // device top on the right
    AutoRotation = 5,
};

struct HOTSHELL_API SleepTimeout {
    static constexpr int NeverSleep = -1;
    static constexpr int SystemSetting = -2;
};

class HOTSHELL_API Screen {
public:
    static int width() noexcept { return sWidth; }
    static int height() noexcept { return sHeight; }
    // Pixels, origin at the bottom left.
    static Rect safeArea() noexcept { return sSafeArea; }
    static ScreenOrientation orientation() noexcept { return sOrientation; }
    static int sleepTimeout() noexcept { return sSleepTimeout; }
    static void SetSleepTimeout(int t) noexcept { sSleepTimeout = t; }

    // Sets the size; the safe area becomes the whole screen.
    static void SetSize(int width, int height) noexcept {
        sWidth = width;
        sHeight = height;
        sSafeArea = Rect{0, 0, static_cast<float>(width), static_cast<float>(height)};
    }
    static void SetSafeArea(Rect r) noexcept { sSafeArea = r; }
    static void SetOrientation(ScreenOrientation o) noexcept { sOrientation = o; }
    static void Reset() noexcept {
        SetSize(1920, 1080);
        sOrientation = ScreenOrientation::LandscapeLeft;
        sSleepTimeout = SleepTimeout::SystemSetting;
    }

private:
    static inline int sWidth = 1920;
    static inline int sHeight = 1080;
    static inline Rect sSafeArea{0, 0, 1920, 1080};
    static inline ScreenOrientation sOrientation = ScreenOrientation::LandscapeLeft;
    static inline int sSleepTimeout = SleepTimeout::SystemSetting;
};

}  // namespace engine
