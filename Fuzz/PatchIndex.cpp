// The patch index a content server hands out, read as a device reads it before asking for a
// patch. Whatever it is, reading stays within its bounds; an index that reads is sound (each
// version once, each one a patch path takes, each patch of some bytes), and writing it out and
// reading that back gives the same index.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "MainScripts/Update/ModulePatch.h"
#include "MainScripts/Update/PatchIndex.h"

namespace {
void Check(bool ok) {
    if (!ok) __builtin_trap();
}

bool Same(const hotshell::PatchIndex& a, const hotshell::PatchIndex& b) {
    if (a.patches.size() != b.patches.size()) return false;
    for (std::size_t i = 0; i < a.patches.size(); ++i) {
        const auto &x = a.patches[i], &y = b.patches[i];
        if (x.from != y.from || x.bytes != y.bytes || x.baseBytes != y.baseBytes || x.base != y.base ||
            x.method != y.method)
            return false;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto index = hotshell::ParsePatchIndex(text, &why);
    if (!index) {
        Check(!why.empty());
        return 0;
    }
    Check(size <= hotshell::kPatchIndexMaxBytes);
    Check(index->patches.size() <= hotshell::kPatchIndexMaxEntries);
    std::set<std::string> seen;
    for (const auto& e : index->patches) {
        Check(hotshell::IsSafeCodeVersion(e.from));
        Check(e.bytes > 0);
        Check(seen.insert(e.from).second);
        Check(index->Find(e.from) == &e);
    }
    const auto again = hotshell::ParsePatchIndex(hotshell::FormatPatchIndex(*index));
    Check(again && Same(*index, *again));
    return 0;
}
