// A shared library without an export table: its initialiser runs at load (native code cannot
// avoid that) but nothing of it may be entered.
#include "Engine/Core/Log.h"

class CHotFixManager {
public:
    static void OpenNewChapter() { engine::Log::Info("no-exports module: OpenNewChapter"); }
};

namespace {
const bool initialised = (engine::Log::Info("no-exports module: initialised"), true);
}
