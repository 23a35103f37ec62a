#include "Tests/Support/PngFiles.h"

#include <algorithm>
#include <array>
#include <vector>

namespace testing_support {

namespace {

std::uint32_t Crc32(const std::string& bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

void Put32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}

void Chunk(std::string& png, const char* type, const std::string& data) {
    Put32(png, static_cast<std::uint32_t>(data.size()));
    const std::string typed = type + data;
    png += typed;
    Put32(png, Crc32(typed));
}

std::string Header(std::uint32_t width, std::uint32_t height) {
    std::string ihdr;
    Put32(ihdr, width);
    Put32(ihdr, height);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    Chunk(png, "IHDR", ihdr);
    return png;
}

// A zlib stream holding `raw` in stored (uncompressed) blocks.
std::string Stored(const std::string& raw) {
    std::string z = "\x78\x01";
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        const bool last = at + n == raw.size();
        z += static_cast<char>(last ? 1 : 0);
        z += static_cast<char>(n & 0xff);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xff);
        z += static_cast<char>((~n >> 8) & 0xff);
        z.append(raw, at, n);
        at += n;
    } while (at < raw.size());
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    Put32(z, (b << 16) | a);
    return z;
}

}  // namespace

std::string SolidPng(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
    std::string row(1, '\0');  // filter: none
    for (std::uint32_t x = 0; x < width; ++x) Put32(row, rgba);
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) raw += row;
    std::string png = Header(width, height);
    Chunk(png, "IDAT", Stored(raw));
    Chunk(png, "IEND", "");
    return png;
}

std::string PngClaiming(std::uint32_t width, std::uint32_t height) {
    std::string png = Header(width, height);
    Chunk(png, "IDAT", Stored(""));
    Chunk(png, "IEND", "");
    return png;
}

}  // namespace testing_support
