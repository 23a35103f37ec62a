#pragma once
// The ways Encryption::White can decode: eight bytes at a time, 16-byte SSE blocks, 64-byte AVX2
// blocks. White picks the widest this processor has; tests hold each one to the same result.
#include <string>

#include "Engine/Core/Api.h"

namespace hotshell::encryption_paths {

enum class WhitePath { Words, Blocks16, Blocks64 };

// Whether this processor can take the path (Words always).
HOTSHELL_TOOLS_API bool Available(WhitePath path);
// White through that path; through White's own choice where the path is not available.
HOTSHELL_TOOLS_API std::string White(const std::string& str, WhitePath path);

}  // namespace hotshell::encryption_paths
