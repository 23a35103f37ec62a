#pragma once
// The key list the device keeps in its data folder (DataFolderLayout::KeyList()): the newest one
// taken, so that an older one handed out later is refused and a device offline keeps its keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "MainScripts/Update/DataFolderLayout.h"

namespace hotshell {

// Its bytes; none when there is no such file. A link or anything but a regular file is refused
// and removed, a file over the key list's size limit is not read (`note` says which).
HOTSHELL_API std::optional<std::vector<std::uint8_t>> ReadKeptKeyList(const DataFolderLayout& layout, std::string* note);
// Replaces it atomically (never through a link).
HOTSHELL_API bool KeepKeyList(const DataFolderLayout& layout, const std::vector<std::uint8_t>& bytes, std::string* error);

}  // namespace hotshell
