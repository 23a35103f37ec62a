// The configuration's "dllList" through the boot's plan of extra modules (the plan verify reports
// too). The input is the list as JSON; any other text is a list of its lines, so that plain
// mutations still make names. Each plan is checked against a small model of the rule: refused
// exactly when the name rule says so, the main module never an extra, each module (letter case
// aside) loaded once, built-in modules first.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Engine/IO/Json.h"
#include "MainScripts/Update/ExtraModules.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Tools/ModuleName.h"

namespace {
void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string Folded(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<engine::json::Value> list;
    if (auto parsed = engine::json::Parse(text); parsed && parsed->is_array()) {
        list = parsed->get<std::vector<engine::json::Value>>();
    } else {
        std::size_t at = 0;
        while (at <= text.size() && list.size() < 4096) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            list.emplace_back(text.substr(at, end - at));
            at = end + 1;
        }
    }

    const std::vector<std::string> builtIn = hotshell::BuiltInMetadataModules();
    const hotshell::ExtraModulePlan plan = hotshell::PlanExtraModules(builtIn, list);

    using Action = hotshell::ExtraModuleListing::Action;
    Check(plan.listings.size() == list.size());
    std::set<std::string> seen;  // folded names of the modules loaded so far
    for (const auto& name : builtIn) seen.insert(Folded(name));
    std::vector<std::string> extras;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& listing = plan.listings[i];
        Check(listing.name == engine::json::ToText(list[i]));
        const std::string folded = Folded(listing.name);
        Action expected = Action::Load;
        if (!hotshell::IsSafeModuleName(listing.name)) expected = Action::Refused;
        else if (folded == hotshell::kMainModule) expected = Action::MainModule;
        else if (seen.count(folded)) expected = Action::Repeated;
        Check(listing.action == expected);
        const std::string why = hotshell::SkipReason(listing);
        Check(why.empty() == (expected == Action::Load || expected == Action::Refused));
        if (expected == Action::Load) {
            seen.insert(folded);
            extras.push_back(listing.name);
        } else if (expected != Action::Refused) {
            // It names what the boot has, and says which.
            Check(Folded(listing.names) == folded);
            Check(why.find(listing.names) != std::string::npos);
        }
    }
    Check(plan.extras == extras);
    return 0;
}
