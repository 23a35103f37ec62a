#pragma once
// A hostile patch: a zstd frame of blocks that each repeat one byte 128 KiB times, four bytes of
// patch for every 128 KiB of result. The decoder checks a declared size only at a frame's end,
// so such a frame can decode to far more than it declares.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace testing_support {

// `blocks` such blocks under a header that asks for a window of 1 MiB and declares `declared` as
// the size of the result, or no size; the checksum at its end is never reached.
inline std::string RepeatedBlocksPatch(std::optional<std::uint64_t> declared, std::size_t blocks) {
    std::string patch = "\x28\xb5\x2f\xfd";
    patch += static_cast<char>(0x04 | (declared ? 0xc0 : 0));  // a checksum; an 8-byte size
    patch += static_cast<char>((20 - 10) << 3);
    for (int i = 0; declared && i < 8; ++i) patch += static_cast<char>(*declared >> (8 * i));
    for (std::size_t b = 0; b < blocks; ++b) {
        // Its size, "repeat one byte", and whether it is the last.
        const std::uint32_t header = (std::uint32_t(128 << 10) << 3) | (1u << 1) | (b + 1 == blocks ? 1u : 0u);
        patch += {static_cast<char>(header), static_cast<char>(header >> 8), static_cast<char>(header >> 16), 'x'};
    }
    return patch + std::string(4, '\0');
}

}  // namespace testing_support
