#include "MainScripts/Tools/Encryption.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "MainScripts/Tools/EncryptionPaths.h"
#include "MainScripts/Tools/EncryptionTable.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define HOTSHELL_WHITE_SIMD 1
#endif

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The plain character of each two-byte code point (index = code point, below U+0800), 0 if none.
struct PlainOfCode {
    std::array<char, 0x800> plain{};
    constexpr PlainOfCode() {
        using namespace hotshell::encryption_table;
        for (std::size_t j = 0; j < kPerKey; ++j) plain[kZero[j]] = '0';
        for (std::size_t k = 0; k < kKeys.size(); ++k)
            for (std::size_t j = 0; j < kPerKey; ++j) plain[kSecret[k][j]] = kKeys[k];
    }
};
constexpr PlainOfCode kPlainOf;

// The plain decoder, for the text the block decoders leave and for machines without them. Decodes
// [in, end) to `o`. Its eight-byte stores run ahead of the bytes it keeps but, as the output never
// runs ahead of the input, never past the end of a buffer as long as the text.
void DecodePlain(const unsigned char* in, const unsigned char* end, char*& o) {
    const auto& plainOf = kPlainOf.plain;
    while (in < end) {
        // ASCII runs go eight bytes at a time: store the word whole, keep its ASCII prefix.
        if (end - in >= 8) {
            std::uint64_t word;
            std::memcpy(&word, in, 8);
            const std::uint64_t high = word & kHighBits;
            std::memcpy(o, &word, 8);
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
}

#ifdef HOTSHELL_WHITE_SIMD

// The block decoders find a substitute from its two bytes without a search: every substitute is
// a lead byte of one of the four runs followed by that run's first continuation byte plus the
// row (EncryptionTable.h), and the four lead bytes differ in their low nibble, so three 16-entry
// byte shuffles classify a whole block.
constexpr unsigned char LeadOf(char32_t c) { return static_cast<unsigned char>(0xC0 | (c >> 6)); }
constexpr unsigned char ContinuationOf(char32_t c) { return static_cast<unsigned char>(0x80 | (c & 0x3F)); }

constexpr bool RunsFitTheNibbleLookup() {
    using namespace hotshell::encryption_table;
    const std::size_t rows = kPlainOfRow.size();
    if (rows > 14) return false;  // rows are looked up at nibbles 2 to 15
    for (std::size_t j = 0; j < kPerKey; ++j) {
        const char32_t first = kRunStart[j], last = first + rows - 1;
        if (first < 0x80 || last >= 0x800 || (first >> 6) != (last >> 6)) return false;  // one lead byte
        for (std::size_t i = 0; i < j; ++i)
            if ((LeadOf(kRunStart[i]) & 0x0F) == (LeadOf(first) & 0x0F)) return false;
    }
    return true;
}
static_assert(RunsFitTheNibbleLookup());

// Indexed by the low nibble of a byte: the lead byte of the run that has it (0 if none, which no
// byte with a non-zero nibble equals, and a byte with nibble 0 only if it is 0, never a lead) and
// that run's first continuation byte, negated (the row is then the next byte plus it: an add, which
// takes the next byte straight from memory). Indexed by 2 + row: the row's plain character.
struct NibbleLookups {
    alignas(16) std::uint8_t lead[16]{};
    alignas(16) std::uint8_t negContinuation[16]{};
    alignas(16) std::uint8_t plain[16]{};
    constexpr NibbleLookups() {
        using namespace hotshell::encryption_table;
        for (std::size_t j = 0; j < kPerKey; ++j) {
            const unsigned nibble = LeadOf(kRunStart[j]) & 0x0F;
            lead[nibble] = LeadOf(kRunStart[j]);
            negContinuation[nibble] = static_cast<std::uint8_t>(0x100 - ContinuationOf(kRunStart[j]));
        }
        for (std::size_t r = 0; r < kPlainOfRow.size(); ++r) plain[2 + r] = static_cast<std::uint8_t>(kPlainOfRow[r]);
    }
};
constexpr NibbleLookups kNibble;
// Rows 0 to 13 plus this land on 0x72 to 0x7F (lookup entries 2 to 15); every other difference
// lands on 0x80 or more (saturating), where the byte shuffle gives 0.
constexpr char kRowBias = 0x72;

// Packing. Every substitute leaves one byte of its two, and always the lower byte of an aligned
// byte pair (a "unit") of the block: a substitute that starts a unit leaves its plain character
// at its lead byte; one that starts at a unit's upper byte gives that byte up and leaves its plain
// character at its continuation byte, the lower byte of the next unit. A unit whose upper byte
// holds a substitute's lead keeps only its lower byte, as does a unit that is a whole substitute;
// so a unit keeps one byte exactly when a lead of a substitute lies in it, and one shuffle per
// 16-byte lane packs its eight units. The table holds that shuffle for every set of units that
// keep both bytes (bit k for unit k), and beside it the number of bytes the lane keeps, so one
// index reaches both.
struct alignas(32) UnitPack {
    std::uint8_t shuffle[16];
    std::uint8_t kept;
};
struct UnitPackTable {
    UnitPack entry[256];
    constexpr UnitPackTable() : entry{} {
        for (int m = 0; m < 256; ++m) {
            int n = 0;
            for (int k = 0; k < 8; ++k) {
                entry[m].shuffle[n++] = static_cast<std::uint8_t>(2 * k);
                if (m & (1 << k)) entry[m].shuffle[n++] = static_cast<std::uint8_t>(2 * k + 1);
            }
            entry[m].kept = static_cast<std::uint8_t>(n);
            for (; n < 16; ++n) entry[m].shuffle[n] = 0x80;
        }
    }
};
constexpr UnitPackTable kUnitPack;

const __m128i* UnitShuffle(unsigned unitsKeepingBoth) {
    return reinterpret_cast<const __m128i*>(kUnitPack.entry[unitsKeepingBoth].shuffle);
}

// A block decoder runs `blocks` steps of its width from `in`, reading one byte past each block
// (so the caller leaves that byte in the text), and writes the decoded bytes from `out`. When the
// last block ends on a substitute's lead, it also takes that substitute's continuation byte, so
// `in` may end one byte further. Output never runs ahead of input (no lane gives more bytes than
// it reads) and each 16-byte store starts at or before its lane's first input byte, so with `out`
// at the same offset in a buffer as long as the text, every store stays inside that buffer.
using BlockDecoder = void (*)(const unsigned char*& in, std::size_t blocks, char*& out);

__attribute__((target("ssse3,sse4.1"))) void DecodeBlocks16(const unsigned char*& inOut, std::size_t blocks,
                                                            char*& outOut) {
    // Locals, so that the stores below (which may alias anything) do not force reloads.
    const unsigned char* in = inOut;
    char* out = outOut;
    const __m128i leadOf = _mm_load_si128(reinterpret_cast<const __m128i*>(kNibble.lead));
    const __m128i negContinuationOf = _mm_load_si128(reinterpret_cast<const __m128i*>(kNibble.negContinuation));
    const __m128i plainOf = _mm_load_si128(reinterpret_cast<const __m128i*>(kNibble.plain));
    const __m128i low4 = _mm_set1_epi8(0x0F), rowBias = _mm_set1_epi8(kRowBias), zero = _mm_setzero_si128();
    __m128i lastPlain = zero;

    for (; blocks > 0; --blocks) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 1));
        const __m128i nibble = _mm_and_si128(v, low4);
        const __m128i lead = _mm_cmpeq_epi8(_mm_shuffle_epi8(leadOf, nibble), v);
        const __m128i row = _mm_add_epi8(_mm_shuffle_epi8(negContinuationOf, nibble), next);
        // The plain character at each substitute's lead byte, 0 elsewhere (plain characters are
        // ASCII and never 0); then also at its continuation byte.
        const __m128i plain = _mm_and_si128(_mm_shuffle_epi8(plainOf, _mm_adds_epu8(row, rowBias)), lead);
        const __m128i both = _mm_or_si128(plain, _mm_alignr_epi8(plain, lastPlain, 15));
        lastPlain = plain;
        const __m128i decoded = _mm_blendv_epi8(v, both, _mm_cmpgt_epi8(both, zero));
        const __m128i whole = _mm_cmpeq_epi16(plain, zero);
        const auto units = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(whole, whole))) & 0xFF;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(decoded, _mm_load_si128(UnitShuffle(units))));
        out += kUnitPack.entry[units].kept;
        in += 16;
    }
    if (const int last = _mm_extract_epi8(lastPlain, 15)) {
        *out++ = static_cast<char>(last);
        ++in;
    }
    inOut = in;
    outOut = out;
}

