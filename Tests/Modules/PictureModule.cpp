// A game module that shows the version-number picture "cn", as the sample game does, and asks the
// host to quit once the picture's load is over (shown or refused): host runs that end by
// themselves after the picture path.
#include "Engine/Code/Export.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Routine.h"
#include "MainScripts/UI/UIFixSceneView.h"

class CHotFixManager {
public:
    static void OpenNewChapter() {
        engine::Log::Info("entered module picture");
        auto& view = UIFixSceneView::Instance;
        if (!engine::Present(view)) {
            engine::Application::Quit(1);
            return;
        }
        view->StartLoadVersionNumImg("cn");
        engine::StartDetachedRoutine(QuitOnceLoaded());
    }

private:
    // The view runs no routine of its own but its picture loads.
    static engine::Routine QuitOnceLoaded() {
        while (engine::Present(UIFixSceneView::Instance) && UIFixSceneView::Instance->RunningRoutineCount() > 0)
            co_await engine::NextFrame();
        engine::Log::Info(engine::Present(UIFixSceneView::Instance->versionNumImage->texture()) ? "picture shown"
                                                                                              : "no picture shown");
        engine::Application::Quit(0);
    }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)
