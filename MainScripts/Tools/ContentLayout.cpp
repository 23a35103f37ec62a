#include "MainScripts/Tools/ContentLayout.h"

#include <filesystem>
#include <system_error>

namespace hotshell {

namespace {
bool IsPlainName(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.front() == '-') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return name.find("..") == std::string_view::npos;
}

// A plain name with one of the endings, and something before the ending.
bool NameEndsWith(std::string_view name, std::initializer_list<std::string_view> endings) {
    if (!IsPlainName(name)) return false;
    for (auto ending : endings)
        if (name.size() > ending.size() && name.ends_with(ending)) return true;
    return false;
}
}  // namespace

bool IsContentPath(std::string_view path) {
    if (!path.starts_with('/')) return false;
    path.remove_prefix(1);
    if (path.starts_with("table/")) {
        path.remove_prefix(6);
        // A patch: "table/<name>.from/<version>.patch", one folder deep and no further.
        if (const auto slash = path.find('/'); slash != std::string_view::npos)
            return NameEndsWith(path.substr(0, slash), {".from"}) && NameEndsWith(path.substr(slash + 1), {".patch"});
        return NameEndsWith(path, {".bytes", ".bytes.sig"});
    }
    return NameEndsWith(path, {".txt", ".txt.sig", ".png"});
}

std::string FindSecretKeyFile(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == "codekey.secret") return it->path().string();
    return {};
}

std::string SignatureUrl(std::string_view url) {
    const std::size_t end = url.find_first_of("?#");
    if (end == std::string_view::npos) return std::string(url) + ".sig";
    return std::string(url.substr(0, end)) + ".sig" + std::string(url.substr(end));
}

}  // namespace hotshell
