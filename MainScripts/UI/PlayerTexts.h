#pragma once
// The boot screen's texts in the player's language, from the app's strings table
// (<packaged data folder>/strings.json, which `hotshell-pack app --strings FILE` writes):
//   { "<language tag>": { "<text id>": "<text>", ... }, ... }
// A tag is a language and optional subtags ("fr", "pt-BR"), matched without regard to case, the
// player's whole tag first and then its language alone. The ids name the design's texts
// (BootScreenTexts); a text the table does not give for the player's language shows as designed.
// Only what the player sees changes: log lines, the boot outcome and the host's report keep the
// design's texts, so a log reads the same in every language.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Engine/Core/Api.h"

namespace hotshell {

// One text the boot screen shows a player: its id in a strings table and the design's text.
struct HOTSHELL_API BootScreenText {
    std::string_view id;
    std::string_view text;
};
// Every such text: the error panel's prompts and the buttons' captions.
HOTSHELL_API std::span<const BootScreenText> BootScreenTexts();

// Language tag (lower case) -> text id -> text.
using StringsTable = std::map<std::string, std::map<std::string, std::string>>;

inline constexpr std::size_t kMaxStringsTableBytes = 64 * 1024;
inline constexpr std::size_t kMaxStringsLanguages = 64;
inline constexpr std::size_t kMaxPlayerTextBytes = 512;
inline constexpr std::string_view kStringsTableFile = "strings.json";

struct HOTSHELL_API StringsTableProblem {
    std::string where;      // "fr.retry", "" for the whole table
    std::string reason;
    std::string unknownId;  // set when the problem is a text id the boot screen does not have
};

// Parses a strings table strictly: a JSON object of at most kMaxStringsLanguages language tags,
// each an object of known text ids, each a text of 1..kMaxPlayerTextBytes bytes of UTF-8 with no
// control characters but line ends; no key twice, nothing else. Nullopt and the first problem
// otherwise.
HOTSHELL_API std::optional<StringsTable> ParseStringsTable(std::string_view text, StringsTableProblem* problem = nullptr);

// The texts one player sees.
class HOTSHELL_API PlayerTexts {
public:
    PlayerTexts() = default;  // the design's texts
    PlayerTexts(const StringsTable& table, std::string_view language);

    // Reads the strings table of the packaged data folder `folder`, if it has one, for `language`;
    // a table that cannot be read or parsed is logged as a warning and the design's texts stay.
    static PlayerTexts Load(const std::string& folder, std::string_view language);

    // What the player sees for the design's text `text`: its translation, or `text` itself.
    const std::string& Shown(const std::string& text) const;
    bool Translated() const noexcept { return !mByText.empty(); }

private:
    std::map<std::string, std::string, std::less<>> mByText;  // design's text -> translation
};

}  // namespace hotshell
