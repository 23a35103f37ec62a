#include "Engine/Assets/PngDecoder.h"

#include <png.h>

#include <new>

namespace engine {

namespace {

// Deflate gives at most about 1032 bytes for one it reads; a little room on top.
constexpr std::uint64_t kMaxInflateRatio = 1100;

// Why the header's claim cannot be taken; empty when it can. A row of the image data is at least
// a filter byte and one bit a pixel, whatever the colour type: fewer bytes than that, deflated at
// the best ratio there is, cannot hold the picture.
std::string ClaimProblem(std::uint32_t width, std::uint32_t height, std::size_t size, const PngLimits& limits) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    const std::string claim = std::to_string(width) + "x" + std::to_string(height);
    if (width > limits.maxSide || height > limits.maxSide || pixels > limits.maxPixels)
        return "PNG picture too large: " + claim + " (at most " + std::to_string(limits.maxSide) +
               " pixels a side and " + std::to_string(limits.maxPixels) + " pixels)";
    const std::uint64_t leastImageData = std::uint64_t{height} * (1 + (std::uint64_t{width} + 7) / 8);
    if (leastImageData > kMaxInflateRatio * size)
        return "PNG picture claims " + claim + " pixels, which its " + std::to_string(size) + " bytes cannot hold";
    return {};
}

}  // namespace

bool DecodePng(const std::uint8_t* data, std::size_t size, DecodedImage& out, std::string& error,
               const PngLimits& limits) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        error = image.message[0] ? image.message : "not a PNG picture";
        png_image_free(&image);
        return false;
    }
    if (auto why = ClaimProblem(image.width, image.height, size, limits); !why.empty()) {
        error = std::move(why);
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    try {
        out.rgba.resize(PNG_IMAGE_SIZE(image));
    } catch (const std::bad_alloc&) {
        error = "PNG picture too large: " + std::to_string(image.width) + "x" + std::to_string(image.height);
        png_image_free(&image);
        return false;
    }
    // A positive row stride keeps the first row on top.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        error = image.message[0] ? image.message : "broken PNG picture";
        png_image_free(&image);
        out.rgba = {};
        return false;
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    png_image_free(&image);
    return true;
}

}  // namespace engine
