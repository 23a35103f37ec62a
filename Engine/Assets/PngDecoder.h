#pragma once
// PNG pictures to RGBA8 pixels, rows from the top. Thread-safe: web requests decode on their
// worker thread and hand the pixels to the main thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"

namespace engine {

struct HOTSHELL_API DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// What a picture may claim before any pixel memory is taken for it. The default suits the boot
// screen's pictures: 4096 x 4096 pixels (64 MiB of RGBA) at most, no side past 8192.
struct HOTSHELL_API PngLimits {
    std::uint32_t maxSide = 8192;
    std::uint64_t maxPixels = std::uint64_t{4096} * 4096;
};

// False, with the decoder's message in `error`, when the bytes are not a readable PNG, or when
// its header claims more than `limits` allow or than its bytes can hold (checked from the header,
// before the pixels are allocated).
HOTSHELL_API bool DecodePng(const std::uint8_t* data, std::size_t size, DecodedImage& out, std::string& error,
               const PngLimits& limits = {});

}  // namespace engine
