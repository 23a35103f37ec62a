#pragma once
// A bounds-checked reader of 64-bit ELF shared objects held in memory: the header, the soname and
// the GNU build id. Every offset and size in the bytes is checked before it is used, so arbitrary
// bytes give an error, never a read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"

namespace engine::code {

class HOTSHELL_API ElfImage {
public:
    // Accepts a 64-bit shared object (ET_DYN) of this machine's byte order and architecture.
    // Anything else: false, and the reason in `error`.
    static bool CheckHeader(std::span<const std::uint8_t> bytes, std::string* error);

    // Checks the header, then reads the dynamic section and the notes.
    static std::optional<ElfImage> Parse(std::span<const std::uint8_t> bytes, std::string* error);

    // DT_SONAME, when the object names itself.
    const std::optional<std::string>& soname() const noexcept { return mSoname; }
    // The GNU build-id note's bytes; empty when the object has none.
    const std::vector<std::uint8_t>& buildId() const noexcept { return mBuildId; }

private:
    std::optional<std::string> mSoname;
    std::vector<std::uint8_t> mBuildId;
};

// The build id in a block of ELF notes aligned to `align` (4 or 8); empty when there is none or
// the block is malformed.
HOTSHELL_API std::vector<std::uint8_t> BuildIdFromNotes(std::span<const std::uint8_t> notes, std::uint64_t align);

}  // namespace engine::code
