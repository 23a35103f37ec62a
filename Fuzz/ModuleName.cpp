// The check of names from outside before they name a file. Module names ("table/<name>.bytes")
// against the rule written out once more: letters, digits, '.', '_' and '-' only, no "..", not
// empty. Picture name pieces: whatever passes holds no separator, no "..", no control byte, and
// every module name passes. A name either lets through stays one file name inside the folder.
#include <cstdint>
#include <string_view>

#include "MainScripts/Tools/ModuleName.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

bool Allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool ByTheRule(std::string_view name) {
    if (name.empty() || name.find("..") != std::string_view::npos) return false;
    for (char c : name)
        if (!Allowed(c)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const bool safe = hotshell::IsSafeModuleName(name);
    Check(safe == ByTheRule(name));
    if (safe) Check(name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos);

    if (hotshell::IsSafePictureNamePiece(name)) {
        Check(name.find_first_of("/\\") == std::string_view::npos && name.find("..") == std::string_view::npos);
        for (char c : name) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    } else {
        Check(!safe);
    }
    return 0;
}
