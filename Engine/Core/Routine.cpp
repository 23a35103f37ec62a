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
    if (p.continuation) return p.continuation;
    if (RoutineState* s = p.state) {
        s->finished = true;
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

void RoutineState::Start() {
    if (!root.mHandle) {
        finished = true;
        Release();
        return;
    }
    root.mHandle.promise().state = this;
    Resume(root.mHandle);
}

void RoutineState::Resume(std::coroutine_handle<> at) {
    if (!Running()) return;
    auto self = shared_from_this();  // the routine may drop its last owner while it runs
    ++executing;
    at.resume();
    --executing;
    if (executing == 0 && !Running()) Release();
}

void RoutineState::Stop() {
    if (!Running()) return;
    stopped = true;
    if (executing == 0) Release();
}

void RoutineState::Release() {
    auto self = shared_from_this();
    Routine frame = std::move(root);  // destroying it runs the routine's destructors
    frame = Routine();
    if (owner) {
        Component* c = std::exchange(owner, nullptr);
        c->ForgetRoutine(this);
    } else {
        World::Get().ForgetDetached(this);
    }
}

void NextFrame::await_suspend(Routine::Handle h) const {
    World::Get().ScheduleResume(h.promise().state->weak_from_this(), h, true);
}

void Wakeup::Fire() {
    if (mFired) return;
    mFired = true;
    if (mWaiter) {
        World::Get().ScheduleResume(std::move(mState), std::exchange(mWaiter, {}), false);
    }
}

void Wakeup::await_suspend(Routine::Handle h) {
    mState = h.promise().state->weak_from_this();
    mWaiter = h;
}

Routine WaitSeconds(double seconds) {
    double end = Time::realtimeSinceStartup() + seconds;
    while (Time::realtimeSinceStartup() < end) co_await NextFrame{};
}

RoutineHandle StartDetachedRoutine(Routine routine) {
    if (!routine.Valid()) return {};
    auto state = std::make_shared<RoutineState>();
    state->root = std::move(routine);
    World::Get().KeepDetached(state);
    RoutineHandle handle(state);
    state->Start();
    return handle;
}

}  // namespace engine
