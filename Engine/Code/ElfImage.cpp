/*
 * Reads the soname and GNU build id out of a shared object's raw bytes, without loading it.
 * CheckHeader is the gate: the later steps rely on its size, class and byte order tests. Parse
 * then copies the program headers, takes the build id from the note segments, and follows the
 * dynamic section to the string table that holds the soname. BuildIdFromNotes also runs on the
 * notes of libraries already in the process, so both ids are read by the same rules and can be
 * compared.
 */
#include "Engine/Code/ElfImage.h"

#include <elf.h>

#include <cstring>

namespace engine::code {
namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "hotshell: add this architecture's ELF machine number"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Fields are copied out as they lie, with no swapping, so only objects in the host's own byte
// order are accepted.
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

bool Fail(std::string* error, const char* reason) {
    if (error) *error = reason;
    return false;
}

// [off, off + len) lies inside a buffer of `size` bytes; written so that nothing overflows.
bool InRange(std::size_t size, std::uint64_t off, std::uint64_t len) noexcept {
    // With size 100 and off 90, len 10 passes and 11 fails. The first test keeps size - off from
    // wrapping.
    return off <= size && len <= size - off;
}

// Copies because `off` need not be aligned for T. There is no bounds check here: the caller must
// have made one.
template <class T>
T ReadAt(std::span<const std::uint8_t> bytes, std::uint64_t off) noexcept {
    T v;
    std::memcpy(&v, bytes.data() + off, sizeof(T));
    return v;
}

std::uint64_t AlignUp(std::uint64_t v, std::uint64_t align) noexcept { return (v + align - 1) & ~(align - 1); }

// The file offset of a virtual address, through the PT_LOAD segment that holds it in the file.
std::optional<std::uint64_t> FileOffsetOf(std::span<const std::uint8_t> bytes, const std::vector<Elf64_Phdr>& phdrs,
                                          std::uint64_t vaddr) {
    for (const auto& ph : phdrs) {
        // Compares against p_filesz, not p_memsz: the zero-filled tail of a segment has no bytes
        // in the file.
        if (ph.p_type != PT_LOAD || vaddr < ph.p_vaddr || vaddr - ph.p_vaddr >= ph.p_filesz) continue;
        if (!InRange(bytes.size(), ph.p_offset, ph.p_filesz)) return std::nullopt;
        // A segment at address 0x1000 and file offset 0x400 puts address 0x1050 at offset 0x450.
        return ph.p_offset + (vaddr - ph.p_vaddr);
    }
    return std::nullopt;
}

}  // namespace

