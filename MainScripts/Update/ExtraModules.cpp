#include "MainScripts/Update/ExtraModules.h"

#include <algorithm>

#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Tools/ModuleName.h"

namespace hotshell {

namespace {

bool SameModule(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

}  // namespace

ExtraModulePlan PlanExtraModules(const std::vector<std::string>& loaded, const std::vector<engine::json::Value>& dllList) {
    ExtraModulePlan plan;
    plan.listings.reserve(dllList.size());
    auto find = [](const std::vector<std::string>& in, const std::string& name) {
        return std::find_if(in.begin(), in.end(), [&](const std::string& m) { return SameModule(m, name); });
    };
    for (const auto& entry : dllList) {
        ExtraModuleListing listing;
        listing.name = engine::json::ToText(entry);
        if (!IsSafeModuleName(listing.name)) {
            listing.action = ExtraModuleListing::Action::Refused;
        } else if (SameModule(listing.name, kMainModule)) {
            listing.action = ExtraModuleListing::Action::MainModule;
            listing.names = kMainModule;
        } else if (auto it = find(loaded, listing.name); it != loaded.end()) {
            listing.action = ExtraModuleListing::Action::Repeated;
            listing.names = *it;
            listing.builtIn = true;
        } else if (auto again = find(plan.extras, listing.name); again != plan.extras.end()) {
            listing.action = ExtraModuleListing::Action::Repeated;
            listing.names = *again;
        } else {
            plan.extras.push_back(listing.name);
        }
        plan.listings.push_back(std::move(listing));
    }
    return plan;
}

std::string SkipReason(const ExtraModuleListing& listing) {
    using Action = ExtraModuleListing::Action;
    if (listing.action != Action::MainModule && listing.action != Action::Repeated) return {};
    const std::string caseAside = listing.names == listing.name ? "" : " (letter case aside)";
    if (listing.action == Action::MainModule)
        return "it names the main module " + listing.names + caseAside + ", which is never loaded as an extra";
    return (listing.builtIn ? "it names the built-in module " : "it repeats ") + listing.names + caseAside +
           ", which is loaded once";
}

}  // namespace hotshell
