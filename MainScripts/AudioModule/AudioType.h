#pragma once
// The category of an audio request. The numbers only mark categories; nothing compares them by
// order. The shell plays BGM, Loop, Talk, Battle and Click; the others belong to the game code.
#include <cstdint>

enum class AudioType : std::int32_t {
    BGM = 100,
    Loop = 95,
    Talk = 80,
    OldStry = 79,
    Battle = 70,
    Click = 60,
    UI = 50,
    Effect = 40,
};
