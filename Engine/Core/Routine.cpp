/*
 * Runs coroutines as stepped routines: Start and Resume drive a frame to its next wait, and the
 * world queues it to go on later. A next-frame wait is picked up from sNextFrame once control
 * returns to Resume, while a Wakeup queues its waiter when fired. Ending only sets flags; Release
 * destroys the frame and is put off while the routine executes.
 */
#include "Engine/Core/Routine.h"

#include <algorithm>
#include <string>

#include "Engine/Core/Component.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"

namespace engine {

std::coroutine_handle<> Routine::FinalAwaiter::await_suspend(Handle h) noexcept {
    auto& p = h.promise();
    // A nested routine hands control straight to its parent; its error stays in the promise and
    // the shared state is not marked ended.
    if (p.continuation) return p.continuation;
    if (RoutineState* s = p.state) {
        s->MarkEnded(RoutineState::kFinished);
        if (p.error) {
            try {
                std::rethrow_exception(p.error);
            } catch (const std::exception& e) {
                Log::Error(e.what());
            } catch (...) {
                Log::Error("routine ended with an unknown error");
            }
        }
    }
    return std::noop_coroutine();
}

std::coroutine_handle<> RoutineState::sNextFrame;
ResumeChain RoutineState::sChain;

void RoutineState::Start() {
    if (!root.mHandle) {
        MarkEnded(kFinished);
        Release();
        return;
    }
    root.mHandle.promise().state = this;
    Resume(root.mHandle);
}

void RoutineState::Resume(std::coroutine_handle<> at) {
    // Callers keep the state valid: a starter holds it, a queue entry counts in `queued`.
    if (!Running()) return;
    ++executing;
    at.resume();
    --executing;
    // The slot is emptied even when the routine was stopped during this run; its wait is then
    // dropped.
    if (auto next = std::exchange(sNextFrame, {}); next && Running()) World::Get().ScheduleResume(this, next, true);
    if (!Executing() && !Running()) Release();
}

bool RoutineState::Executing() const noexcept {
    return executing > 0 || sChain.resuming == this || (sChain.cursor && sChain.cursor->state == this);
}

void RoutineState::Stop() {
    if (!Running()) return;
    MarkEnded(kStopped);
    if (!Executing()) Release();
}

void RoutineState::MarkEnded(std::uint8_t how) {
    // Counted only on the first ending: a routine that stops itself (ended 2) and then finishes
    // (ended 3) reports its queue entries once.
    if (Running()) World::Get().CountEnded(queued);
    ended |= how;
}

void RoutineState::Orphan() {
    owner = nullptr;
    if ((queued > 0 || Executing()) && !mPin) mPin = shared_from_this();
}

void RoutineState::DropPin() {
    if (queued > 0 || Executing()) return;
    auto last = std::move(mPin);  // may free this state when `last` goes
}

void RoutineState::Release() {
    // The state must outlive its frame's teardown: it takes over its owner's reference, or makes
    // one when nobody owns it.
    std::shared_ptr<RoutineState> self;
    const bool owned = owner != nullptr;
    if (owned) self = std::exchange(owner, nullptr)->ForgetRoutine(this);
    if (!self) self = shared_from_this();
    // Root is emptied first, so destructors that reach this state find no frame to destroy again.
    Routine frame = std::move(root);  // destroying it runs the routine's destructors
    frame = Routine();
    if (!owned && detached) {
        detached = false;
        World::Get().ForgetDetached(this);
    }
    // Queue entries may still name this state; it holds itself until they are dropped.
    if (queued > 0 || Executing()) mPin = std::move(self);
    else mPin.reset();
}

void Wakeup::Fire() {
    if (mFired) return;
    mFired = true;
    if (mWaiter) {
        auto waiter = std::exchange(mWaiter, {});
        if (auto state = std::exchange(mState, {}).lock()) World::Get().ScheduleResume(state.get(), waiter, false);
    }
}

void Wakeup::await_suspend(Routine::Handle h) {
    mState = h.promise().state->weak_from_this();
    mWaiter = h;
}

Routine WaitSeconds(double seconds) {
    // The body starts suspended, so the clock is read when the routine first runs; with 0 seconds
    // it ends without waiting.
    double end = Time::realtimeSinceStartup() + seconds;
    while (Time::realtimeSinceStartup() < end) co_await NextFrame{};
}

RoutineHandle StartDetachedRoutine(Routine routine) {
    if (!routine.Valid()) return {};
    auto state = RoutineState::Make();
    state->root = std::move(routine);
    state->detached = true;
    // Registered before Start, because a routine that ends without waiting is already forgotten in
    // Release.
    World::Get().KeepDetached(state);
    RoutineHandle handle(state);
    state->Start();
    return handle;
}

}  // namespace engine
