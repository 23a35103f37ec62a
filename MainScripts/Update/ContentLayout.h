#pragma once
// What a content folder may hand out: the files the shell fetches, nothing else. A folder the
// packer serves holds configuration documents and their signatures at the top, code modules and
// their signatures under "table/", and pictures; key files and anything else stay private.
#include <string>
#include <string_view>

namespace hotshell {

// Whether the request path ("/config.txt", "/table/vantrel.1.0.1.bytes") names a content file:
// "/<name>.txt", "/<name>.txt.sig", "/<name>.png", "/table/<name>.bytes", "/table/<name>.bytes.sig",
// "/table/<name>.from/<name>.patch" (a delta patch), "/table/<name>.from/index.json" (their index),
// where a name is letters, digits, '.', '_', '-' and starts with neither '.' nor '-'.
bool IsContentPath(std::string_view path);

// Where the detached signature of the file at `url` lies: ".sig" goes on the path, before any
// query or fragment ("http://h/config.txt?v=2" gives "http://h/config.txt.sig?v=2").
std::string SignatureUrl(std::string_view url);

// The first "codekey.secret" found below `folder`, or a link there that leads to a secret key
// (a file of that name or holding one, or a folder with one), or empty: a folder that holds the
// signing secret is never served.
std::string FindSecretKeyFile(const std::string& folder);

}  // namespace hotshell
