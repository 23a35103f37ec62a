#pragma once
// A picture in memory: RGBA, four bytes a pixel, straight (not premultiplied) alpha, rows from the
// top. What the UI renderer draws and what PNG files hold.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Math.h"

namespace engine::render {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    Picture() = default;
    Picture(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 0) {}
    const std::uint8_t* At(int x, int y) const { return &rgba[(static_cast<std::size_t>(y) * width + x) * 4]; }
    std::uint8_t* At(int x, int y) { return &rgba[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

// The largest picture side drawn or read (what the drawing library allows, with room to spare).
inline constexpr int kMaxPictureSide = 8192;

// The picture as PNG bytes (libpng's fast setting: pictures are written while the host runs);
// empty with the reason in `error` when it cannot be encoded.
std::vector<std::uint8_t> EncodePng(const Picture& picture, std::string* error = nullptr);
// Writes the picture as a PNG file, replacing `path` atomically. False with the reason in `error`.
bool WritePng(const Picture& picture, const std::string& path, std::string* error = nullptr);
// Reads a PNG file; nullopt with the reason when it is not one, or larger than kMaxPictureSide.
std::optional<Picture> ReadPng(const std::string& path, std::string* error = nullptr);

}  // namespace engine::render
