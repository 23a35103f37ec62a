#include "MainScripts/Update/BuiltModule.h"

#include <utility>

namespace hotshell {

namespace {
std::optional<BuiltModule>& Slot() {
    static std::optional<BuiltModule> slot;
    return slot;
}
}  // namespace

void OfferBuiltModule(BuiltModule built) { Slot() = std::move(built); }

std::optional<BuiltModule> TakeBuiltModule(const std::string& path) {
    std::optional<BuiltModule> built = std::exchange(Slot(), std::nullopt);
    if (!built || built->path != path || engine::code::IdentityOf(path) != built->identity) return std::nullopt;
    return built;
}

void DropBuiltModule() { Slot().reset(); }

}  // namespace hotshell
