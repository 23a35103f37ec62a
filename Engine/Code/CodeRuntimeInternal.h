#pragma once
// What the runtime recorded, for the shell's own checks (not installed).
#include <string>
#include <vector>

#include "Engine/Code/CodeRuntime.h"

namespace engine::code {

// Sonames whose metadata was recorded, in order.
std::vector<std::string> LoadedMetadataNames();
// Forgets what was recorded, as in a fresh process.
void ForgetLoadedMetadata();

}  // namespace engine::code
