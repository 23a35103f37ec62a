#pragma once
// How code module files are stored: the packer and the loader share these.
#include <cstdint>
#include <string>
#include <vector>

namespace hotshell {

// The two modules "vantrel" and "Main" are stored with their second byte raised by this amount
// (modulo 256); the loader lowers it again right after reading.
inline constexpr std::uint8_t kModuleDisguise = 0x5B;

// Whether a module file's name gets the disguise.
inline bool IsDisguisedModule(const std::string& name) { return name == "vantrel" || name == "Main"; }

// Applies (+1) or removes (-1) the disguise in place; false when the file is shorter than two bytes.
inline bool ApplyDisguise(std::vector<std::uint8_t>& bytes, int direction) {
    if (bytes.size() < 2) return false;
    bytes[1] = static_cast<std::uint8_t>(bytes[1] + direction * kModuleDisguise);
    return true;
}

}  // namespace hotshell
