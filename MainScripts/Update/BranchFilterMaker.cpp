// The half of the branch filter only the patch maker needs (hotshell_patchmaker): finding a
// module's code ranges, rewriting a whole module and writing the ranges into a patch.
#include "MainScripts/Update/BranchFilter.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "MainScripts/Update/PatchInternal.h"

namespace hotshell {

namespace {
std::uint64_t Get(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::vector<CodeRange> X86CodeRanges(const std::uint8_t* data, std::size_t size) {
    std::vector<CodeRange> ranges;
    if (size < sizeof(Elf64_Ehdr) || data[0] != 0x7f || data[2] != 'L' || data[3] != 'F' || data[EI_CLASS] != ELFCLASS64 ||
        data[EI_DATA] != ELFDATA2LSB)
        return ranges;
    const std::uint64_t machine = Get(data + 18, 2), phoff = Get(data + 32, 8), phentsize = Get(data + 54, 2),
                        phnum = Get(data + 56, 2);
    if (machine != EM_X86_64 || phentsize != sizeof(Elf64_Phdr) || phoff > size || phnum > (size - phoff) / phentsize)
        return ranges;
    for (std::uint64_t k = 0; k < phnum; ++k) {
        const std::uint8_t* ph = data + phoff + k * phentsize;
        const std::uint64_t type = Get(ph, 4), flags = Get(ph + 4, 4), offset = Get(ph + 8, 8), vaddr = Get(ph + 16, 8),
                            filesz = Get(ph + 32, 8);
        if (type != PT_LOAD || !(flags & PF_X) || filesz == 0 || offset > size || filesz > size - offset) continue;
        if (!ranges.empty() && offset < ranges.back().offset + ranges.back().length) return {};
        if (ranges.size() == kMaxCodeRanges) return {};
        ranges.push_back({offset, filesz, vaddr});
    }
    return ranges;
}

void FilterImage(std::uint8_t* data, std::size_t size, const std::vector<CodeRange>& ranges, bool forward) noexcept {
    for (const CodeRange& r : ranges) {
        if (r.offset > size || r.length > size - r.offset) continue;
        for (std::uint64_t c = 0; c < r.length; c += kBranchFilterChunk) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBranchFilterChunk, r.length - c));
            FilterChunk(data + r.offset + c, n, r.address + c, forward);
        }
    }
}

void PutCodeRanges(std::vector<std::uint8_t>& out, const std::vector<CodeRange>& ranges) {
    PutVarint(out, ranges.size());
    for (const CodeRange& r : ranges) {
        PutVarint(out, r.offset);
        PutVarint(out, r.length);
        PutVarint(out, r.address);
    }
}

