#include "Engine/Net/Http/Location.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace engine::net_detail {

bool StartsWithScheme(const std::string& url, std::string* scheme) {
    auto sep = url.find("://");
    if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (std::size_t i = 1; i < sep; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    if (scheme) {
        *scheme = url.substr(0, sep);
        std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return true;
}

namespace {

// Local paths stand in locations as they are, spaces, '%' and '#' included; curl's file reader
// decodes percent escapes, so everything but plain characters is escaped on the way in.
std::string FileUrl(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string absolute = std::filesystem::absolute(path).string();
    std::string out = "file://";
    for (unsigned char c : absolute) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string CurlUrl(const std::string& url, bool& isFile, std::string& localPath) {
    std::string scheme;
    if (!StartsWithScheme(url, &scheme)) {
        isFile = true;
        localPath = url;
        return FileUrl(url);
    }
    isFile = scheme == "file";
    if (!isFile) return url;
    std::string rest = url.substr(7);
    if (rest.starts_with("localhost/")) rest.erase(0, 9);
    // Anything but an absolute path (a host name) goes to curl as written, which refuses it.
    if (!rest.starts_with("/")) return url;
    localPath = rest;
    return FileUrl(rest);
}

}  // namespace engine::net_detail
