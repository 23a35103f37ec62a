#pragma once
// Frame time and the real-time clock, as the frame loop sets them.
#include <cstdint>

#include "Engine/Core/Api.h"

namespace engine {

class HOTSHELL_API Time {
public:
    static float deltaTime() noexcept { return sDeltaTime; }
    // Seconds since start-up: the sum of frame times under a manual clock, the wall clock in the host.
    static double realtimeSinceStartup() noexcept;
    static std::int64_t frameCount() noexcept { return sFrameCount; }

private:
    friend class World;
    static inline float sDeltaTime = 0.0f;
    static inline std::int64_t sFrameCount = 0;
};

}  // namespace engine
