#include "MainScripts/Tools/ModuleName.h"

#include <cstdint>

namespace hotshell {

namespace {

bool IsPlain(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The length of the well-formed UTF-8 sequence at the start of s that encodes a character other
// than a control (C0, DEL, C1) or a path separator; 0 when there is none.
std::size_t TextCharLength(std::string_view s) noexcept {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return (b0 < 0x20 || b0 == 0x7f || b0 == '/' || b0 == '\\') ? 0 : 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((b0 & 0xe0) == 0xc0) {
        n = 2;
        cp = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
        n = 3;
        cp = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    constexpr std::uint32_t kMinOf[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinOf[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;  // overlong, surrogate
    if (cp >= 0x80 && cp <= 0x9f) return 0;                                            // C1 controls
    return n;
}

}  // namespace

bool IsSafeName(std::string_view name, NameRule rule) noexcept {
    if (name.empty()) return rule.allowEmpty;
    if (name.find("..") != std::string_view::npos) return false;
    while (!name.empty()) {
        std::size_t n = IsPlain(static_cast<unsigned char>(name[0])) ? 1 : 0;
        if (n == 0 && rule.allowText) n = TextCharLength(name);
        if (n == 0) return false;
        name.remove_prefix(n);
    }
    return true;
}

}  // namespace hotshell
