#pragma once
// UTF-8 text cut to a size without splitting a character (a split one shows as U+FFFD).
#include <cstddef>
#include <string_view>

namespace engine {

// The longest start of `text` of at most `maxBytes` bytes that ends between characters. Bytes
// that are no UTF-8 count as characters of their own, so at most three bytes are given up.
inline std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t cut = maxBytes;
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
    return text.substr(0, cut);
}

}  // namespace engine
