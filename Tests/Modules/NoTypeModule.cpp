// A game module whose only exported type is not the entry type.
#include "Engine/Code/Export.h"
#include "Engine/Core/Log.h"

class CGameStart {
public:
    static void OpenNewChapter() { engine::Log::Info("no-type module: OpenNewChapter"); }
};

HOTSHELL_EXPORT_METHOD(CGameStart, OpenNewChapter)
