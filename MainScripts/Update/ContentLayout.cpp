#include "MainScripts/Update/ContentLayout.h"

#include <algorithm>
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
        return NameEndsWith(path, {".bytes", ".bytes.sig", ".bytes.sigs"});
    }
    return path == kKeyListFileName || NameEndsWith(path, {".txt", ".txt.sig", ".txt.sigs", ".png"});
}

namespace {
namespace fs = std::filesystem;
constexpr const char* kSecretKeyName = "codekey.secret";

// The legacy secret's name, or one of a key folder's secrets ("<role>-<id>.secret").
bool IsSecretKeyName(const fs::path& name) {
    const std::string file = name.filename().string();
    return file == kSecretKeyName || (file.size() > 7 && file.ends_with(".secret"));
}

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
    if (IsSecretKeyName(target)) return target.string();
    const auto status = fs::status(target, ec);
    if (fs::is_regular_file(status)) return HoldsSecretKeyText(target) ? target.string() : std::string();
    if (!fs::is_directory(status)) return {};
    int looked = 0;
    for (fs::recursive_directory_iterator it(target, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && ++looked <= 10000; it.increment(ec)) {
        if (IsSecretKeyName(it->path())) return it->path().string();
        if (it.depth() >= 2) it.disable_recursion_pending();
    }
    return {};
}
}  // namespace

std::string FindSecretKeyFile(const std::string& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (IsSecretKeyName(it->path())) return it->path().string();
        std::error_code linkEc;
        if (!it->is_symlink(linkEc)) continue;
        if (const std::string key = SecretKeyBehindLink(it->path()); !key.empty())
            return it->path().string() + " (a link to " + key + ")";
    }
    return {};
}

std::string SignatureUrl(std::string_view url, std::string_view suffix) {
    const std::size_t end = url.find_first_of("?#");
    if (end == std::string_view::npos) return std::string(url) + std::string(suffix);
    return std::string(url.substr(0, end)) + std::string(suffix) + std::string(url.substr(end));
}

std::string KeyListUrl(std::string_view configUrl) {
    const std::size_t end = std::min(configUrl.find_first_of("?#"), configUrl.size());
    const std::size_t slash = configUrl.substr(0, end).rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : configUrl.substr(0, slash + 1);
    return std::string(folder) + kKeyListFileName;
}

}  // namespace hotshell
