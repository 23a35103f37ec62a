/*
 * Keeps one owner's list of ID and callback pairs in step with a channel shared by other managers.
 * Registering appends to both; the removals that take only an ID, or nothing, use the list to
 * decide what leaves the channel. Dispatching skips the list and goes straight to the channel, so
 * other owners' callbacks run too.
 */
#include "MainScripts/EventModule/CEventHandlerMgr.h"

#include <algorithm>
#include <new>
#include <utility>

#include "Engine/Core/Log.h"

CEventHandlerMgr::Channels& CEventHandlerMgr::AllChannels() {
    // Never destroyed, so owners that let go of their callbacks late in shutdown still find it.
    static Channels* channels = new Channels();
    return *channels;
}

// Only the channels are emptied: pairs in the managers' lists stay, and RegisterEvent skips such a
// pair until it is unregistered.
void CEventHandlerMgr::ResetChannels() {
    // Managers name the channels by address, so the channels are made afresh where they stand.
    Channels& channels = AllChannels();
    channels.~Channels();
    new (&channels) Channels();
}

CEventHandlerMgr::CEventHandlerMgr(DispatchType dt) {
    switch (dt) {
        case DispatchType::ServerEvent: mEventDispatcher = &AllChannels().mServerDispatcher; break;
        case DispatchType::ClientEvent: mEventDispatcher = &AllChannels().mClientDispatcher; break;
        default: engine::Log::Error("没有对应的消息类型！！！"); break;
    }
}

CEventHandlerMgr::CEventHandlerMgr(CEventHandlerMgr&& other) noexcept
    : mCBPairList(std::exchange(other.mCBPairList, {})), mEventDispatcher(other.mEventDispatcher) {}

CEventHandlerMgr& CEventHandlerMgr::operator=(CEventHandlerMgr&& other) noexcept {
    // Moving a manager onto itself would otherwise unregister everything it holds.
    if (this == &other) return *this;
    // Must come before the dispatcher is replaced, because the old registrations sit on the old
    // channel.
    UnregisterAllEvent();
    mCBPairList = std::exchange(other.mCBPairList, {});
    mEventDispatcher = other.mEventDispatcher;
    return *this;
}

void CEventHandlerMgr::RegisterEvent(int32_t eventID, const CBaseEvent::Callback& callback) {
    if (eventID == 0) {
        engine::Log::Error("不可以注册ID为0的消息!!!");
        return;
    }
    // The search covers this owner's list only. If two managers register the same callback under
    // ID 5, the channel holds it twice and one dispatch runs it twice.
    for (const auto& pair : mCBPairList) {
        if (pair.ID == eventID && pair.Callback == callback) return;
    }
    mCBPairList.push_back(MessageCallbackPair{eventID, callback});
    // A manager without a channel keeps its record but reaches nothing.
    if (mEventDispatcher) mEventDispatcher->RegisterMessage(eventID, callback);
}

void CEventHandlerMgr::UnregisterEvent(int32_t eventID, const CBaseEvent::Callback& callback) {
    if (eventID == 0) {
        engine::Log::Error("没有ID为0的消息需要移除");
        return;
    }
    auto it = std::find_if(mCBPairList.begin(), mCBPairList.end(), [&](const MessageCallbackPair& p) {
        return p.ID == eventID && p.Callback == callback;
    });
    if (it != mCBPairList.end()) mCBPairList.erase(it);
    // Found or not: the channel drops its first equal callback, whoever registered it.
    if (mEventDispatcher) mEventDispatcher->UnregisterMessage(eventID, callback);
}

void CEventHandlerMgr::UnregisterEvent(int32_t eventID) {
    if (eventID == 0) {
        engine::Log::Error("不存在消息ID为0的消息，不需要注销！！！");
        return;
    }
    if (mEventDispatcher) {
        // Each pair takes one equal callback off the channel, so the pairs may be erased only
        // after this loop.
        for (const auto& pair : mCBPairList) {
            if (pair.ID == eventID) mEventDispatcher->UnregisterMessage(eventID, pair.Callback);
        }
    }
    std::erase_if(mCBPairList, [&](const MessageCallbackPair& p) { return p.ID == eventID; });
}

void CEventHandlerMgr::UnregisterAllSameIDEvent(int32_t eventID) {
    if (eventID == 0) return;
    // The count decides: with 0 pairs here the channel is left alone, with 1 or more the whole
    // entry goes. Other managers' lists still keep their pairs for it.
    const auto removed =
        std::erase_if(mCBPairList, [&](const MessageCallbackPair& p) { return p.ID == eventID; });
    if (removed > 0 && mEventDispatcher) mEventDispatcher->UnregisterMessage(eventID);
}

void CEventHandlerMgr::UnregisterAllEvent() {
    if (mEventDispatcher) {
        for (const auto& pair : mCBPairList) mEventDispatcher->UnregisterMessage(pair.ID, pair.Callback);
    }
    mCBPairList.clear();
}

void CEventHandlerMgr::ProcessEvent(int32_t eventID, EventData* objData) {
    if (eventID == 0) {
        engine::Log::Error("消息ID不能为0！！！");
        return;
    }
    if (mEventDispatcher) mEventDispatcher->ProcessEvent(eventID, objData);
}
