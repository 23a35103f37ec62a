#include "MainScripts/Update/KeptKeyList.h"

#include <unistd.h>

#include "Engine/IO/Files.h"
#include "MainScripts/Update/KeyList.h"

namespace hotshell {

std::optional<std::vector<std::uint8_t>> ReadKeptKeyList(const DataFolderLayout& layout, std::string* note) {
    const std::string path = layout.KeyList();
    if (engine::files::IsLink(path) || (engine::files::EntryExists(path) && !engine::files::FileExists(path))) {
        if (note) *note = "Refused " + path + " (not a file; removed)";
        engine::files::RemoveEntry(path);
        return std::nullopt;
    }
    const engine::files::OpenedFile file = engine::files::OpenRegularFile(path);
    if (!file) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(file.status.st_size);
    if (size > kMaxKeyListBytes) {
        if (note) *note = "Refused " + path + " (over " + std::to_string(kMaxKeyListBytes) + " bytes)";
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(file.fd.Get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

bool KeepKeyList(const DataFolderLayout& layout, const std::vector<std::uint8_t>& bytes, std::string* error) {
    return engine::files::ReplaceAtomically(layout.KeyList(), bytes.data(), bytes.size(), error);
}

}  // namespace hotshell
