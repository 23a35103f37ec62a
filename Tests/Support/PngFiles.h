#pragma once
// PNG files made byte by byte, for pictures the tests hand to the shell and the packer: whole small
// ones, and ones whose header claims a size that their bytes do not hold.
#include <cstdint>
#include <string>

namespace testing_support {

// A whole RGBA picture of `width` x `height` pixels, all of one colour (uncompressed image data).
std::string SolidPng(std::uint32_t width, std::uint32_t height, std::uint32_t rgba = 0x3366ccff);

// A picture of a few dozen bytes whose header claims `width` x `height` RGBA pixels; its image data
// is an empty stream, so a decoder that believes the header takes width * height * 4 bytes first.
std::string PngClaiming(std::uint32_t width, std::uint32_t height);

}  // namespace testing_support
