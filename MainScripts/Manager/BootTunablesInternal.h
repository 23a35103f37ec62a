#pragma once
// The boot's limits and pauses: what the shell sets, and what tests shorten. Not for game code.
#include <cstdint>

#include "Engine/Core/Api.h"

struct HOTSHELL_TOOLS_API BootTunables {
    // Whole-request limit of the module download, in seconds.
    static inline int TimeoutSeconds = 120;
    // Seconds without a byte after which the module download fails (its part is kept for the
    // next attempt), and the patch request gives way to the whole module.
    static inline int StallSeconds = 30;
    static inline int PatchStallSeconds = 10;
    // A patch must arrive within the app's patch seconds (CAppInfo::PatchSeconds) plus one second
    // for each this many bytes of it that arrived, else the whole module is downloaded: what a
    // slow link still carries, far above a trickle.
    static inline std::uint64_t PatchBytesPerSecond = 4 << 10;
    // The largest patch taken; one beyond it is refused and the whole module downloaded.
    static inline std::uint64_t PatchBytesLimit = std::uint64_t(32) << 20;

    // The first automatic or offered retry after a failure waits this long; each further failure
    // in a row doubles it, up to BackoffMaxSeconds.
    static inline double BackoffFirstSeconds = 1.0;
    static inline double BackoffMaxSeconds = 60.0;
};
