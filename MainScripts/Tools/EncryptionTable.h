#pragma once
// The character substitution of configuration documents, shared by the shell (which decodes with
// Encryption::White) and the packer (which encodes with Encryption::Black). Changing any entry
// breaks every document encoded before, so entries are never changed.
//
// Shape: 4 substitutes for "0", then 13 keys (the digits 1 to 9, then ',' ':' and the bracket
// pair '{' '}') with 4 substitutes each. The 56 substitutes are distinct letters outside ASCII.
//
// Layout: row r (0 for "0", 1 + k for kKeys[k]) takes the r-th letter of four runs of fourteen:
// Latin-1 U+00C0, Latin Extended-A U+0100, Greek U+0391, Cyrillic U+0410. So every substitute
// is two bytes of UTF-8, a lead byte C3, C4, CE or D0 and a continuation byte 0x80, 0x80, 0x91
// or 0x90 plus its row, which lets the decoder find its plain character without a search.
#include <array>
#include <cstddef>
#include <string>

namespace hotshell::encryption_table {

inline constexpr std::size_t kPerKey = 4;

// The first letter of each run; row r uses kRunStart[j] + r.
inline constexpr std::array<char32_t, kPerKey> kRunStart = {U'\u00C0', U'\u0100', U'\u0391', U'\u0410'};

// The plain character of each row.
inline constexpr std::array<char, 14> kPlainOfRow = {'0', '1', '2', '3', '4', '5', '6',
                                                    '7', '8', '9', ',', ':', '{', '}'};

// Substitutes of the digit '0'.
inline constexpr std::array<char32_t, kPerKey> kZero = {
    U'\u00C0' /* À */, U'\u0100' /* Ā */, U'\u0391' /* Α */, U'\u0410' /* А */};

// The keys of the secret table, in table order.
inline constexpr std::array<char, 13> kKeys = {'1', '2', '3', '4', '5', '6', '7', '8', '9', ',', ':', '{', '}'};

// Substitutes of each key, row by row in the order of kKeys.
inline constexpr std::array<std::array<char32_t, kPerKey>, 13> kSecret = {{
    {U'\u00C1' /* Á */, U'\u0101' /* ā */, U'\u0392' /* Β */, U'\u0411' /* Б */},  // 1
    {U'\u00C2' /* Â */, U'\u0102' /* Ă */, U'\u0393' /* Γ */, U'\u0412' /* В */},  // 2
    {U'\u00C3' /* Ã */, U'\u0103' /* ă */, U'\u0394' /* Δ */, U'\u0413' /* Г */},  // 3
    {U'\u00C4' /* Ä */, U'\u0104' /* Ą */, U'\u0395' /* Ε */, U'\u0414' /* Д */},  // 4
    {U'\u00C5' /* Å */, U'\u0105' /* ą */, U'\u0396' /* Ζ */, U'\u0415' /* Е */},  // 5
    {U'\u00C6' /* Æ */, U'\u0106' /* Ć */, U'\u0397' /* Η */, U'\u0416' /* Ж */},  // 6
    {U'\u00C7' /* Ç */, U'\u0107' /* ć */, U'\u0398' /* Θ */, U'\u0417' /* З */},  // 7
    {U'\u00C8' /* È */, U'\u0108' /* Ĉ */, U'\u0399' /* Ι */, U'\u0418' /* И */},  // 8
    {U'\u00C9' /* É */, U'\u0109' /* ĉ */, U'\u039A' /* Κ */, U'\u0419' /* Й */},  // 9
    {U'\u00CA' /* Ê */, U'\u010A' /* Ċ */, U'\u039B' /* Λ */, U'\u041A' /* К */},  // ,
    {U'\u00CB' /* Ë */, U'\u010B' /* ċ */, U'\u039C' /* Μ */, U'\u041B' /* Л */},  // :
    {U'\u00CC' /* Ì */, U'\u010C' /* Č */, U'\u039D' /* Ν */, U'\u041C' /* М */},  // {
    {U'\u00CD' /* Í */, U'\u010D' /* č */, U'\u039E' /* Ξ */, U'\u041D' /* Н */},  // }
}};

// The layout above, checked where the table is defined.
constexpr bool FollowsLayout() {
    for (std::size_t j = 0; j < kPerKey; ++j) {
        if (kZero[j] != kRunStart[j] || kPlainOfRow[0] != '0') return false;
        for (std::size_t k = 0; k < kKeys.size(); ++k)
            if (kSecret[k][j] != kRunStart[j] + 1 + k || kPlainOfRow[1 + k] != kKeys[k]) return false;
    }
    return true;
}
static_assert(FollowsLayout());

// The UTF-8 form of a code point.
inline std::string Utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

}  // namespace hotshell::encryption_table
