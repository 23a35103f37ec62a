#include "Engine/UI/Render/Picture.h"

#include <png.h>

#include "Engine/IO/Files.h"
#include "Engine/Assets/PngDecoder.h"

namespace engine::render {

std::vector<std::uint8_t> EncodePng(const Picture& picture, std::string* error) {
    // libpng is given no buffer length, so the byte count must match the sides exactly: 2 x 3
    // pixels need 24 bytes. The cast keeps the product from overflowing int.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4) {
        if (error) *error = "empty picture";
        return {};
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGBA;
    // Speed over the last few percent of size.
    image.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = 0;
    std::vector<std::uint8_t> bytes;
    // With a null buffer libpng only works out the size needed; the second call writes, and the
    // last resize trims to what was written.
    if (png_image_write_to_memory(&image, nullptr, &size, 0, picture.rgba.data(), 0, nullptr)) {
        bytes.resize(size);
        if (png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.rgba.data(), 0, nullptr)) {
            bytes.resize(size);
            return bytes;
        }
    }
    if (error) *error = image.message;
    return {};
}

bool WritePng(const Picture& picture, const std::string& path, std::string* error) {
    const auto bytes = EncodePng(picture, error);
    // The test comes first so that a failed encoding leaves an existing file alone.
    return !bytes.empty() && files::ReplaceAtomically(path, bytes.data(), bytes.size(), error);
}

std::optional<Picture> ReadPng(const std::string& path, std::string* error) {
    auto bytes = files::ReadAllBytes(path, error);
    if (!bytes) return std::nullopt;
    // The size is checked from the header before any pixel memory is taken.
    png_image header{};
    header.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&header, bytes->data(), bytes->size()) &&
        (header.width > kMaxPictureSide || header.height > kMaxPictureSide)) {
        png_image_free(&header);
        if (error) *error = path + ": larger than " + std::to_string(kMaxPictureSide) + " pixels a side";
        return std::nullopt;
    }
    png_image_free(&header);
    DecodedImage decoded;
    std::string why;
    // Whatever the renderer can draw; the boot screen's own pictures are held to less.
    const PngLimits drawable{kMaxPictureSide, std::uint64_t{kMaxPictureSide} * kMaxPictureSide};
    if (!DecodePng(bytes->data(), bytes->size(), decoded, why, drawable)) {
        if (error) *error = path + ": " + why;
        return std::nullopt;
    }
    Picture p;
    p.width = decoded.width;
    p.height = decoded.height;
    p.rgba = std::move(decoded.rgba);
    return p;
}

}  // namespace engine::render
