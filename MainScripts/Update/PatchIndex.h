#pragma once
// Which patches to one code version a content server holds: a small document beside them,
//   "table/<module>.<toVersion>.from/index.json"
// written by the packer with the patches. A device reads it beside the signature and asks only
// for a patch it lists, and only from its own base. A folder without one (published before it
// existed, or patched by hand) gets no patch request: the whole module is downloaded, and its
// request goes out the moment the signature is in.
//
//   {"format": 1, "patches": [{"from": "1.0.0", "bytes": 7069, "baseBytes": 110824,
//                              "base": "<SHA-256 of the base as served, hex>", "method": "bytediff"}]}
//
// The index is not signed and need not be: it only steers which request is made, and a patch's
// result is checked by the new version's signature whatever the index says.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/IO/Digest.h"

namespace hotshell {

inline constexpr std::size_t kPatchIndexMaxBytes = std::size_t(64) << 10;
inline constexpr std::size_t kPatchIndexMaxEntries = 256;
inline constexpr const char* kPatchIndexName = "index.json";

struct HOTSHELL_TOOLS_API PatchIndexEntry {
    std::string from;                            // the code version the patch applies to
    std::uint64_t bytes = 0;                     // the patch's size
    std::optional<std::uint64_t> baseBytes;      // the base module's size as served
    std::optional<engine::Sha256Digest> base;    // the base module's digest as served
    std::string method;                          // which method made it ("prefix", "bytediff", "inplace"), or empty
};

struct HOTSHELL_TOOLS_API PatchIndex {
    std::vector<PatchIndexEntry> patches;  // by `from`, each once
    const PatchIndexEntry* Find(std::string_view from) const noexcept;
};

// Where the index of the patches to `toVersion` lies under the content server's base address;
// nullopt when no patch path can name the version (ModulePatchPath).
HOTSHELL_TOOLS_API std::optional<std::string> PatchIndexPath(std::string_view module, std::string_view toVersion);

// Reads an index: at most kPatchIndexMaxBytes of JSON, format 1, at most kPatchIndexMaxEntries
// entries, each naming a code version a patch path takes (once) and the patch's size. Members it
// does not know are passed over. Nullopt with the reason in `error` otherwise.
HOTSHELL_TOOLS_API std::optional<PatchIndex> ParsePatchIndex(std::string_view text, std::string* error = nullptr);

// The document ParsePatchIndex reads back (entries in the order given), with a line end.
HOTSHELL_TOOLS_API std::string FormatPatchIndex(const PatchIndex& index);

}  // namespace hotshell
