// Module files on arbitrary bytes: the supplementary metadata of an ahead-of-time library (the
// bounds-checked ELF reader behind it) and the header check that LoadModule makes before it
// hands bytes to the loader. LoadModule itself is never called: past its check it loads the
// bytes as code, and fuzz input is not code to run.
#include <cstdint>
#include <string>
#include <vector>

#include "Engine/Code/CodeRuntimeInternal.h"
#include "Engine/Code/ElfImage.h"

using namespace engine::code;

namespace {
void Check(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that any read past the input lands outside the heap block.
    const std::vector<std::uint8_t> bytes(data, data + size);

    std::string headerError;
    const bool header = ElfImage::CheckHeader(bytes, &headerError);
    Check(header == headerError.empty());

    std::string parseError;
    auto image = ElfImage::Parse(bytes, &parseError);
    Check(image.has_value() == parseError.empty());
    if (image) Check(header);
    if (image && image->soname()) Check(image->soname()->find('\0') == std::string::npos);

    for (auto mode : {MetadataMode::Superset, MetadataMode::Exact}) {
        const auto code = LoadSupplementaryMetadata(bytes, mode);
        Check(code != MetadataResult::InvalidMode);
        Check((code == MetadataResult::NotALibrary) == !image.has_value());
        const auto names = LoadedMetadataNames();
        Check(names.size() == (code == MetadataResult::Recorded ? 1u : 0u));
        // Each input starts from a process that has recorded nothing.
        ForgetLoadedMetadata();
    }

    // The notes reader on its own, at both alignments the loader uses.
    for (std::uint64_t align : {4u, 8u}) BuildIdFromNotes(bytes, align);
    return 0;
}
