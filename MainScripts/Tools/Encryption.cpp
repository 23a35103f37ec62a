#include "MainScripts/Tools/Encryption.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "MainScripts/Tools/EncryptionTable.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define HOTSHELL_WHITE_SIMD 1
#endif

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

#ifdef HOTSHELL_WHITE_SIMD

// For each 8-bit keep mask, the shuffle that packs the kept bytes of an 8-byte half to its front.
struct CompactTable {
    alignas(16) std::uint8_t lanes[256][8];
    constexpr CompactTable() : lanes{} {
        for (int m = 0; m < 256; ++m) {
            int n = 0;
            for (int b = 0; b < 8; ++b)
                if (m & (1 << b)) lanes[m][n++] = static_cast<std::uint8_t>(b);
            for (; n < 8; ++n) lanes[m][n] = 0x80;
        }
    }
};
constexpr CompactTable kCompact;

// Decodes 16 bytes per step while 17 remain (the step peeks one byte ahead); gives how far it got
// in the input and output. `dropFirst` tells the caller that the next input byte is the second
// half of a substitute already written. Relies on the table's layout (EncryptionTable.h).
__attribute__((target("ssse3,sse4.1,popcnt"))) void WhiteBlocks(const unsigned char*& inOut,
                                                                 const unsigned char* end, char*& outOut,
                                                                 bool& dropFirst) {
    // Locals, so that the stores below (which may alias anything) do not force reloads.
    const unsigned char* in = inOut;
    char* out = outOut;
    using namespace encryption_table;
    static_assert(kRunStart[0] == 0xC0 && kRunStart[1] == 0x100 && kRunStart[2] == 0x391 && kRunStart[3] == 0x410);
    const __m128i plain = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', ',', ':', '{', '}', 0, 0);
    const __m128i leadC3 = _mm_set1_epi8(static_cast<char>(0xC3)), leadC4 = _mm_set1_epi8(static_cast<char>(0xC4));
    const __m128i leadCE = _mm_set1_epi8(static_cast<char>(0xCE)), leadD0 = _mm_set1_epi8(static_cast<char>(0xD0));
    const __m128i off80 = _mm_set1_epi8(static_cast<char>(0x80)), off91 = _mm_set1_epi8(static_cast<char>(0x91));
    const __m128i off90 = _mm_set1_epi8(static_cast<char>(0x90)), lastRow = _mm_set1_epi8(13);
    const __m128i low4 = _mm_set1_epi8(0x0F), highHalf = _mm_set_epi64x(0x0808080808080808ll, 0);
    unsigned carry = dropFirst ? 1u : 0u;

    while (end - in >= 17) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 1));
        const __m128i m3 = _mm_cmpeq_epi8(v, leadC3), m4 = _mm_cmpeq_epi8(v, leadC4);
        const __m128i mE = _mm_cmpeq_epi8(v, leadCE), m0 = _mm_cmpeq_epi8(v, leadD0);
        const __m128i lead = _mm_or_si128(_mm_or_si128(m3, m4), _mm_or_si128(mE, m0));
        const __m128i offset = _mm_or_si128(_mm_and_si128(_mm_or_si128(m3, m4), off80),
                                            _mm_or_si128(_mm_and_si128(mE, off91), _mm_and_si128(m0, off90)));
        const __m128i row = _mm_sub_epi8(next, offset);
        const __m128i inRange = _mm_cmpeq_epi8(_mm_min_epu8(row, lastRow), row);
        const __m128i sub = _mm_and_si128(lead, inRange);
        const __m128i decoded = _mm_blendv_epi8(v, _mm_shuffle_epi8(plain, _mm_and_si128(row, low4)), sub);

        const auto subMask = static_cast<unsigned>(_mm_movemask_epi8(sub));
        const unsigned keep = ~((subMask << 1) | carry) & 0xFFFFu;  // drop each substitute's second byte
        carry = subMask >> 15;

        const __m128i shuffle = _mm_add_epi8(
            _mm_set_epi64x(*reinterpret_cast<const long long*>(kCompact.lanes[keep >> 8]),
                           *reinterpret_cast<const long long*>(kCompact.lanes[keep & 0xFF])),
            highHalf);
        const __m128i packed = _mm_shuffle_epi8(decoded, shuffle);
        const int lowCount = __builtin_popcount(keep & 0xFF);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + lowCount), _mm_srli_si128(packed, 8));
        out += lowCount + __builtin_popcount(keep >> 8);
        in += 16;
    }
    inOut = in;
    outOut = out;
    dropFirst = carry != 0;
}

bool HasBlockDecoder() {
    static const bool has = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") &&
                            __builtin_cpu_supports("popcnt");
    return has;
}

#endif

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

#ifdef HOTSHELL_WHITE_SIMD
    if (HasBlockDecoder()) {
        bool dropFirst = false;
        WhiteBlocks(in, end, o, dropFirst);
        if (dropFirst) ++in;  // at least one byte remains: blocks stop 17 bytes before the end
    }
#endif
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
