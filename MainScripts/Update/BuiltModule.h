#pragma once
// A module the download has just built from a patch, still in the memory file it was decoded
// into, with its kept file's trailer appended: the boot loads it from there instead of copying
// the kept file into a new memory file. It is taken only while the kept file is the very one
// written from it (same identity), so what loads is what the boot would have read.
#include <cstdint>
#include <optional>
#include <string>

#include "Engine/Code/ModuleImage.h"
#include "Engine/Core/Api.h"
#include "Engine/IO/Digest.h"

namespace hotshell {

struct HOTSHELL_TOOLS_API BuiltModule {
    std::string path;                   // the kept file written from it
    engine::code::FileIdentity identity;  // that file's, once in place
    engine::code::ModuleImage image;    // the kept file's bytes: the module, then its trailer
    std::uint64_t moduleSize = 0;       // the module's bytes, before the trailer
    engine::Sha256Digest digest{};      // of those
};

// Holds one (an earlier one goes). Main thread only, as the boot is.
HOTSHELL_TOOLS_API void OfferBuiltModule(BuiltModule built);
// The one held when it is of `path` and that file is still the one written from it; the slot is
// empty afterwards either way, so a module not taken never sits in memory past this.
HOTSHELL_TOOLS_API std::optional<BuiltModule> TakeBuiltModule(const std::string& path);
HOTSHELL_TOOLS_API void DropBuiltModule();

}  // namespace hotshell
