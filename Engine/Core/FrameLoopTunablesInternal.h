#pragma once
// The frame loop's limits: what the engine sets, and what tests widen. Not for game code.
#include "Engine/Core/Api.h"

namespace engine {

struct HOTSHELL_TOOLS_API FrameLoopTunables {
    // The most a frame's late rounds wait for answers due soon (a local read) and take them up,
    // in seconds: a slow read never holds the frame long, and is taken next frame instead.
    static inline double LateAnswersSeconds = 0.002;
};

}  // namespace engine
