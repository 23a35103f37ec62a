#pragma once
// The character substitution of configuration documents, shared by the shell (which decodes with
// Encryption::White) and the packer (which encodes with Encryption::Black). Changing any entry
// breaks every document encoded before, so the table is append-never, edit-never.
//
// Shape: 4 substitutes for "0", then 13 keys (the digits 1 to 9, then ',' ':' and the bracket
// pair '{' '}') with 4 substitutes each. The 56 substitutes are distinct single characters
// outside ASCII and below U+0800, so each is exactly two bytes of UTF-8 and stands for exactly
// one plain character.
#include <array>
#include <cstddef>

namespace encryption_table {

inline constexpr std::size_t kPerKey = 4;

// Substitutes of the digit '0'.
inline constexpr std::array<char32_t, kPerKey> kZero = {
    U'\u00C0' /* À */, U'\u0101' /* ā */, U'\u03B1' /* α */, U'\u0436' /* ж */};

// The keys of the secret table, in table order.
inline constexpr std::array<char, 13> kKeys = {'1', '2', '3', '4', '5', '6', '7', '8', '9', ',', ':', '{', '}'};

// Substitutes of each key, row by row in the order of kKeys.
inline constexpr std::array<std::array<char32_t, kPerKey>, 13> kSecret = {{
    {U'\u00C1' /* Á */, U'\u0103' /* ă */, U'\u03B2' /* β */, U'\u0437' /* з */},  // 1
    {U'\u00C2' /* Â */, U'\u0105' /* ą */, U'\u03B3' /* γ */, U'\u0438' /* и */},  // 2
    {U'\u00C3' /* Ã */, U'\u0107' /* ć */, U'\u03B4' /* δ */, U'\u0439' /* й */},  // 3
    {U'\u00C4' /* Ä */, U'\u0109' /* ĉ */, U'\u03B5' /* ε */, U'\u043A' /* к */},  // 4
    {U'\u00C5' /* Å */, U'\u010B' /* ċ */, U'\u03B6' /* ζ */, U'\u043B' /* л */},  // 5
    {U'\u00C6' /* Æ */, U'\u010D' /* č */, U'\u03B7' /* η */, U'\u043C' /* м */},  // 6
    {U'\u00C7' /* Ç */, U'\u010F' /* ď */, U'\u03B8' /* θ */, U'\u043D' /* н */},  // 7
    {U'\u00C8' /* È */, U'\u0111' /* đ */, U'\u03B9' /* ι */, U'\u043E' /* о */},  // 8
    {U'\u00C9' /* É */, U'\u0113' /* ē */, U'\u03BA' /* κ */, U'\u043F' /* п */},  // 9
    {U'\u00CA' /* Ê */, U'\u0115' /* ĕ */, U'\u03BB' /* λ */, U'\u00A7' /* § */},  // ,
    {U'\u00CB' /* Ë */, U'\u0117' /* ė */, U'\u03BC' /* μ */, U'\u00B6' /* ¶ */},  // :
    {U'\u00CC' /* Ì */, U'\u0119' /* ę */, U'\u03BD' /* ν */, U'\u00A4' /* ¤ */},  // {
    {U'\u00CD' /* Í */, U'\u011B' /* ě */, U'\u03BE' /* ξ */, U'\u00A5' /* ¥ */},  // }
}};

}  // namespace encryption_table
