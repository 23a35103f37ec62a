#pragma once
// Module names that arrive from the server later name files ("table/<name>.bytes"), so they are
// checked before use: only letters, digits, '.', '_' and '-', no "..", not empty.
#include <string_view>

namespace hotshell {

bool IsSafeModuleName(std::string_view name) noexcept;

}  // namespace hotshell
