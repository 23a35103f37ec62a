#pragma once
// The storage and dispatch layer of the event bus: integer message IDs mapped to ordered lists of
// callbacks. A dispatch calls the callbacks of one ID, the most recently registered first.
//
//   CBaseEvent bus;
//   bus.RegisterMessage(42, CBaseEvent::Callback::Bind<&Hud::OnScore>(this));
//   EventData data{std::any(100)};
//   bus.ProcessEvent(42, &data);
//
// Callbacks may register and remove callbacks, also of the ID being dispatched, while they run.
// A dispatch calls, once each, the callbacks that were registered when it began and are still
// registered at their turn; callbacks added meanwhile run from the next dispatch on.
#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Delegate.h"

// The values of one message, shared by every callback of one dispatch; absent is nullptr.
using EventData = std::vector<std::any>;

class HOTSHELL_API CBaseEvent {
public:
    // A callback of the bus. Two callbacks are equal when they call the same operation on the same
    // target; a combined callback equals another with the same operations in the same order.
    class Callback {
    public:
        using Fn = engine::Delegate<void(int32_t eventID, EventData* data)>;

        Callback() = default;
        Callback(Fn fn) : mSingle(std::move(fn)) {}  // NOLINT: implicit, a delegate is a callback
        Callback(void (*fn)(int32_t, EventData*)) : mSingle(fn) {}  // NOLINT: same

        // A member function on a raw target: Callback::Bind<&Hud::OnScore>(this).
        template <auto Method, class T>
        static Callback Bind(T* target) {
            return Callback(Fn::template Bind<Method>(target));
        }
        // A member function on a shared target; once the target is gone the call does nothing.
        template <auto Method, class T>
        static Callback Bind(const std::shared_ptr<T>& target) {
            return Callback(Fn::template Bind<Method>(target));
        }
        // Any callable under an explicit target identity (equal by callable type and target).
        template <class F>
        static Callback FromCallable(const void* target, F&& fn) {
            return Callback(Fn::FromCallable(target, std::forward<F>(fn)));
        }

        // The operations of a, then those of b, as one callback.
        static Callback Combine(const Callback& a, const Callback& b);

        explicit operator bool() const noexcept { return static_cast<bool>(mSingle); }

        void operator()(int32_t eventID, EventData* data) const { mSingle(eventID, data); }

        friend HOTSHELL_API bool operator==(const Callback& a, const Callback& b) noexcept;

    private:
        template <class Out>
        void AppendTo(Out& out) const;

        // What a call runs: the one operation, or for a combined callback a loop over mList.
        Fn mSingle;
        std::shared_ptr<const std::vector<Fn>> mList;  // two or more operations, in call order
    };

    // The callbacks of one ID, in registration order; the same callback may appear twice.
    class CEventDelegate {
    public:
        explicit CEventDelegate(int32_t eventID) : mEventID(eventID) {}
        CEventDelegate(const CEventDelegate&) = delete;
        CEventDelegate& operator=(const CEventDelegate&) = delete;

        void AddCallback(Callback cb);
        // Removes the first callback equal to cb; nothing if there is none.
        void RemoveCallback(const Callback& cb);
        // Calls the callbacks with (EventID(), data), last registered first. A failure raised by
        // a callback is not caught: the earlier-registered callbacks are skipped and it goes on up.
        void ProcessEvent(EventData* data);

        int32_t EventID() const noexcept { return mEventID; }
        std::size_t Count() const noexcept { return mCallbackList.size() - mRemovedCount; }
        bool Dispatching() const noexcept { return mRunning > 0; }

    private:
        friend class CBaseEvent;

        struct Slot {
            bool removed = false;  // first, so that a dispatch reads one cache line per slot
            Callback cb;
        };

        void Dispatch(EventData* data);
        // Runs when the outermost dispatch of this entry ends, also by a failure.
        void Settle() noexcept;

        // While a dispatch runs, slots never move: a removal only marks its slot, and a growth
        // leaves the old storage alive (a running callback may live in it) until the end.
        std::vector<Slot> mCallbackList;
        std::vector<std::vector<Slot>> mRetired;
        int32_t mEventID;
        uint32_t mRunning = 0;
        std::size_t mRemovedCount = 0;
        bool mDetached = false;  // removed whole from its dispatcher during a dispatch
    };

    CBaseEvent() = default;
    ~CBaseEvent() = default;
    CBaseEvent(const CBaseEvent&) = delete;
    CBaseEvent& operator=(const CBaseEvent&) = delete;

    // Appends callback under eventID; registering it twice makes it run twice per dispatch.
    void RegisterMessage(int32_t eventID, Callback callback);
    // Removes the entry of eventID with all its callbacks.
    void UnregisterMessage(int32_t eventID);
    // Removes the first callback equal to callback under eventID; the entry stays, even if empty.
    void UnregisterMessage(int32_t eventID, const Callback& callback);
    // Dispatches data to the callbacks of eventID; nothing if the ID has no entry.
    void ProcessEvent(int32_t eventID, EventData* data);

    // The entry of eventID, or nullptr.
    const CEventDelegate* Find(int32_t eventID) const;

private:
    std::unordered_map<int32_t, std::unique_ptr<CEventDelegate>> mEventDelegatesDic;
};
