// What the host's sinks make of outside text: controls escaped, UTF-8 kept, one line per entry.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Engine/Core/Log.h"

namespace {

using engine::EscapeControlCharacters;

TEST(LogEscapeTest, ControlsAndBrokenBytesAreEscapedAndUtf8IsKept) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text, tab\there", "plain text, tab\there"},
        {"更新资源失败！！！！ 版本：1.0.7", "更新资源失败！！！！ 版本：1.0.7"},
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"line\rERROR forged\nINFO more", "line\\rERROR forged\\nINFO more"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"\xc2\x9b" "31m", "\\u009b31m"},                 // 8-bit CSI
        {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},         // U+00A0 and é are text
        {"\xff\xfe", "\\xff\\xfe"},                       // not UTF-8
        {"\xe4\xb8", "\\xe4\\xb8"},                       // cut-off sequence
        {"\xc0\xaf", "\\xc0\\xaf"},                       // overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},              // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},      // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},         // emoji
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.in), c.out) << c.in;
}

TEST(LogEscapeTest, RandomBytesNeverLeaveARawControl) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string in(rng() % 40, '\0');
        for (auto& ch : in) ch = static_cast<char>(rng());
        const std::string out = EscapeControlCharacters(in);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto c = static_cast<unsigned char>(out[i]);
            ASSERT_FALSE((c < 0x20 && c != '\t') || c == 0x7F) << round;
            ASSERT_FALSE(c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0) << round;
        }
        // The result is clean UTF-8 text itself: escaping it again changes nothing.
        ASSERT_EQ(EscapeControlCharacters(out), out) << round;
    }
}

}  // namespace
