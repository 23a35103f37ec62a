// A game module that needs a symbol no library in the process defines: it must fail at load,
// before any of its initialisers run.
#include "Engine/Code/Export.h"
#include "Engine/Core/Log.h"

extern "C" void hotshell_test_symbol_nobody_defines();

class CHotFixManager {
public:
    static void OpenNewChapter() { hotshell_test_symbol_nobody_defines(); }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)

namespace {
const bool initialised = (engine::Log::Info("unresolved module: initialised"), true);
}
