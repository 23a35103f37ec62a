// A game module with the entry type but not the entry method.
#include "Engine/Code/Export.h"
#include "Engine/Core/Log.h"

class CHotFixManager {
public:
    static void OpenOldChapter() { engine::Log::Info("no-method module: OpenOldChapter"); }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenOldChapter)
