// What the host's sinks make of outside text: controls escaped (the invisible ones that reorder
// text included), UTF-8 kept, one line per entry.
#include <gtest/gtest.h>

#include <iterator>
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
        // Invisible controls that reorder or break what a terminal or an editor shows: a name
        // ending in "exe.txt" that reads as ending in "txt.exe", a line that seems to end.
        {"report\xe2\x80\xae" "exe.txt", "report\\u202eexe.txt"},  // right-to-left override
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},  // isolates
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},  // directional marks
        {"one\xe2\x80\xa8two\xe2\x80\xa9", "one\\u2028two\\u2029"},  // line and paragraph separators
        // Their neighbours are text: joiners inside emoji, a narrow space, Arabic, superscripts.
        {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
        {"1\xe2\x80\xaf" "000 \xd8\x9b\xd8\xb9 \xe2\x81\xb0", "1\xe2\x80\xaf" "000 \xd8\x9b\xd8\xb9 \xe2\x81\xb0"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.in), c.out) << c.in;
}

// The invisible formatting controls of outside text that must never reach a terminal raw.
bool HasInvisibleControl(const std::string& s) {
    for (const char* c : {"\xd8\x9c", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaa",
                          "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa7",
                          "\xe2\x81\xa8", "\xe2\x81\xa9"})
        if (s.find(c) != std::string::npos) return true;
    return false;
}

TEST(LogEscapeTest, RandomBytesNeverLeaveARawControl) {
    std::mt19937 rng(7);
    // Random bytes, and random runs of pieces near the controls' encodings, cut anywhere.
    const std::string pieces[] = {"\xe2", "\x80", "\x81", "\xae", "\xa6", "\x8e", "\xd8", "\x9c", "\xc2", "a", "\xe2\x80\xae",
                                  "\xe2\x81\xa9", "\xd8\x9c", "\xe2\x80\x8d", "\\u202e"};
    for (int round = 0; round < 4000; ++round) {
        std::string in;
        if (round % 2 == 0) {
            in.assign(rng() % 40, '\0');
            for (auto& ch : in) ch = static_cast<char>(rng());
        } else {
            for (int n = static_cast<int>(rng() % 12); n > 0; --n) in += pieces[rng() % std::size(pieces)];
        }
        const std::string out = EscapeControlCharacters(in);
        ASSERT_FALSE(HasInvisibleControl(out)) << round;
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
