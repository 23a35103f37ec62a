// The boot screen's strings table, from the app's packaged data folder. Whatever the bytes, the
// parser either refuses them or gives a table that holds only what the screen may show: known
// text ids, language tags in lower case, texts within their bound with no control characters but
// line ends; and every player's texts are the design's or the table's.
#include <cstdint>
#include <string>
#include <string_view>

#include "MainScripts/UI/PlayerTexts.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

bool Known(const std::string& id) {
    for (const auto& t : hotshell::BootScreenTexts())
        if (t.id == id) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    hotshell::StringsTableProblem problem;
    const auto table = hotshell::ParseStringsTable(text, &problem);
    if (!table) {
        Check(!problem.reason.empty());
        Check(problem.unknownId.empty() || !Known(problem.unknownId));
        return 0;
    }
    Check(size <= hotshell::kMaxStringsTableBytes && table->size() <= hotshell::kMaxStringsLanguages);
    for (const auto& [tag, texts] : *table) {
        Check(!tag.empty() && tag.size() <= 35);
        for (char c : tag) Check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
        for (const auto& [id, shown] : texts) {
            Check(Known(id));
            Check(!shown.empty() && shown.size() <= hotshell::kMaxPlayerTextBytes);
            for (unsigned char c : shown) Check(c >= 0x20 || c == '\n');
        }
        const hotshell::PlayerTexts player(*table, tag);
        for (const auto& t : hotshell::BootScreenTexts()) {
            const std::string design(t.text);
            const auto it = texts.find(std::string(t.id));
            Check(player.Shown(design) == (it == texts.end() ? design : it->second));
        }
    }
    return 0;
}
