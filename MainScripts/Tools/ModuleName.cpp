#include "MainScripts/Tools/ModuleName.h"

namespace hotshell {

bool IsSafeModuleName(std::string_view name) noexcept {
    if (name.empty() || name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace hotshell
