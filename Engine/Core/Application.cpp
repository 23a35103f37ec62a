#include "Engine/Core/Application.h"

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace engine {
namespace {

std::string& PersistentPath() {
    static std::string p;
    return p;
}
std::string& StreamingPath() {
    static std::string p;
    return p;
}
std::string& LanguageOverride() {
    static std::string p;
    return p;
}
// "pt_BR.UTF-8@euro" -> "pt-br": the language and region, without the encoding or modifier; a
// value that is no locale name gives "".
std::string LanguageTag(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX" || locale.size() > 35) return {};
    std::string tag;
    for (char c : locale) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '_' || c == '-') tag += '-';
        else if (std::isalnum(u)) tag += static_cast<char>(std::tolower(u));
        else return {};
    }
    return tag;
}
std::string WithoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

const std::string& Application::persistentDataPath() noexcept { return PersistentPath(); }
const std::string& Application::streamingAssetsPath() noexcept { return StreamingPath(); }
void Application::SetPersistentDataPath(std::string path) { PersistentPath() = WithoutTrailingSlash(std::move(path)); }
void Application::SetStreamingAssetsPath(std::string path) { StreamingPath() = WithoutTrailingSlash(std::move(path)); }

std::string Application::systemLanguage() {
    if (!LanguageOverride().empty()) return LanguageOverride();
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value) return LanguageTag(value);
    return {};
}
void Application::SetSystemLanguage(std::string tag) { LanguageOverride() = LanguageTag(tag); }

}  // namespace engine
