#pragma once
// The game code's entry point, as the boot looks for it in the main module: the loader and the
// packer's checks share it, so that what the packer passes the boot can enter.
#include <string>

#include "Engine/Code/CodeRuntime.h"
#include "Engine/Core/Api.h"

namespace hotshell {

inline constexpr const char* kEntryType = "CHotFixManager";
inline constexpr const char* kEntryMethod = "OpenNewChapter";

// For the developer of a module without the entry point: what it does export, and how to export
// the entry point ("; the module exports ...; export the entry point with ...").
HOTSHELL_TOOLS_API std::string ExportHint(const engine::code::Module& module);

// The entry method of a loaded module, or null and why (with the hint) in `error`.
HOTSHELL_TOOLS_API const engine::code::Method* FindEntryPoint(const engine::code::Module& module, std::string* error = nullptr);

}  // namespace hotshell
