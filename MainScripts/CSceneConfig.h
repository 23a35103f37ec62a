#pragma once
// The names of the game's scenes, shared with the game code. The shell loads none of them.
#include <string_view>

#include "Engine/Core/Api.h"

struct HOTSHELL_API CSceneConfig {
    static constexpr std::string_view DllScene = "A_DllFixScene";
    static constexpr std::string_view LoginScene = "B_LoginScene";
    static constexpr std::string_view CreateRoleScene = "C_CreateRoleScene";
    static constexpr std::string_view MainScene = "D_MainScene";
    static constexpr std::string_view BattleScene = "E_BattleScene";
    static constexpr std::string_view InterimScene = "F_InterimScene";
    static constexpr std::string_view SLGScene = "G_SLGScene";
};