// The same on 64 bytes, as two 32-byte halves that share the mask and the loop.
struct Half32 {
    __m256i decoded;
    __m256i plain;  // plain characters at the substitutes' lead bytes, 0 elsewhere
};

struct Lookups32 {
    __m256i leadOf, negContinuationOf, plainOf, low4, rowBias;
};

__attribute__((target("avx2"), always_inline)) inline __m256i Broadcast16(const std::uint8_t* table) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

__attribute__((target("avx2"), always_inline)) inline Half32 Classify32(const unsigned char* in, __m256i& lastPlain,
                                                                       const Lookups32& k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 1));
    const __m256i nibble = _mm256_and_si256(v, k.low4);
    const __m256i lead = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(k.leadOf, nibble), v);
    const __m256i row = _mm256_add_epi8(_mm256_shuffle_epi8(k.negContinuationOf, nibble), next);
    const __m256i plain = _mm256_and_si256(_mm256_shuffle_epi8(k.plainOf, _mm256_adds_epu8(row, k.rowBias)), lead);
    // Shifted up one byte across the lanes, the last half's top byte coming in at the bottom.
    const __m256i shifted = _mm256_alignr_epi8(plain, _mm256_permute2x128_si256(lastPlain, plain, 0x21), 15);
    const __m256i both = _mm256_or_si256(plain, shifted);
    lastPlain = plain;
    return {_mm256_blendv_epi8(v, both, _mm256_cmpgt_epi8(both, _mm256_setzero_si256())), plain};
}

