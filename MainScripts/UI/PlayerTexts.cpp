#include "MainScripts/UI/PlayerTexts.h"

#include <array>
#include <filesystem>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine/Core/Log.h"
#include "Engine/IO/Files.h"

namespace hotshell {
namespace {

constexpr std::array<BootScreenText, 11> kTexts = {{
    // The error panel, by what failed.
    {"noConfigAddress", "更新资源失败 NULL ！！"},
    {"configFailed", "更新资源失败！！"},
    {"noModData", "配置文件错误modData为空！！"},
    {"noVersionList", "配置文件错误versionList为空！！"},
    {"noAppVersionEntry", "更新资源失败 AppVersion异常！！"},
    {"noCodeVersion", "更新资源失败！！！"},
    {"downloadFailed", "更新资源失败！！！！"},
    // The buttons.
    {"retry", "重试"},
    {"ageTip", "适龄提示"},
    {"repair", "修复"},
    {"close", "关闭"},
}};

bool KnownId(std::string_view id) {
    for (const auto& t : kTexts)
        if (t.id == id) return true;
    return false;
}

// A language, then subtags: letters for the language (2..8), letters or digits for the rest
// (1..8 each), joined by '-'.
bool IsLanguageTag(std::string_view tag) {
    if (tag.empty() || tag.size() > 35) return false;
    std::size_t part = 0, length = 0;
    for (char c : tag) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (c == '-') {
            if (length == 0 || (part == 0 && length < 2)) return false;
            ++part;
            length = 0;
        } else if (letter || (digit && part > 0)) {
            if (++length > 8) return false;
        } else {
            return false;
        }
    }
    return length > 0 && (part > 0 || length >= 2);
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF) with no control
// characters but '\n'; the reason otherwise.
std::string TextProblem(std::string_view s) {
    if (s.empty()) return "is empty";
    if (s.size() > kMaxPlayerTextBytes) return "is longer than " + std::to_string(kMaxPlayerTextBytes) + " bytes";
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t c = 0;
        if (b < 0x80) {
            n = 1;
            c = b;
        } else if (b >= 0xc2 && b <= 0xdf) {
            n = 2;
            c = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            n = 3;
            c = b & 0x0f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            n = 4;
            c = b & 0x07;
        } else {
            return "is not UTF-8";
        }
        if (i + n > s.size()) return "is not UTF-8";
        for (std::size_t k = 1; k < n; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            if ((cont & 0xc0) != 0x80) return "is not UTF-8";
            c = (c << 6) | (cont & 0x3f);
        }
        if ((n == 3 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff))) || (n == 4 && (c < 0x10000 || c > 0x10ffff)))
            return "is not UTF-8";
        if ((c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f)) return "holds a control character";
        i += n;
    }
    return {};
}

}  // namespace

std::span<const BootScreenText> BootScreenTexts() { return kTexts; }

std::optional<StringsTable> ParseStringsTable(std::string_view text, StringsTableProblem* problem) {
    auto fail = [&](std::string where, std::string reason, std::string unknownId = {}) -> std::optional<StringsTable> {
        if (problem) *problem = {std::move(where), std::move(reason), std::move(unknownId)};
        return std::nullopt;
    };
    if (text.size() > kMaxStringsTableBytes)
        return fail("", "is larger than " + std::to_string(kMaxStringsTableBytes / 1024) + " KiB");

    // The parser takes the last of two equal keys; a table that gives one twice is refused instead,
    // and so is anything nested deeper than the table's two levels (the input's bound keeps it small).
    std::vector<std::set<std::string>> keys;
    std::string twice;
    bool tooDeep = false;
    using Event = nlohmann::json::parse_event_t;
    const auto watch = [&](int depth, Event event, nlohmann::json& parsed) {
        tooDeep |= depth > 2;
        if (event == Event::object_start) keys.emplace_back();
        if (event == Event::object_end && !keys.empty()) keys.pop_back();
        if (event == Event::key && !keys.empty() && parsed.is_string() && twice.empty()) {
            // Language tags are told apart without regard to case.
            const std::string key = keys.size() == 1 ? Lower(parsed.get<std::string>()) : parsed.get<std::string>();
            if (!keys.back().insert(key).second) twice = parsed.get<std::string>();
        }
        return true;
    };
    const nlohmann::json root = nlohmann::json::parse(text.begin(), text.end(), watch, false);
    if (root.is_discarded()) return fail("", "is not valid JSON");
    if (!twice.empty()) return fail("", "gives \"" + twice + "\" twice");
    if (tooDeep) return fail("", "nests deeper than languages holding texts");
    if (!root.is_object()) return fail("", "must be an object of languages");
    if (root.size() > kMaxStringsLanguages)
        return fail("", "has more than " + std::to_string(kMaxStringsLanguages) + " languages");

    StringsTable table;
    for (const auto& [tag, texts] : root.items()) {
        if (!IsLanguageTag(tag)) return fail(tag, "is not a language tag (a language and optional subtags: \"fr\", \"pt-BR\")");
        if (!texts.is_object()) return fail(tag, "must be an object of text ids");
        auto& language = table[Lower(tag)];
        for (const auto& [id, value] : texts.items()) {
            const std::string where = tag + "." + id;
            if (!KnownId(id)) return fail(where, "is not a text id of the boot screen", id);
            if (!value.is_string()) return fail(where, "must be a text");
            const auto& shown = value.get_ref<const std::string&>();
            if (const std::string why = TextProblem(shown); !why.empty()) return fail(where, why);
            language[id] = shown;
        }
    }
    return table;
}

PlayerTexts::PlayerTexts(const StringsTable& table, std::string_view language) {
    const std::string tag = Lower(language);
    auto found = table.find(tag);
    if (found == table.end()) found = table.find(tag.substr(0, tag.find('-')));
    if (found == table.end()) return;
    for (const auto& t : kTexts)
        if (auto it = found->second.find(std::string(t.id)); it != found->second.end())
            mByText.emplace(std::string(t.text), it->second);
}

PlayerTexts PlayerTexts::Load(const std::string& folder, std::string_view language) {
    const std::string path = folder + "/" + std::string(kStringsTableFile);
    // Whatever stands there is read as the table, so that a folder or a link in its place is named.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
    std::string error;
    const auto text = engine::files::ReadSmallText(path, kMaxStringsTableBytes, &error);
    if (!text) {
        engine::Log::Warning("Cannot read the strings table " + path + (error.empty() ? "" : ": " + error) +
                             "; the boot screen shows its own texts");
        return {};
    }
    StringsTableProblem problem;
    const auto table = ParseStringsTable(*text, &problem);
    if (!table) {
        engine::Log::Warning("The strings table " + path + " is not used: " +
                             (problem.where.empty() ? "it " : problem.where + " ") + problem.reason);
        return {};
    }
    return PlayerTexts(*table, language);
}

const std::string& PlayerTexts::Shown(const std::string& text) const {
    const auto it = mByText.find(text);
    return it == mByText.end() ? text : it->second;
}

}  // namespace hotshell