namespace {
// Defined symbols with an address, by name: (address, size), from each symbol table of an ELF64
// little-endian file. Names defined twice are left out (they say nothing sure about a move).
std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> SymbolAddresses(const std::uint8_t* d, std::size_t size) {
    std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> out;
    if (size < sizeof(Elf64_Ehdr) || d[0] != 0x7f || d[2] != 'L' || d[3] != 'F' || d[EI_CLASS] != ELFCLASS64 ||
        d[EI_DATA] != ELFDATA2LSB)
        return out;
    const std::uint64_t shoff = Get(d + 0x28, 8), shentsize = Get(d + 0x3a, 2), shnum = Get(d + 0x3c, 2);
    if (shentsize != sizeof(Elf64_Shdr) || shoff > size || shnum > (size - shoff) / shentsize) return out;
    std::map<std::string_view, int> seen;
    for (std::uint64_t k = 0; k < shnum; ++k) {
        const std::uint8_t* sh = d + shoff + k * shentsize;
        const std::uint64_t type = Get(sh + 4, 4), offset = Get(sh + 24, 8), bytes = Get(sh + 32, 8), link = Get(sh + 40, 4);
        if ((type != SHT_SYMTAB && type != SHT_DYNSYM) || offset > size || bytes > size - offset || link >= shnum) continue;
        const std::uint8_t* strs = d + shoff + link * shentsize;
        const std::uint64_t strOffset = Get(strs + 24, 8), strBytes = Get(strs + 32, 8);
        if (strOffset > size || strBytes > size - strOffset) continue;
        const char* names = reinterpret_cast<const char*>(d + strOffset);
        for (std::uint64_t e = 0; e + sizeof(Elf64_Sym) <= bytes; e += sizeof(Elf64_Sym)) {
            const std::uint8_t* sym = d + offset + e;
            const std::uint64_t name = Get(sym, 4), shndx = Get(sym + 6, 2), value = Get(sym + 8, 8), length = Get(sym + 16, 8);
            if (value == 0 || shndx == SHN_UNDEF || name >= strBytes) continue;
            const std::size_t nameLength = strnlen(names + name, static_cast<std::size_t>(strBytes - name));
            if (nameLength == 0 || nameLength == strBytes - name) continue;
            const std::string_view key(names + name, nameLength);
            const auto [it, fresh] = out.try_emplace(key, value, length);
            // The same symbol in both tables is one symbol; another one of the name spoils it.
            if (!fresh && it->second != std::pair(value, length)) ++seen[key];
        }
    }
    for (const auto& [name, count] : seen) out.erase(name);
    return out;
}
}  // namespace

std::vector<AddressMove> SymbolMoves(const std::uint8_t* old, std::size_t oldSize, const std::uint8_t* nu,
                                     std::size_t newSize) {
    const auto before = SymbolAddresses(old, oldSize);
    const auto after = SymbolAddresses(nu, newSize);
    std::vector<AddressMove> moved;
    for (const auto& [name, was] : before) {
        const auto it = after.find(name);
        if (it == after.end() || it->second.second != was.second || it->second.first == was.first) continue;
        moved.push_back({was.first, std::max<std::uint64_t>(was.second, 1),
                         static_cast<std::int64_t>(it->second.first - was.first)});
    }
    std::sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    // Overlaps go (the first stays); close moves by one delta become one, the bytes between them
    // moving along (what lies between two functions that moved together moved with them).
    constexpr std::uint64_t kJoin = 64;
    std::vector<AddressMove> moves;
    for (const AddressMove& m : moved) {
        if (!moves.empty()) {
            AddressMove& last = moves.back();
            const std::uint64_t end = last.start + last.length;
            if (m.start < end) continue;
            if (m.delta == last.delta && m.start - end <= kJoin) {
                last.length = m.start + m.length - last.start;
                continue;
            }
        }
        if (moves.size() == kMaxAddressMoves) break;
        moves.push_back(m);
    }
    return moves;
}

void MoveImageAddresses(std::uint8_t* data, std::size_t size, const std::vector<CodeRange>& code,
                        const std::vector<AddressMove>& moves) noexcept {
    std::uint64_t from = 0;
    for (std::size_t k = 0; k <= code.size(); ++k) {
        const std::uint64_t to = k < code.size() ? std::min<std::uint64_t>(code[k].offset, size) : size;
        if (to > from) MoveAddresses(data + from, static_cast<std::size_t>(to - from), from, moves);
        if (k < code.size()) from = std::max(from, std::min<std::uint64_t>(code[k].offset + code[k].length, size));
    }
}

void PutAddressMoves(std::vector<std::uint8_t>& out, const std::vector<AddressMove>& moves) {
    PutVarint(out, moves.size());
    std::uint64_t end = 0;
    for (const AddressMove& m : moves) {
        PutVarint(out, m.start - end);
        PutVarint(out, m.length);
        PutVarint(out, (static_cast<std::uint64_t>(m.delta) << 1) ^ static_cast<std::uint64_t>(m.delta >> 63));
        end = m.start + m.length;
    }
}

}  // namespace hotshell
