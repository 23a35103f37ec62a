#pragma once
// The export table of a game code module. A game author writes a class with public static
// parameterless methods and one line per method that may be entered:
//
//     class CHotFixManager { public: static void OpenNewChapter(); };
//     HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)
//
// Each line registers its entry while the module's static initialisers run, which happens inside
// the runtime's load call; the runtime files the entries under the module being loaded. Entries
// registered outside a load (an export line linked into the shell itself) belong to no module
// and are ignored. A method exported twice keeps its first entry.
#include "Engine/Core/Api.h"

namespace engine::code::detail {
// Defined in the engine library.
HOTSHELL_API void RegisterExport(const char* type, const char* method, void (*fn)()) noexcept;

struct HOTSHELL_API ExportAdder {
    ExportAdder(const char* type, const char* method, void (*fn)()) noexcept { RegisterExport(type, method, fn); }
};
}  // namespace engine::code::detail

#define HOTSHELL_EXPORT_CAT2(a, b) a##b
#define HOTSHELL_EXPORT_CAT(a, b) HOTSHELL_EXPORT_CAT2(a, b)
#define HOTSHELL_EXPORT_METHOD(Type, Method)                                                   \
    static const ::engine::code::detail::ExportAdder HOTSHELL_EXPORT_CAT(hotshellExport_, __COUNTER__){ \
        #Type, #Method, &Type::Method};
