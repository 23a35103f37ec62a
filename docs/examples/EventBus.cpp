// The event bus: a score counter that listens on the client channel and removes its callbacks
// before it goes away.
#include <any>
#include <cstdint>

#include "MainScripts/EventModule/CEventHandlerMgr.h"

class ScoreHud {
public:
    static constexpr std::int32_t kScored = 1001;  // the game's own message IDs

    ScoreHud() { mEvents.RegisterEvent(kScored, CBaseEvent::Callback::Bind<&ScoreHud::OnScored>(this)); }
    ~ScoreHud() { mEvents.UnregisterAllEvent(); }

    static void Score(int points) {
        CEventHandlerMgr sender{CEventHandlerMgr::DispatchType::ClientEvent};
        EventData data{std::any(points)};
        sender.ProcessEvent(kScored, &data);
    }

    int total = 0;

private:
    void OnScored(std::int32_t, EventData* data) {
        if (data && !data->empty()) total += std::any_cast<int>((*data)[0]);
    }

    CEventHandlerMgr mEvents{CEventHandlerMgr::DispatchType::ClientEvent};
};

int GuideEventBus() {
    ScoreHud hud;
    ScoreHud::Score(5);
    ScoreHud::Score(7);
    return hud.total;  // 12
}
