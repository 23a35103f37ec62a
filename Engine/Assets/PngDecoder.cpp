/*
 * Decodes in two libpng steps: the first reads the header and gives the picture's size, the second
 * fills a buffer of that size. Each way out frees the image.
 */
#include "Engine/Assets/PngDecoder.h"

#include <png.h>

#include <new>

namespace engine {

bool DecodePng(const std::uint8_t* data, std::size_t size, DecodedImage& out, std::string& error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        error = image.message[0] ? image.message : "not a PNG picture";
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    try {
        // Four bytes a pixel: a 3x2 picture takes 3 * 2 * 4 = 24 bytes.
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
        // Some rows may already be written. Width and height are set only on success.
        out.rgba.clear();
        return false;
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    png_image_free(&image);
    return true;
}

}  // namespace engine
