#include "MainScripts/EventModule/CBaseEvent.h"

#include <algorithm>

// ---- Callback ----

template <class Out>
void CBaseEvent::Callback::AppendTo(Out& out) const {
    if (mList) {
        out.insert(out.end(), mList->begin(), mList->end());
    } else if (mSingle) {
        out.push_back(mSingle);
    }
}

CBaseEvent::Callback CBaseEvent::Callback::Combine(const Callback& a, const Callback& b) {
    if (!b) return a;
    if (!a) return b;
    auto list = std::make_shared<std::vector<Fn>>();
    a.AppendTo(*list);
    b.AppendTo(*list);
    Callback combined;
    const std::vector<Fn>* ops = list.get();  // kept alive by mList in every copy
    combined.mSingle = Fn::FromCallable(ops, [ops](int32_t eventID, EventData* data) {
        for (const Fn& fn : *ops) fn(eventID, data);
    });
    combined.mList = std::move(list);
    return combined;
}

bool operator==(const CBaseEvent::Callback& a, const CBaseEvent::Callback& b) noexcept {
    // A combined callback always holds two or more operations, so it never equals a single one.
    if (a.mList && b.mList) return a.mList == b.mList || *a.mList == *b.mList;
    if (a.mList || b.mList) return false;
    return a.mSingle == b.mSingle;
}

// ---- CEventDelegate ----

void CBaseEvent::CEventDelegate::AddCallback(Callback cb) {
    if (mRunning > 0 && mCallbackList.size() == mCallbackList.capacity()) {
        // Growing would move the callback that is running now; copy instead and keep the old
        // storage until the dispatch ends.
        std::vector<Slot> grown;
        grown.reserve(std::max<std::size_t>(4, 2 * mCallbackList.capacity()));
        grown.insert(grown.end(), mCallbackList.begin(), mCallbackList.end());
        mRetired.push_back(std::move(mCallbackList));
        mCallbackList = std::move(grown);
    }
    mCallbackList.push_back(Slot{false, std::move(cb)});
}

void CBaseEvent::CEventDelegate::RemoveCallback(const Callback& cb) {
    for (std::size_t i = 0; i < mCallbackList.size(); ++i) {
        Slot& slot = mCallbackList[i];
        if (slot.removed || !(slot.cb == cb)) continue;
        if (mRunning > 0) {
            slot.removed = true;  // the slot may be running; it goes when the dispatch ends
            ++mRemovedCount;
        } else {
            mCallbackList.erase(mCallbackList.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
    }
}

void CBaseEvent::CEventDelegate::ProcessEvent(EventData* data) { Dispatch(data); }

inline void CBaseEvent::CEventDelegate::Dispatch(EventData* data) {
    const std::size_t n = mCallbackList.size();
    if (n == 0) return;

    struct Running {
        CEventDelegate& entry;
        explicit Running(CEventDelegate& e) : entry(e) { ++entry.mRunning; }
        ~Running() {
            if (--entry.mRunning == 0 && (entry.mRemovedCount > 0 || !entry.mRetired.empty())) entry.Settle();
        }
    } running(*this);

    // Slots keep their positions during the dispatch, so each of the first n is visited once;
    // the list is read afresh at every step because callbacks may change it.
    for (std::size_t p = n; p-- > 0;) {
        const Slot& slot = mCallbackList[p];
        if (!slot.removed) slot.cb(mEventID, data);
    }
}

void CBaseEvent::CEventDelegate::Settle() noexcept {
    if (mRemovedCount > 0) {
        std::erase_if(mCallbackList, [](const Slot& s) { return s.removed; });
        mRemovedCount = 0;
    }
    mRetired.clear();
}

// ---- CBaseEvent ----

void CBaseEvent::RegisterMessage(int32_t eventID, Callback callback) {
    auto& entry = mEventDelegatesDic[eventID];
    if (!entry) entry = std::make_unique<CEventDelegate>(eventID);
    entry->AddCallback(std::move(callback));
}

void CBaseEvent::UnregisterMessage(int32_t eventID) {
    auto it = mEventDelegatesDic.find(eventID);
    if (it == mEventDelegatesDic.end()) return;
    if (it->second->Dispatching()) {
        // The running dispatch goes on over this entry's list and frees it when it ends.
        it->second->mDetached = true;
        it->second.release();
    }
    mEventDelegatesDic.erase(it);
}

void CBaseEvent::UnregisterMessage(int32_t eventID, const Callback& callback) {
    auto it = mEventDelegatesDic.find(eventID);
    if (it != mEventDelegatesDic.end()) it->second->RemoveCallback(callback);
}

void CBaseEvent::ProcessEvent(int32_t eventID, EventData* data) {
    auto it = mEventDelegatesDic.find(eventID);
    if (it == mEventDelegatesDic.end()) return;

    // Frees the entry if a callback removed it whole and this was its outermost dispatch.
    struct Hold {
        CEventDelegate* entry;
        ~Hold() {
            if (entry->mDetached && !entry->Dispatching()) delete entry;
        }
    } hold{it->second.get()};
    hold.entry->Dispatch(data);
}

const CBaseEvent::CEventDelegate* CBaseEvent::Find(int32_t eventID) const {
    auto it = mEventDelegatesDic.find(eventID);
    return it == mEventDelegatesDic.end() ? nullptr : it->second.get();
}
