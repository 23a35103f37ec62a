#pragma once
// Module names and code versions that arrive from the server later name files
// ("table/<name>.<version>.bytes"), so they are checked before use: only letters, digits, '.',
// '_' and '-', no "..", not empty.
#include <cstddef>
#include <string_view>

namespace hotshell {

bool IsSafeModuleName(std::string_view name) noexcept;

// The same rule for a code version, and at most this long, so that every file name made from
// one stays well inside a file system's limit of 255 bytes.
inline constexpr std::size_t kMaxCodeVersionLength = 128;
bool IsSafeCodeVersion(std::string_view version) noexcept;

}  // namespace hotshell
