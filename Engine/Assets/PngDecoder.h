#pragma once
// PNG pictures to RGBA8 pixels, rows from the top. Thread-safe: web requests decode on their
// worker thread and hand the pixels to the main thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// False, with the decoder's message in `error`, when the bytes are not a readable PNG.
bool DecodePng(const std::uint8_t* data, std::size_t size, DecodedImage& out, std::string& error);

}  // namespace engine
