#pragma once
// Names that arrive from outside (the server configuration, game code) and later name a file in
// a known folder are checked before use by one rule: never empty of meaning as a path piece, no
// "..", no control character. The kinds of name differ only in what else they allow:
//
// - module names ("table/<name>.bytes"): letters, digits, '.', '_' and '-' only, not empty;
// - picture name pieces ("versionnum." + piece + ".png"): any UTF-8 text but '/' and '\',
//   so spaces and non-ASCII letters ("中文", "a b") are fine; empty is allowed.
#include <string_view>

#include "Engine/Core/Api.h"

namespace hotshell {

struct HOTSHELL_TOOLS_API NameRule {
    bool allowEmpty = false;
    // Beyond letters, digits, '.', '_' and '-': any other printable UTF-8 text except the path
    // separators '/' and '\'.
    bool allowText = false;
};

inline constexpr NameRule kModuleNameRule{.allowEmpty = false, .allowText = false};
inline constexpr NameRule kPictureNamePieceRule{.allowEmpty = true, .allowText = true};

HOTSHELL_TOOLS_API bool IsSafeName(std::string_view name, NameRule rule) noexcept;

inline bool IsSafeModuleName(std::string_view name) noexcept { return IsSafeName(name, kModuleNameRule); }
inline bool IsSafePictureNamePiece(std::string_view piece) noexcept {
    return IsSafeName(piece, kPictureNamePieceRule);
}

}  // namespace hotshell
