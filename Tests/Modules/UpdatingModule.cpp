// A game module that looks for an update during play, as a game would: once entered it waits
// for the test to say "/published" (so the version the test publishes comes after entry), checks,
// downloads in the background while frames run, and quits when the download is ready or failed.
// "/published" answering "die" ends the process half-way through the download, without any
// shutdown, as a kill would; "restart" asks the host to start again once the update is ready.
#include <any>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Engine/Code/Export.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Routine.h"
#include "Engine/Core/Time.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/EventModule/CEventHandlerMgr.h"
#include "MainScripts/EventModule/Constant/EMHotUpdateID.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/Updates.h"

using engine::Log;
using hotshell::Updates;

namespace {

class Game {
public:
    void Start() {
        Log::Info(std::string("entered module ") + MODULE_CODE_VERSION);
        mEvents.RegisterEvent(EMHotUpdateID::UpdateProgress, CBaseEvent::Callback::Bind<&Game::OnProgress>(this));
        mEvents.RegisterEvent(EMHotUpdateID::UpdateReady, CBaseEvent::Callback::Bind<&Game::OnReady>(this));
        mEvents.RegisterEvent(EMHotUpdateID::UpdateFailed, CBaseEvent::Callback::Bind<&Game::OnFailed>(this));
        engine::StartDetachedRoutine(LookForUpdate());
        engine::StartDetachedRoutine(CountFrames());
    }

private:
    engine::Routine LookForUpdate() {
        std::string url = CAppInfo::Instance().ServerConfigURL().value_or("");
        url = url.substr(0, url.rfind('/') + 1) + "published";
        for (int tries = 0;; ++tries) {
            auto req = engine::WebRequest::Get(url);
            co_await *req;
            if (req->result() == engine::WebRequestResult::Success) {
                mDie = req->text() == "die";
                mRestart = req->text() == "restart";
                break;
            }
            if (tries > 200) {
                Log::Info("update test: nothing published");
                Quit();
                co_return;
            }
            co_await engine::WaitSeconds(0.05);
        }
        const Updates::CheckResult found = co_await Updates::Check();
        Log::Info("update check: " + (found.available ? "available " + found.version : std::string("nothing")) +
                  (found.patch ? " by patch" : "") + (found.ready ? " ready" : ""));
        if (!found.available || found.ready || !Updates::Download()) Quit();
    }

    engine::Routine CountFrames() {
        for (;;) {
            co_await engine::NextFrame{};
            ++mFrames;
        }
    }

    void OnProgress(std::int32_t, EventData* data) {
        const auto held = std::any_cast<std::uint64_t>((*data)[0]);
        const auto total = std::any_cast<std::uint64_t>((*data)[1]);
        if (mDie && total > 0 && held * 2 >= total) {
            Log::Info("update test: ending the process half-way");
            std::_Exit(0);
        }
    }
    void OnReady(std::int32_t, EventData* data) {
        Log::Info("update ready " + std::any_cast<std::string>((*data)[0]) + " while " +
                  (mFrames > 0 ? "frames ran" : "no frame ran"));
        if (mRestart) {
            mEvents.UnregisterAllEvent();
            if (!Updates::RequestRestart()) Log::Info("update test: no restart");
            return;
        }
        Quit();
    }
    void OnFailed(std::int32_t, EventData* data) {
        Log::Info("update failed: " + std::any_cast<std::string>((*data)[1]));
        Quit();
    }
    void Quit() {
        mEvents.UnregisterAllEvent();
        engine::Application::Quit(0);
    }

    CEventHandlerMgr mEvents{CEventHandlerMgr::DispatchType::ClientEvent};
    bool mDie = false;
    bool mRestart = false;
    long mFrames = 0;
};

}  // namespace

class CHotFixManager {
public:
    static void OpenNewChapter() {
        static Game game;
        game.Start();
    }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)
