// A game module that says which code version it is; built once per version.
#include <string>

#include "Engine/Core/Application.h"
#include "Engine/Code/Export.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#ifdef MODULE_QUITS
#include "MainScripts/UI/UIFixSceneView.h"
#endif

class CHotFixManager {
public:
    static void OpenNewChapter() {
        engine::Log::Info(std::string("entered module ") + MODULE_CODE_VERSION);
#ifdef MODULE_QUITS
        // As a game does first: the boot screen shows the versions the server named.
        if (auto& view = UIFixSceneView::Instance; engine::Present(view)) view->SetVersionNumber();
        engine::Application::Quit(0);  // a host run ends as soon as the code is entered
#endif
    }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)
