#pragma once
// The patch methods side by side: making a patch with a chosen one, and applying whichever a
// patch names. A patch's first four bytes tell them apart (a reference-prefix patch is a zstd
// frame, ModulePatch.h; a byte-difference patch has its own header, ByteDiffPatch.h), so patches
// written before the second method existed still apply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/IO/Digest.h"
#include "MainScripts/Update/ModulePatch.h"

namespace hotshell {

enum class PatchMethod {
    ReferencePrefix,  // the older module as zstd's reference prefix
    ByteDiff,         // suffix-sorted matches and byte differences, in three streams
    InPlace,          // the same matches, one stream in the result's order, decoded in place
};
inline constexpr PatchMethod kPatchMethods[] = {PatchMethod::ReferencePrefix, PatchMethod::ByteDiff,
                                                PatchMethod::InPlace};

// The name a command line and a report use: "prefix", "bytediff", "inplace".
HOTSHELL_TOOLS_API std::string_view PatchMethodName(PatchMethod method) noexcept;
HOTSHELL_TOOLS_API std::optional<PatchMethod> ParsePatchMethod(std::string_view name) noexcept;

// In the patch maker library (hotshell_patchmaker), not the shell's.
std::optional<std::vector<std::uint8_t>> MakePatch(PatchMethod method, const void* base, std::size_t baseSize,
                                                   const void* target, std::size_t targetSize,
                                                   std::string* error = nullptr);

// Which method made `patch`, from its first bytes (six tell the two byte-difference methods apart;
// with four, such a patch is called ByteDiff); nullopt when it starts as none.
HOTSHELL_TOOLS_API std::optional<PatchMethod> PatchMethodOf(const void* patch, std::size_t size) noexcept;

// The size of the module `patch` declares it makes, from its header; nullopt when the header is
// not all there or does not say.
HOTSHELL_TOOLS_API std::optional<std::uint64_t> PatchResultSize(const void* patch, std::size_t size) noexcept;

// Decodes a patch of either method as it arrives (the contract is BasicPatchDecoder's, ModulePatch.h).
struct HOTSHELL_TOOLS_API PatchDecoderState;  // exported so that the decoder made of it is
extern template class BasicPatchDecoder<PatchDecoderState>;  // made in PatchDecoder.cpp
class HOTSHELL_TOOLS_API PatchDecoder : public BasicPatchDecoder<PatchDecoderState> {
public:
    using BasicPatchDecoder::BasicPatchDecoder;

    // Known once the first four bytes arrived (the two byte-difference methods told apart once
    // their header is in).
    std::optional<PatchMethod> Method() const noexcept;
    // The result's SHA-256, when the method checks one (either byte-difference method) and Finish()
    // found it the one the patch names; nullopt otherwise.
    std::optional<engine::Sha256Digest> ResultSha256() const noexcept;
};

// The whole patch at once.
HOTSHELL_TOOLS_API bool ApplyPatch(const PatchBase& base, const void* patch, std::size_t patchSize, const PatchOutput& output,
                const PatchLimits& limits = {}, std::string* error = nullptr);

}  // namespace hotshell