// Packs one 16-byte lane whose units keeping both bytes are `units`; gives the next output byte.
__attribute__((target("avx2"), always_inline)) inline char* PackLane(__m128i decoded, unsigned units, char* out) {
    const UnitPack& pack = kUnitPack.entry[units];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(decoded, _mm_load_si128(reinterpret_cast<const __m128i*>(pack.shuffle))));
    return out + pack.kept;
}

__attribute__((target("avx2"))) void DecodeBlocks64(const unsigned char*& inOut, std::size_t blocks, char*& outOut) {
    const unsigned char* in = inOut;
    char* out = outOut;
    const Lookups32 lookups{Broadcast16(kNibble.lead), Broadcast16(kNibble.negContinuation),
                            Broadcast16(kNibble.plain), _mm256_set1_epi8(0x0F), _mm256_set1_epi8(kRowBias)};
    const __m256i zero = _mm256_setzero_si256();
    __m256i lastPlain = zero;
    for (; blocks > 0; --blocks) {
        const Half32 a = Classify32(in, lastPlain, lookups);
        const Half32 b = Classify32(in + 32, lastPlain, lookups);
        // Units keeping both bytes, lane by lane: a's lower, b's lower, a's upper, b's upper.
        const auto units = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_packs_epi16(_mm256_cmpeq_epi16(a.plain, zero), _mm256_cmpeq_epi16(b.plain, zero))));
        out = PackLane(_mm256_castsi256_si128(a.decoded), units & 0xFF, out);
        out = PackLane(_mm256_extracti128_si256(a.decoded, 1), (units >> 16) & 0xFF, out);
        out = PackLane(_mm256_castsi256_si128(b.decoded), (units >> 8) & 0xFF, out);
        out = PackLane(_mm256_extracti128_si256(b.decoded, 1), units >> 24, out);
        in += 64;
    }
    if (const int last = _mm256_extract_epi8(lastPlain, 31)) {
        *out++ = static_cast<char>(last);
        ++in;
    }
    inOut = in;
    outOut = out;
}

struct BlockChoice {
    BlockDecoder run = nullptr;
    std::size_t width = 0;
};

// Chosen once, by what this processor has.
BlockChoice ChooseBlockDecoder() {
    if (__builtin_cpu_supports("avx2")) return {DecodeBlocks64, 64};
    if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1")) return {DecodeBlocks16, 16};
    return {};
}

#else

