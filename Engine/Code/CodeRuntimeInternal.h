#pragma once
// What the runtime recorded, for the shell's own checks (not installed).
#include <string>
#include <vector>

#include "Engine/Code/CodeRuntime.h"
#include "Engine/Core/Api.h"

namespace engine::code {

// Sonames whose metadata was recorded, in order.
HOTSHELL_TOOLS_API std::vector<std::string> LoadedMetadataNames();
// Forgets what was recorded, as in a fresh process.
HOTSHELL_TOOLS_API void ForgetLoadedMetadata();

}  // namespace engine::code
