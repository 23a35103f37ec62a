#pragma once
// How a request's location becomes what curl takes: schemes, "file://" locations and plain paths.
#include <string>

#include "Engine/Core/Api.h"

namespace engine::net_detail {

// Whether `url` starts with "scheme://"; gives the scheme in lower case.
HOTSHELL_TOOLS_API bool StartsWithScheme(const std::string& url, std::string* scheme);
// The location as curl takes it, and whether it names a local file (then `localPath` is the path
// as given, unescaped).
HOTSHELL_TOOLS_API std::string CurlUrl(const std::string& url, bool& isFile, std::string& localPath);

}  // namespace engine::net_detail
