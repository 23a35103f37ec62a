#include "MainScripts/Update/ContentLayout.h"

#include "MainScripts/Update/PatchIndex.h"

#include <filesystem>
#include <fstream>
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
        // Or the index of the patches in that folder: "table/<name>.from/index.json".
        if (const auto slash = path.find('/'); slash != std::string_view::npos) {
            const std::string_view file = path.substr(slash + 1);
            return NameEndsWith(path.substr(0, slash), {".from"}) &&
                   (NameEndsWith(file, {".patch"}) || file == kPatchIndexName);
        }
        return NameEndsWith(path, {".bytes", ".bytes.sig"});
    }
    return NameEndsWith(path, {".txt", ".txt.sig", ".png"});
}

namespace {
namespace fs = std::filesystem;
constexpr const char* kSecretKeyName = "codekey.secret";

// Whether a regular file holds a secret key as the packer writes one: 128 hex digits, a line end.
bool HoldsSecretKeyText(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size < 128 || size > 130) return false;
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(size))) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.size() == 128 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The secret key a link leads to: a target named like one or holding one, or a folder with one
// near its top (looked through without following further links, and not far: a link to "/"
// must not start a walk of the whole disk). Empty when there is none.
std::string SecretKeyBehindLink(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    if (ec) return {};  // dangling or a loop: it leads nowhere
    if (target.filename() == kSecretKeyName) return target.string();
    const auto status = fs::status(target, ec);
    if (fs::is_regular_file(status)) return HoldsSecretKeyText(target) ? target.string() : std::string();
    if (!fs::is_directory(status)) return {};
    int looked = 0;
    for (fs::recursive_directory_iterator it(target, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && ++looked <= 10000; it.increment(ec)) {
        if (it->path().filename() == kSecretKeyName) return it->path().string();
        if (it.depth() >= 2) it.disable_recursion_pending();
    }
    return {};
}
}  // namespace

std::string FindSecretKeyFile(const std::string& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == kSecretKeyName) return it->path().string();
        std::error_code linkEc;
        if (!it->is_symlink(linkEc)) continue;
        if (const std::string key = SecretKeyBehindLink(it->path()); !key.empty())
            return it->path().string() + " (a link to " + key + ")";
    }
    return {};
}

std::string SignatureUrl(std::string_view url) {
    const std::size_t end = url.find_first_of("?#");
    if (end == std::string_view::npos) return std::string(url) + ".sig";
    return std::string(url.substr(0, end)) + ".sig" + std::string(url.substr(end));
}

}  // namespace hotshell
