#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/Tools/EncryptionPaths.h"
#include "MainScripts/Tools/EncryptionTable.h"
#include "Tests/Support/LiteralCodec.h"

namespace {

using testing_support::AllSubstitutes;
using testing_support::LiteralWhite;

const std::string kDocument =
    R"({"titlesNum":12,"modData":[{"versionList":[{"appVersion":"1.0.5","dllVersion":"1.0.7",)"
    R"("resUrl":"http://127.0.0.1:8080/res","cdnVersion":"v20240131","dllList":true,)"
    R"("resVersions":{"audio":"","base":"2.3.15","ui":"1.0.7"},"ratio":-0.25e+3,"ok":null,)"
    R"("tags":["a,b","{x:y}",[1,[2,[3]]]],"名字":"配置：９"}]}],"dllList":["ExtraA","ExtraB"]})";

// Every way White can decode on this machine; each must give the table's result.
std::vector<hotshell::encryption_paths::WhitePath> Paths() {
    using hotshell::encryption_paths::WhitePath;
    std::vector<WhitePath> paths;
    for (WhitePath p : {WhitePath::Words, WhitePath::Blocks16, WhitePath::Blocks64})
        if (hotshell::encryption_paths::Available(p)) paths.push_back(p);
    return paths;
}

std::string RandomText(std::mt19937& gen, int tokens) {
    static const auto subs = AllSubstitutes();
    // Letters right beside the substitutes' runs, other scripts, and bytes that are no UTF-8.
    static const std::vector<std::string> others = {"é", "Î", "Ð", "Ď", "ΐ", "Ο", "Џ", "О", "ж", "配", "：", "😀",
                                                    "\xC3", "\xA9", "\x80", "\xFF", "\xC3\x28", "\xD0"};
    std::uniform_int_distribution<int> kind(0, 9), ascii(0x20, 0x7E);
    std::uniform_int_distribution<std::size_t> sub(0, subs.size() - 1), other(0, others.size() - 1);
    std::string text;
    for (int n = tokens; n > 0; --n) {
        const int k = kind(gen);
        if (k < 4) text += static_cast<char>(ascii(gen));
        else if (k < 8) text += subs[sub(gen)];
        else text += others[other(gen)];
    }
    return text;
}

}  // namespace

TEST(EncryptionTable, HasTheContractedShape) {
    EXPECT_EQ(std::string(hotshell::encryption_table::kKeys.begin(), hotshell::encryption_table::kKeys.begin() + 9), "123456789");
    const char lastOpen = hotshell::encryption_table::kKeys[11], lastClose = hotshell::encryption_table::kKeys[12];
    EXPECT_TRUE((lastOpen == '{' && lastClose == '}') || (lastOpen == '[' && lastClose == ']'));

    std::set<char32_t> seen;
    const auto check = [&](char32_t c) {
        EXPECT_GE(c, 0x80u) << "substitutes lie outside ASCII";
        EXPECT_LT(c, 0x800u) << "two bytes of UTF-8, which the decoder relies on";
        EXPECT_TRUE(seen.insert(c).second) << "substitute U+" << std::hex << static_cast<unsigned>(c) << " repeats";
    };
    for (char32_t c : hotshell::encryption_table::kZero) check(c);
    for (const auto& row : hotshell::encryption_table::kSecret)
        for (char32_t c : row) check(c);
    EXPECT_EQ(seen.size(), 56u);
}

TEST(Encryption, RoundTripsDocumentsAndLeavesOtherTextAlone) {
    EXPECT_EQ(Encryption::White(""), "");
    EXPECT_EQ(Encryption::Black(""), "");

    const std::string letters = "plain letters only, no wait: just letters";
    const std::string pureLetters = "Plain letters \"quoted\" [only] and 中文";
    EXPECT_EQ(Encryption::Black(pureLetters), pureLetters);
    EXPECT_EQ(Encryption::White(pureLetters), pureLetters);

    const std::string black = Encryption::Black(kDocument);
    for (char c : std::string("0123456789,:{}")) EXPECT_EQ(black.find(c), std::string::npos) << c;
    EXPECT_EQ(Encryption::White(black), kDocument);
    EXPECT_EQ(Encryption::White(kDocument), kDocument) << "a plain document passes through untouched";
}

