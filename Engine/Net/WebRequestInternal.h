#pragma once
// The HTTP client's bookkeeping, for the shell's own checks (not installed).
#include <cstddef>

#include "Engine/Core/Api.h"
#include "Engine/Net/WebRequest.h"

namespace engine {

// Number of transfers the worker holds right now: a released request must go away.
HOTSHELL_TOOLS_API std::size_t ActiveWebTransfers() noexcept;

}  // namespace engine
