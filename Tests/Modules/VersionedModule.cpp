// A game module that says which code version it is; built once per version.
#include <string>

#include "Engine/Code/Export.h"
#include "Engine/Core/Log.h"

class CHotFixManager {
public:
    static void OpenNewChapter() { engine::Log::Info(std::string("entered module ") + MODULE_CODE_VERSION); }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)
