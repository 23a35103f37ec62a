#pragma once
// Whole numbers in the signed documents' byte form: little-endian, whatever the machine.
#include <cstdint>

namespace hotshell {

inline void PutU64(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t GetU64(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

}  // namespace hotshell
