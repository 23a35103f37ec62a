#pragma once
// Message IDs of boot progress, shared with the game code. The values are fixed: after 7 they
// jump to 35, 65 and 96.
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
};
