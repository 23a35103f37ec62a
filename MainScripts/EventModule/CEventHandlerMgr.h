#pragma once
// The front of the event bus for one owner of callbacks. The bus has two process-wide channels;
// every manager of a channel shares its dispatcher, and each manager records what its owner
// registered so that the owner can take back exactly its own callbacks:
//
//   CEventHandlerMgr events(CEventHandlerMgr::DispatchType::ClientEvent);
//   events.RegisterEvent(EMHotUpdateID::AppStart, CBaseEvent::Callback::Bind<&Hud::OnStart>(this));
//   events.ProcessEvent(EMHotUpdateID::AppStart, nullptr);
//   events.UnregisterAllEvent();  // before the owner goes away
//
// Message ID 0 is never valid; the operations refuse it with a line in the engine log.
#include <cstdint>
#include <vector>

#include "Engine/Core/Api.h"
#include "MainScripts/EventModule/CBaseEvent.h"

namespace hotshell {
struct ProcessState;
}

class HOTSHELL_API CEventHandlerMgr {
public:
    enum class DispatchType : int32_t {
        ServerEvent = 0,
        ClientEvent = 1,
    };

    // One registration of this owner.
    struct MessageCallbackPair {
        int32_t ID = 0;
        CBaseEvent::Callback Callback;
    };

    explicit CEventHandlerMgr(DispatchType dt);
    // One record per owner: a copy would let two managers take back the same registrations.
    CEventHandlerMgr(const CEventHandlerMgr&) = delete;
    CEventHandlerMgr& operator=(const CEventHandlerMgr&) = delete;
    // Moving hands the record over and leaves the source empty, on the same channel.
    CEventHandlerMgr(CEventHandlerMgr&& other) noexcept;
    // The registrations this manager held are taken back first; nothing else could reach them.
    CEventHandlerMgr& operator=(CEventHandlerMgr&& other) noexcept;

    // Registers callback under eventID, once per owner.
    void RegisterEvent(int32_t eventID, const CBaseEvent::Callback& callback);
    // Removes this owner's registration, and in any case the first equal callback on the channel.
    void UnregisterEvent(int32_t eventID, const CBaseEvent::Callback& callback);
    // Removes all of this owner's callbacks under eventID.
    void UnregisterEvent(int32_t eventID);
    // Removes every owner's callbacks under eventID on the channel, if this owner had any.
    void UnregisterAllSameIDEvent(int32_t eventID);
    // Removes all of this owner's registrations.
    void UnregisterAllEvent();
    // Dispatches objData to every callback under eventID on the channel.
    void ProcessEvent(int32_t eventID, EventData* objData);

    const std::vector<MessageCallbackPair>& Pairs() const noexcept { return mCBPairList; }

private:
    // Empties both channels, as at process start (hotshell::ResetProcessState).
    static void ResetChannels();
    friend struct hotshell::ProcessState;

    struct Channels {
        CBaseEvent mServerDispatcher;
        CBaseEvent mClientDispatcher;
    };
    // Both channels, made together on first use and kept for the life of the process.
    static Channels& AllChannels();

    std::vector<MessageCallbackPair> mCBPairList;
    CBaseEvent* mEventDispatcher = nullptr;  // none for an unknown DispatchType
};
