// The sample game module "vantrel". The shell enters it through CHotFixManager::OpenNewChapter
// once the module is current and verified; from then on the game owns the process. It shows the
// shell's services at work and asks the engine to quit after a few seconds.
#include <any>
#include <cstdint>
#include <string>

#include "Engine/Code/Export.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Routine.h"
#include "Engine/Core/Screen.h"
#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/RectTransform.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"
#include "MainScripts/EventModule/CEventHandlerMgr.h"
#include "MainScripts/EventModule/Constant/EMHotUpdateID.h"
#include "MainScripts/Network/Common/CircularBuffer.h"
#include "MainScripts/ProjectScript/CBetterList.h"
#include "MainScripts/Struct/Dot2.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "MainScripts/UI/Utility/SafeAreaPanel.h"
#include "MainScripts/Update/Updates.h"

#ifndef SAMPLE_CODE_VERSION
#define SAMPLE_CODE_VERSION "0.0.0"
#endif

using engine::Log;

class SampleGame {
public:
    void Start() {
        Log::Info(std::string("sample game ") + SAMPLE_CODE_VERSION + ": entered");
        if (auto& view = UIFixSceneView::Instance; engine::Present(view)) {
            view->SetVersionNumber();
            view->StartLoadVersionNumImg("cn");
            view->UpdateProgressPercent(1.0f, "进入游戏");
        }

        ArmSafeArea();

        // The event bus: one message through the client channel.
        mEvents.RegisterEvent(EMHotUpdateID::AppStart, CBaseEvent::Callback::Bind<&SampleGame::OnAppStart>(this));
        EventData data{std::any(std::string(SAMPLE_CODE_VERSION))};
        mEvents.ProcessEvent(EMHotUpdateID::AppStart, &data);

        // Pooled containers and points.
        CBetterList<Dot2> path;
        for (int i = 0; i < 4; ++i) path.Add(Dot2(i, i * i));
        CircularBuffer<std::uint8_t> bytes(8);
        for (std::uint8_t b : {1, 2, 3}) bytes.Put(b);
        const std::uint8_t first = bytes.Get();
        Log::Info("sample game: path of " + std::to_string(path.size) + " points, last (" +
                  std::to_string(path[path.size - 1].x) + ", " + std::to_string(path[path.size - 1].y) +
                  "), buffer gave " + std::to_string(first) + " and holds " + std::to_string(bytes.Size()) + " more");

        // Audio: music and an interface sound from the app's asset folder.
        auto audio = engine::GameObject::Create("AudioManager")->AddComponent<CAudioManager>();
        audio->SetBgmValue(0.6f);
        audio->SetEffectValue(0.8f);
        audio->PlayBGM("bgm_sample");
        audio->PlayUI("ui_click");

        // Updates during play: a newer code version published since the boot is fetched in the
        // background while the frames go on, and entered at the next start.
        mEvents.RegisterEvent(EMHotUpdateID::UpdateReady, CBaseEvent::Callback::Bind<&SampleGame::OnUpdateReady>(this));
        mEvents.RegisterEvent(EMHotUpdateID::UpdateFailed, CBaseEvent::Callback::Bind<&SampleGame::OnUpdateFailed>(this));
        engine::StartDetachedRoutine(LookForUpdate());

        engine::StartDetachedRoutine(QuitLater(3.0));
    }

private:
    // The game's own canvas with a top bar that keeps clear of a notch: the panel is armed with
    // the display's real size and notch height, and fitted at the next canvas pre-render.
    void ArmSafeArea() {
        mCanvas = engine::GameObject::Create<engine::RectTransform>("GameCanvas");
        mCanvas->AddComponent<engine::CanvasScaler>();
        std::static_pointer_cast<engine::RectTransform>(mCanvas->transform())->sizeDelta = {1920, 1080};
        auto bar = engine::GameObject::Create<engine::RectTransform>("TopBar", mCanvas);
        std::static_pointer_cast<engine::RectTransform>(bar->transform())->sizeDelta = {1920, 120};
        mTopBar = bar->AddComponent<SafeAreaPanel>();
        mTopBar->m_SafeAreaType = SafeAreaPanel::SafeAreaType::HorizontalFullScale;
        mTopBar->IsAlone = true;
        constexpr std::int32_t kNotch = 80;
        mTopBar->SetAnInfo(engine::Screen::width(), engine::Screen::height(), kNotch);
        engine::StartDetachedRoutine(ReportSafeArea());
    }

    engine::Routine ReportSafeArea() {
        co_await engine::NextFrame();
        co_await engine::NextFrame();
        if (!engine::Present(mTopBar) || !mTopBar->IsInited) {
            Log::Warning("sample game: the top bar was not fitted");
            co_return;
        }
        const auto& rect = *mTopBar->RT;
        Log::Info("sample game: top bar fitted to " + std::to_string(static_cast<int>(rect.sizeDelta.x)) + " x " +
                  std::to_string(static_cast<int>(rect.sizeDelta.y)) + " at (" +
                  std::to_string(static_cast<int>(rect.anchoredPosition.x)) + ", " +
                  std::to_string(static_cast<int>(rect.anchoredPosition.y)) + ")");
    }

    void OnAppStart(std::int32_t eventID, EventData* data) {
        const auto* version = data && !data->empty() ? std::any_cast<std::string>(&(*data)[0]) : nullptr;
        Log::Info("sample game: message " + std::to_string(eventID) + " for version " + (version ? *version : "?"));
    }

    engine::Routine LookForUpdate() {
        co_await engine::WaitSeconds(1.0);  // once the game has settled, not in its first frames
        const hotshell::Updates::CheckResult found = co_await hotshell::Updates::Check();
        if (!found.failure.empty()) co_return;  // logged by the service
        if (!found.available) {
            Log::Info("sample game: code version " + found.version + " is the newest");
            co_return;
        }
        if (!found.ready && hotshell::Updates::Download())
            Log::Info("sample game: downloading code version " + found.version + " while the game runs");
    }

    void OnUpdateReady(std::int32_t, EventData* data) {
        const auto* version = data && !data->empty() ? std::any_cast<std::string>(&(*data)[0]) : nullptr;
        Log::Info("sample game: code version " + (version ? *version : std::string("?")) +
                  " ready; it runs from the next start");
    }

    void OnUpdateFailed(std::int32_t, EventData* data) {
        const auto* why = data && data->size() > 1 ? std::any_cast<std::string>(&(*data)[1]) : nullptr;
        Log::Info("sample game: the update failed (" + (why ? *why : std::string("?")) + "); the next check tries again");
    }

    engine::Routine QuitLater(double seconds) {
        co_await engine::WaitSeconds(seconds);
        // A download under way finishes first (for a minute at most): the frames go on meanwhile.
        for (int i = 0; i < 600 && (hotshell::Updates::State() == hotshell::Updates::Phase::Downloading ||
                                    hotshell::Updates::State() == hotshell::Updates::Phase::Checking);
             ++i)
            co_await engine::WaitSeconds(0.1);
        Log::Info("sample game: goodbye");
        mEvents.UnregisterAllEvent();
        engine::Application::Quit(0);
    }

    std::shared_ptr<engine::GameObject> mCanvas;
    std::shared_ptr<SafeAreaPanel> mTopBar;
    CEventHandlerMgr mEvents{CEventHandlerMgr::DispatchType::ClientEvent};
};

class CHotFixManager {
public:
    static void OpenNewChapter() {
        static SampleGame game;
        game.Start();
    }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)
