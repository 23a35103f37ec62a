// The entry point of a game module: the boot enters CHotFixManager.OpenNewChapter once the module
// is loaded.
#include "Engine/Code/Export.h"
#include "Engine/Core/Log.h"

class CHotFixManager {
public:
    static void OpenNewChapter() { engine::Log::Info("out-of-tree module: OpenNewChapter"); }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)
