#pragma once
// The container instantiations that game code relies on. The shell's library holds one copy
// of each: the shell's own containers declare theirs in their headers, and the standard
// containers over engine and shell types are declared here, so that a game module that
// includes this header uses the shell's copies. Run() then creates and drops one of each of
// the 22 containers, before any game code runs.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Math.h"
#include "MainScripts/Struct/Dot2.h"

extern template class std::unordered_map<std::int32_t, Dot2>;
extern template class std::unordered_map<std::int32_t, engine::Vector2Int>;
extern template class std::vector<engine::Touch>;

class HOTSHELL_API CStartupWarmup {
public:
    // Called from the boot driver's start step, after its Instance is set. Logs nothing and
    // cannot fail short of running out of memory.
    static void Run();
};
