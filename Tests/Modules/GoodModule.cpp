// A game module with the entry point the boot calls.
#include <stdexcept>

#include "Engine/Code/Export.h"
#include "Engine/Core/Log.h"

class CHotFixManager {
public:
    static void OpenNewChapter() { engine::Log::Info("good module: OpenNewChapter"); }
    static void Fail() { throw std::runtime_error("good module: Fail"); }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)
HOTSHELL_EXPORT_METHOD(CHotFixManager, Fail)
