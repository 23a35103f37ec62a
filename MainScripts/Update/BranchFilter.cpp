// The half of the branch filter a device needs: undoing it, and reading the ranges a patch
// carries (finding the ranges and rewriting whole modules is in BranchFilterMaker.cpp).
#include "MainScripts/Update/BranchFilter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "MainScripts/Update/PatchInternal.h"

namespace hotshell {

namespace {

// Opcodes followed by a ModRM byte, of the one-byte map and of the 0F map (whose opcode bytes are
// taken alone: the scan never looks back at the 0F). REX prefixes (40-4F) are left out: after
// one, the byte that follows is the opcode, not a ModRM.
constexpr std::array<bool, 256> ModRmOpcodes() {
    std::array<bool, 256> t{};
    for (int base : {0x00, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38})
        for (int k = 0; k < 4; ++k) t[base + k] = true;
    for (int b : {0x63, 0x69, 0x6B, 0x8D, 0x8F, 0xC0, 0xC1, 0xC6, 0xC7, 0xF6, 0xF7, 0xFE, 0xFF}) t[b] = true;
    for (int b = 0x80; b <= 0x8B; ++b) t[b] = true;
    for (int b = 0xD0; b <= 0xD3; ++b) t[b] = true;
    for (int b : {0x2E, 0x2F, 0x6F, 0x7F, 0x1F, 0xAF, 0xB6, 0xB7, 0xBE, 0xBF}) t[b] = true;
    for (int b = 0x54; b <= 0x5F; ++b) t[b] = true;
    return t;
}
constexpr std::array<bool, 256> kModRm = ModRmOpcodes();

}  // namespace

void FilterChunk(std::uint8_t* data, std::size_t n, std::uint64_t address, bool forward) noexcept {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = data[i];
        std::size_t operand;
        if (b == 0xE8 || b == 0xE9)
            operand = 1;
        else if (i + 1 < n && kModRm[b] && (data[i + 1] & 0xC7) == 0x05)
            operand = 2;
        else {
            ++i;
            continue;
        }
        if (i + operand + 4 > n) {
            ++i;
            continue;
        }
        std::uint8_t* p = data + i + operand;
        // Relative to the end of the operand: for a call or a jump, exactly where it goes.
        const auto at = static_cast<std::uint32_t>(address + i + operand + 4);
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        v = forward ? v + at : v - at;
        std::memcpy(p, &v, 4);
        i += operand + 4;
    }
}

std::optional<std::vector<CodeRange>> ReadCodeRanges(const std::uint8_t* data, std::size_t size, std::size_t& at,
                                                     std::uint64_t fileSize) {
    const auto count = ReadVarint(data, size, at);
    if (!count || *count > kMaxCodeRanges) return std::nullopt;
    std::vector<CodeRange> ranges;
    std::uint64_t end = 0;
    for (std::uint64_t k = 0; k < *count; ++k) {
        const auto offset = ReadVarint(data, size, at);
        const auto length = offset ? ReadVarint(data, size, at) : std::nullopt;
        const auto address = length ? ReadVarint(data, size, at) : std::nullopt;
        if (!address || *offset < end || *offset > fileSize || *length == 0 || *length > fileSize - *offset)
            return std::nullopt;
        end = *offset + *length;
        ranges.push_back({*offset, *length, *address});
    }
    return ranges;
}

void MoveAddresses(std::uint8_t* data, std::size_t n, std::uint64_t offset, const std::vector<AddressMove>& moves) noexcept {
    if (moves.empty() || n < 8) return;
    const std::uint64_t low = moves.front().start, high = moves.back().start + moves.back().length;
    std::size_t i = static_cast<std::size_t>((8 - offset % 8) % 8);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        if (v < low || v >= high) continue;  // most values: no address of the module at all
        auto it = std::upper_bound(moves.begin(), moves.end(), v,
                                   [](std::uint64_t x, const AddressMove& m) { return x < m.start; });
        if (it == moves.begin()) continue;
        --it;
        if (v - it->start >= it->length) continue;
        v += static_cast<std::uint64_t>(it->delta);
        std::memcpy(data + i, &v, 8);
    }
}

std::optional<std::vector<AddressMove>> ReadAddressMoves(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    const auto count = ReadVarint(data, size, at);
    if (!count || *count > kMaxAddressMoves) return std::nullopt;
    std::vector<AddressMove> moves;
    moves.reserve(static_cast<std::size_t>(*count));
    std::uint64_t end = 0;
    for (std::uint64_t k = 0; k < *count; ++k) {
        const auto gap = ReadVarint(data, size, at);
        const auto length = gap ? ReadVarint(data, size, at) : std::nullopt;
        const auto delta = length ? ReadVarint(data, size, at) : std::nullopt;
        if (!delta || *length == 0 || *gap > UINT64_MAX - end || *length > UINT64_MAX - end - *gap) return std::nullopt;
        const std::uint64_t start = end + *gap;
        moves.push_back({start, *length, static_cast<std::int64_t>(*delta >> 1) ^ -static_cast<std::int64_t>(*delta & 1)});
        end = start + *length;
    }
    if (at != size) return std::nullopt;
    return moves;
}

}  // namespace hotshell
