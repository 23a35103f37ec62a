// Pictures the boot screen decodes (packaged, or tampered with on the device): DecodePng on any
// bytes never takes pixel memory for more than its limits allow, and what it gives back is a whole
// picture within them. Decoded twice: with the boot screen's limits and with small ones, so that
// headers just past a limit are met often.
#include <cstdint>
#include <string>

#include "Engine/Assets/PngDecoder.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void DecodeWithin(const std::uint8_t* data, std::size_t size, const engine::PngLimits& limits) {
    engine::DecodedImage image;
    std::string error;
    if (engine::DecodePng(data, size, image, error, limits)) {
        Check(image.width > 0 && image.height > 0);
        Check(static_cast<std::uint32_t>(image.width) <= limits.maxSide);
        Check(static_cast<std::uint32_t>(image.height) <= limits.maxSide);
        const std::uint64_t pixels = std::uint64_t(image.width) * std::uint64_t(image.height);
        Check(pixels <= limits.maxPixels);
        Check(image.rgba.size() == pixels * 4);
    } else {
        Check(!error.empty());
        Check(image.rgba.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DecodeWithin(data, size, engine::PngLimits{});
    DecodeWithin(data, size, engine::PngLimits{64, 1024});
    return 0;
}