TEST(Encryption, WhiteReplacesOnlySubstitutes) {
    const auto subs = AllSubstitutes();
    // subs[0] stands for '0', subs[4] for '1', subs[4 * 12] for '{'; é, Ω and 配 are not in the table.
    const std::string mixed = "a" + subs[0] + "é" + subs[4] + "Ω" + subs[4 * 12] + "配" + "9";
    EXPECT_EQ(Encryption::White(mixed), "a0é1Ω{配9");
}

TEST(Encryption, BlackSeedsAnewOnEachCall) {
    const std::string digits(200, '7');
    EXPECT_NE(Encryption::Black(digits), Encryption::Black(digits));
}

TEST(Encryption, SinglePassEqualsTheTableDefinition) {
    std::mt19937 gen(20240131);
    std::uniform_int_distribution<int> len(0, 120);
    for (int round = 0; round < 3000; ++round) {
        const std::string text = RandomText(gen, len(gen));
        const std::string expected = LiteralWhite(text);
        for (auto path : Paths()) ASSERT_EQ(hotshell::encryption_paths::White(text, path), expected) << "text: " << text;
        if (round % 10 == 0) {
            ASSERT_EQ(LiteralWhite(Encryption::Black(text)), expected);
        }
    }
    // Long texts run through many blocks and several of the decoder's buffers.
    for (int round = 0; round < 20; ++round) {
        const std::string text = RandomText(gen, 3000 + round * 500);
        const std::string expected = LiteralWhite(text);
        for (auto path : Paths()) ASSERT_EQ(hotshell::encryption_paths::White(text, path), expected) << "round " << round;
    }
}

// The block decoders work on 16 or 64 bytes at a time and leave the last bytes to the plain
// decoder: every shape below lands at every offset around those edges, in short and long texts.
TEST(Encryption, BlockEdgesMatchTheTableDefinition) {
    const auto subs = AllSubstitutes();
    const std::vector<std::string> shapes = {
        subs[5],                          // one substitute
        subs[0] + subs[55],               // two in a row
        subs[20] + subs[33] + subs[47],   // three in a row
        "\xC3",                           // a lone lead byte
        "\xC3\x8E",                       // a lead with the row after the last
        "\xCE\x90", "\xCE\x9F", "\xD0\x8F", "\xD0\x9E",  // just outside a run
        "\xC3\xC3\x80",                   // a lead before a substitute
        "\xC4\x80\x80",                   // a substitute, then a stray continuation byte
        "配" + subs[9],                   // a three-byte letter, then a substitute
    };
    std::vector<std::size_t> pads;
    for (std::size_t p = 0; p <= 140; ++p) pads.push_back(p);
    for (std::size_t p = 4030; p <= 4100; ++p) pads.push_back(p);
    const auto paths = Paths();
    for (const std::string& shape : shapes)
        for (const std::string& tail : {std::string(), std::string("x"), std::string(70, 'y') + subs[13]})
            for (std::size_t pad : pads) {
                const std::string text = std::string(pad, 'a') + shape + tail;
                const std::string expected = LiteralWhite(text);
                for (auto path : paths)
                    ASSERT_EQ(hotshell::encryption_paths::White(text, path), expected)
                        << "pad " << pad << ", path " << static_cast<int>(path) << ", text: " << text;
            }
}

// White writes straight into the result, whose storage is only as long as the text, and its
// stores run ahead of the bytes they keep. Texts that decode to their own length (nothing to
// replace) or nearly so, at every length over a few blocks, show a store past the end (to the
// sanitizers) or a wrong tail.
TEST(Encryption, ResultsAsLongAsTheTextAtEveryLength) {
    const auto subs = AllSubstitutes();
    const auto paths = Paths();
    for (std::size_t n = 0; n <= 200; ++n) {
        std::string ascii, letters, subsThenLead;
        for (std::size_t i = 0; i < n; ++i) ascii += static_cast<char>('a' + i % 26);
        while (letters.size() + 2 <= n) letters += (letters.size() / 2 % 2) ? "\xCE\x9F" : "\xC3\xA9";  // Ο é
        if (letters.size() < n) letters += '\xC3';  // a lone lead byte last
        for (std::size_t i = 0; subsThenLead.size() + 2 <= n; ++i) subsThenLead += subs[i % subs.size()];
        if (subsThenLead.size() < n) subsThenLead += '\xD0';
        for (const std::string* text : {&ascii, &letters, &subsThenLead}) {
            const std::string expected = LiteralWhite(*text);
            for (auto path : paths)
                ASSERT_EQ(hotshell::encryption_paths::White(*text, path), expected)
                    << "length " << n << ", path " << static_cast<int>(path) << ", text: " << *text;
        }
    }
}
