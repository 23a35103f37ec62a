// The half of the branch filter only the patch maker needs (hotshell_patchmaker): finding a
// module's code ranges, rewriting a whole module and writing the ranges into a patch.
#include "MainScripts/Update/BranchFilter.h"

#include <elf.h>

#include <algorithm>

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

}  // namespace hotshell
