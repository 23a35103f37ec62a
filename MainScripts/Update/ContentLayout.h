#pragma once
// What a content folder may hand out: the files the shell fetches, nothing else. A folder the
// packer serves holds configuration documents and their signatures at the top, code modules and
// their signatures under "table/", and pictures; key files and anything else stay private.
#include <string>
#include <string_view>

#include "Engine/Core/Api.h"

namespace hotshell {

// Whether the request path ("/config.txt", "/table/vantrel.1.0.1.bytes") names a content file:
// "/<name>.txt", "/<name>.txt.sig", "/<name>.png", "/table/<name>.bytes", "/table/<name>.bytes.sig",
// the signatures that name their keys ("/<name>.txt.sigs", "/table/<name>.bytes.sigs"), "/keys.json",
// "/table/<name>.from/<name>.patch" (a delta patch), "/table/<name>.from/index.json" (their index),
// where a name is letters, digits, '.', '_', '-' and starts with neither '.' nor '-'.
HOTSHELL_TOOLS_API bool IsContentPath(std::string_view path);

// Where the detached signature of the file at `url` lies: ".sig" goes on the path, before any
// query or fragment ("http://h/config.txt?v=2" gives "http://h/config.txt.sig?v=2").
HOTSHELL_TOOLS_API std::string SignatureUrl(std::string_view url, std::string_view suffix = ".sig");
// The key list beside the configuration at `configUrl`: "keys.json" in its folder (no query).
inline constexpr const char* kKeyListFileName = "keys.json";
HOTSHELL_TOOLS_API std::string KeyListUrl(std::string_view configUrl);

// The first "codekey.secret" (or other "*.secret" of a key folder) found below `folder`, or a link there that leads to a secret key
// (a file of that name or holding one, or a folder with one), or empty: a folder that holds the
// signing secret is never served.
HOTSHELL_TOOLS_API std::string FindSecretKeyFile(const std::string& folder);

}  // namespace hotshell
