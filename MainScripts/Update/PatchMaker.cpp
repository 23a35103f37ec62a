// Making patches with a chosen method: the packer's work, built into the patch maker library
// (hotshell_patchmaker) and not into the shell, which only applies them.
#include "MainScripts/Update/ByteDiffPatch.h"
#include "MainScripts/Update/PatchDecoder.h"

namespace hotshell {

std::optional<std::vector<std::uint8_t>> MakePatch(PatchMethod method, const void* base, std::size_t baseSize,
                                                   const void* target, std::size_t targetSize, std::string* error) {
    switch (method) {
    case PatchMethod::ReferencePrefix: return MakeModulePatch(base, baseSize, target, targetSize, error);
    case PatchMethod::ByteDiff: return MakeByteDiffPatch(base, baseSize, target, targetSize, error);
    case PatchMethod::InPlace: {
        ByteDiffMakeOptions options;
        options.method = 2;
        return MakeByteDiffPatch(base, baseSize, target, targetSize, error, options);
    }
    }
    return std::nullopt;
}

}  // namespace hotshell
