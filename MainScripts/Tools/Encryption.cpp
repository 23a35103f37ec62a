#include "MainScripts/Tools/Encryption.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "MainScripts/Tools/EncryptionTable.h"

namespace {

std::string Utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

}  // namespace

struct Encryption::Tables {
    std::vector<std::string> zero;
    std::vector<std::pair<std::string, std::vector<std::string>>> secret;
    // Plain character of each two-byte code point (index = code point, below U+0800), 0 if none.
    std::array<char, 0x800> plainOf{};
    // Substitutes of each ASCII character as UTF-8 pairs; an empty row means "no substitutes".
    std::array<std::array<std::array<char, 2>, encryption_table::kPerKey>, 128> substitutes{};
    std::array<bool, 128> hasSubstitutes{};

    Tables() {
        auto enter = [this](char plain, const std::array<char32_t, encryption_table::kPerKey>& subs,
                            std::vector<std::string>& texts) {
            const auto p = static_cast<unsigned char>(plain);
            for (std::size_t i = 0; i < subs.size(); ++i) {
                const std::string text = Utf8(subs[i]);
                texts.push_back(text);
                plainOf[subs[i]] = plain;
                substitutes[p][i] = {text[0], text[1]};
            }
            hasSubstitutes[p] = true;
        };
        enter('0', encryption_table::kZero, zero);
        for (std::size_t k = 0; k < encryption_table::kKeys.size(); ++k) {
            const char key = encryption_table::kKeys[k];
            secret.emplace_back(std::string(1, key), std::vector<std::string>{});
            enter(key, encryption_table::kSecret[k], secret.back().second);
        }
    }
};

const Encryption::Tables& Encryption::Get() {
    static const Tables tables;
    return tables;
}

const std::vector<std::string>& Encryption::Zero() { return Get().zero; }

const std::vector<std::pair<std::string, std::vector<std::string>>>& Encryption::Secret() {
    return Get().secret;
}

std::string Encryption::White(const std::string& str) {
    const auto& plainOf = Get().plainOf;
    std::string out;
    out.resize(str.size());  // never grows: each substitute (two bytes) becomes one byte
    const auto* in = reinterpret_cast<const unsigned char*>(str.data());
    const auto* const end = in + str.size();
    char* o = out.data();

    while (in < end) {
        // ASCII runs go eight bytes at a time: store the word whole, keep its ASCII prefix.
        if (end - in >= 8) {
            std::uint64_t word;
            std::memcpy(&word, in, 8);
            const std::uint64_t high = word & kHighBits;
            std::memcpy(o, &word, 8);  // o + 8 <= out end: output stays behind input
            if (high == 0) {
                in += 8;
                o += 8;
                continue;
            }
            const int ascii = __builtin_ctzll(high) >> 3;
            in += ascii;
            o += ascii;
        } else if (*in < 0x80) {
            *o++ = static_cast<char>(*in++);
            continue;
        }
        // *in is not ASCII: a two-byte sequence may be a substitute.
        if ((in[0] & 0xE0) == 0xC0 && end - in >= 2 && (in[1] & 0xC0) == 0x80) {
            const unsigned code = ((in[0] & 0x1Fu) << 6) | (in[1] & 0x3Fu);
            if (const char plain = plainOf[code]) {
                *o++ = plain;
                in += 2;
                continue;
            }
        }
        *o++ = static_cast<char>(*in++);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

std::string Encryption::Black(const std::string& str) {
    const Tables& t = Get();
    std::random_device seed;
    std::mt19937 gen(seed());
    std::uniform_int_distribution<std::size_t> pick(0, encryption_table::kPerKey - 1);

    std::string out;
    out.reserve(str.size() * 2);
    for (const char ch : str) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && t.hasSubstitutes[c]) {
            const auto& pair = t.substitutes[c][pick(gen)];
            out.append(pair.data(), 2);
        } else {
            out += ch;
        }
    }
    return out;
}
