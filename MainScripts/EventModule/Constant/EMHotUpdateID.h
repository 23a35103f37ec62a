#pragma once
// Message IDs of boot progress, shared with the game code. The values are fixed: after 7 they
// jump to 35, 65 and 96; the updates during play follow from 97.
#include <cstdint>

#include "Engine/Core/Api.h"

class HOTSHELL_API EMHotUpdateID {
public:
    static constexpr int32_t AppStart = 1;
    static constexpr int32_t CheckCodeUpdate = 2;
    static constexpr int32_t StartCodeUpdate = 3;
    static constexpr int32_t CodeUpdateComplete = 4;
    static constexpr int32_t CodeUpdateFailed = 5;
    static constexpr int32_t CheckResUpdate = 6;
    static constexpr int32_t StartResUpdate = 7;
    static constexpr int32_t ResUpdateFailed = 35;
    static constexpr int32_t ResUpdateComplete = 65;
    static constexpr int32_t EnterLoginScene = 96;
    // Updates during play (hotshell::Updates), on the client channel. The data: found {version
    // (std::string), module bytes (std::uint64_t, 0 when not announced), a patch applies (bool)};
    // progress {bytes held, bytes in all (0 when not announced)} (std::uint64_t each); ready
    // {version}; failed {version, reason} (std::string each).
    static constexpr int32_t UpdateFound = 97;
    static constexpr int32_t UpdateProgress = 98;
    static constexpr int32_t UpdateReady = 99;
    static constexpr int32_t UpdateFailed = 100;
};