bool ElfImage::CheckHeader(std::span<const std::uint8_t> bytes, std::string* error) {
    // Must come first, since the tests below index into the header. The single-byte fields follow,
    // and the wider ones are read only once the byte order is known to match.
    if (bytes.size() < sizeof(Elf64_Ehdr)) return Fail(error, "not an ELF shared object: too short");
    if (std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return Fail(error, "not an ELF shared object: bad magic");
    if (bytes[EI_CLASS] != ELFCLASS64) return Fail(error, "not a 64-bit ELF object");
    if (bytes[EI_DATA] != kByteOrder) return Fail(error, "ELF object of the wrong byte order");
    if (bytes[EI_VERSION] != EV_CURRENT) return Fail(error, "ELF object of an unknown version");
    auto eh = ReadAt<Elf64_Ehdr>(bytes, 0);
    if (eh.e_type != ET_DYN) return Fail(error, "ELF object is not a shared library");
    if (eh.e_machine != kMachine) return Fail(error, "ELF object is built for another machine");
    return true;
}

std::optional<ElfImage> ElfImage::Parse(std::span<const std::uint8_t> bytes, std::string* error) {
    if (!CheckHeader(bytes, error)) return std::nullopt;
    auto eh = ReadAt<Elf64_Ehdr>(bytes, 0);
    // PN_XNUM says the real count is kept elsewhere, which is not supported. Entries may be larger
    // than Elf64_Phdr, so the table is walked by e_phentsize.
    if (eh.e_phnum == 0 || eh.e_phnum == PN_XNUM || eh.e_phentsize < sizeof(Elf64_Phdr) ||
        !InRange(bytes.size(), eh.e_phoff, std::uint64_t{eh.e_phnum} * eh.e_phentsize)) {
        Fail(error, "ELF program headers out of bounds");
        return std::nullopt;
    }
    std::vector<Elf64_Phdr> phdrs;
    phdrs.reserve(eh.e_phnum);
    for (std::uint64_t i = 0; i < eh.e_phnum; ++i)
        phdrs.push_back(ReadAt<Elf64_Phdr>(bytes, eh.e_phoff + i * eh.e_phentsize));

    ElfImage image;
    const Elf64_Phdr* dynamic = nullptr;
    for (const auto& ph : phdrs) {
        if (ph.p_type == PT_DYNAMIC && !dynamic) dynamic = &ph;
        if (ph.p_type == PT_NOTE && image.mBuildId.empty() && InRange(bytes.size(), ph.p_offset, ph.p_filesz))
            image.mBuildId = BuildIdFromNotes(bytes.subspan(ph.p_offset, ph.p_filesz), ph.p_align);
    }
    if (!dynamic || !InRange(bytes.size(), dynamic->p_offset, dynamic->p_filesz)) {
        Fail(error, "ELF shared object without a readable dynamic section");
        return std::nullopt;
    }

    std::optional<std::uint64_t> sonameAt, strtab, strsz;
    for (std::uint64_t off = dynamic->p_offset; off + sizeof(Elf64_Dyn) <= dynamic->p_offset + dynamic->p_filesz;
         off += sizeof(Elf64_Dyn)) {
        auto d = ReadAt<Elf64_Dyn>(bytes, off);
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_SONAME) sonameAt = d.d_un.d_val;
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
    }
    // Having no soname is not an error: the image is returned with it unset.
    if (sonameAt) {
        // DT_STRTAB holds a virtual address, while DT_SONAME is an offset within that table.
        auto tableOff = strtab ? FileOffsetOf(bytes, phdrs, *strtab) : std::nullopt;
        if (!tableOff || !strsz || *sonameAt >= *strsz) {
            Fail(error, "ELF soname out of bounds");
            return std::nullopt;
        }
        // The string table may claim more than the file holds; read no further than either.
        std::uint64_t end = std::min<std::uint64_t>(*tableOff + *strsz, bytes.size());
        std::uint64_t start = *tableOff + *sonameAt;
        if (start >= end) {
            Fail(error, "ELF soname out of bounds");
            return std::nullopt;
        }
        const auto* first = reinterpret_cast<const char*>(bytes.data() + start);
        const void* nul = std::memchr(first, '\0', end - start);
        if (!nul) {
            Fail(error, "ELF soname is not terminated");
            return std::nullopt;
        }
        image.mSoname = std::string(first, static_cast<const char*>(nul));
    }
    return image;
}

std::vector<std::uint8_t> BuildIdFromNotes(std::span<const std::uint8_t> notes, std::uint64_t align) {
    if (align <= 4) align = 4;
    else if (align != 8) return {};
    std::uint64_t off = 0;
    while (InRange(notes.size(), off, sizeof(Elf64_Nhdr))) {
        auto nh = ReadAt<Elf64_Nhdr>(notes, off);
        std::uint64_t nameOff = off + sizeof(Elf64_Nhdr);
        // For a 4-aligned note at 0 with a 4-byte name and a 20-byte id, the name is at 12, the id
        // at 16 and the next note at 36.
        std::uint64_t descOff = nameOff + AlignUp(nh.n_namesz, align);
        std::uint64_t next = descOff + AlignUp(nh.n_descsz, align);
        // Tests the sizes without padding, so the last note may end the block unpadded; `next`
        // then lies past the end and stops the loop.
        if (!InRange(notes.size(), nameOff, nh.n_namesz) || !InRange(notes.size(), descOff, nh.n_descsz)) return {};
        // The length of 4 counts the terminating zero of "GNU".
        if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(notes.data() + nameOff, "GNU", 4) == 0)
            return {notes.begin() + static_cast<std::ptrdiff_t>(descOff),
                    notes.begin() + static_cast<std::ptrdiff_t>(descOff + nh.n_descsz)};
        off = next;
    }
    return {};
}

}  // namespace engine::code