struct BlockChoice {
    void (*run)(const unsigned char*&, std::size_t, char*&) = nullptr;
    std::size_t width = 0;
};
BlockChoice ChooseBlockDecoder() { return {}; }

#endif

const BlockChoice& Blocks() {
    static const BlockChoice choice = ChooseBlockDecoder();
    return choice;
}

// Decodes [in, end) into `out`, which has room for end - in bytes; gives the decoded length.
std::size_t DecodeInto(const unsigned char* in, const unsigned char* end, char* out, const BlockChoice& blocks) {
    char* o = out;
    // Each block reads one byte past itself, so the plain decoder takes the last bytes.
    if (blocks.run && static_cast<std::size_t>(end - in) > blocks.width)
        blocks.run(in, static_cast<std::size_t>(end - in - 1) / blocks.width, o);
    if (in < end) DecodePlain(in, end, o);
    return static_cast<std::size_t>(o - out);
}

std::string WhiteWith(const std::string& str, const BlockChoice& blocks) {
    const auto* in = reinterpret_cast<const unsigned char*>(str.data());
    std::string out;
    // The result is never longer than the text (each substitute, two bytes, becomes one), so it is
    // sized once and decoded in place; where the library allows, without filling it first, which
    // would cost a whole extra pass over the text.
#ifdef __cpp_lib_string_resize_and_overwrite
    // The size handed to the callback is not used: GCC 12's library passes the new capacity there.
    out.resize_and_overwrite(str.size(), [&](char* buffer, std::size_t) {
        return DecodeInto(in, in + str.size(), buffer, blocks);
    });
#else
    out.resize(str.size());
    out.resize(DecodeInto(in, in + str.size(), out.data(), blocks));
#endif
    return out;
}

BlockChoice ChoiceOf(hotshell::encryption_paths::WhitePath path) {
    using hotshell::encryption_paths::WhitePath;
#ifdef HOTSHELL_WHITE_SIMD
    if (path == WhitePath::Blocks64 && __builtin_cpu_supports("avx2")) return {DecodeBlocks64, 64};
    if (path == WhitePath::Blocks16 && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1"))
        return {DecodeBlocks16, 16};
#endif
    (void)path;
    return {};
}

}  // namespace

struct Encryption::Tables {
    std::vector<std::string> zero;
    std::vector<std::pair<std::string, std::vector<std::string>>> secret;
    // Substitutes of each ASCII character as UTF-8 pairs; an empty row means "no substitutes".
    std::array<std::array<std::array<char, 2>, hotshell::encryption_table::kPerKey>, 128> substitutes{};
    std::array<bool, 128> hasSubstitutes{};

    Tables() {
        auto enter = [this](char plain, const std::array<char32_t, hotshell::encryption_table::kPerKey>& subs,
                            std::vector<std::string>& texts) {
            const auto p = static_cast<unsigned char>(plain);
            for (std::size_t i = 0; i < subs.size(); ++i) {
                const std::string text = hotshell::encryption_table::Utf8(subs[i]);
                texts.push_back(text);
                substitutes[p][i] = {text[0], text[1]};
            }
            hasSubstitutes[p] = true;
        };
        enter('0', hotshell::encryption_table::kZero, zero);
        for (std::size_t k = 0; k < hotshell::encryption_table::kKeys.size(); ++k) {
            const char key = hotshell::encryption_table::kKeys[k];
            secret.emplace_back(std::string(1, key), std::vector<std::string>{});
            enter(key, hotshell::encryption_table::kSecret[k], secret.back().second);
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

std::string Encryption::White(const std::string& str) { return WhiteWith(str, Blocks()); }

bool hotshell::encryption_paths::Available(WhitePath path) { return path == WhitePath::Words || ChoiceOf(path).run != nullptr; }

std::string hotshell::encryption_paths::White(const std::string& str, WhitePath path) {
    return Available(path) ? WhiteWith(str, ChoiceOf(path)) : Encryption::White(str);
}

std::string Encryption::Black(const std::string& str) {
    const Tables& t = Get();
    std::random_device seed;
    std::mt19937 gen(seed());
    std::uniform_int_distribution<std::size_t> pick(0, hotshell::encryption_table::kPerKey - 1);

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
