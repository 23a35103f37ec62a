#include "Engine/Core/RoutineScheduler.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "Engine/Core/Component.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"

namespace engine {
namespace {

// The routine the resume walk runs right now, if any.
RoutineState* sResuming = nullptr;
// While set, no queued routine has ended and nothing waits behind the walk's batch, so a routine
// that waits for the next frame again keeps its entry as it is, without a look at its state.
// Queueing a resume or ending a queued routine clears it.
bool sCalm = false;

std::int64_t CurrentFrame() noexcept { return Time::frameCount(); }

}  // namespace

// --- Waits ---------------------------------------------------------------------------------------

std::coroutine_handle<> RoutinePromiseBase::sNextFrame;

std::coroutine_handle<> RoutinePromiseBase::EndTopLevel(RoutineState* s, const std::exception_ptr* failure) noexcept {
    if (s) {
        s->MarkEnded(RoutineState::kFinished);
        if (failure) {
            try {
                std::rethrow_exception(*failure);
            } catch (const std::exception& e) {
                Log::Error(e.what());
            } catch (...) {
                Log::Error("routine ended with an unknown error");
            }
        }
    }
    return std::noop_coroutine();
}

void Wakeup::Fire() {
    if (mFired) return;
    mFired = true;
    if (mWaiter) {
        auto waiter = std::exchange(mWaiter, {});
        if (auto state = std::exchange(mState, {}).lock())
            RoutineScheduler::Get().ScheduleResume(state.get(), waiter, false);
    }
}

void Wakeup::await_suspend(WaitingRoutine waiter) {
    mState = waiter.state()->weak_from_this();
    mWaiter = waiter.frame();
}

Routine WaitSeconds(double seconds) {
    double end = Time::realtimeSinceStartup() + seconds;
    while (Time::realtimeSinceStartup() < end) co_await NextFrame{};
}

// --- Handles -------------------------------------------------------------------------------------

bool RoutineHandle::IsRunning() const noexcept {
    auto s = mState.lock();
    return s && s->Running();
}

void RoutineHandle::Stop() const {
    if (auto s = mState.lock()) s->Stop();
}

RoutineHandle StartDetachedRoutine(Routine routine) {
    return RoutineScheduler::Get().Start(std::move(routine), nullptr, nullptr);
}

// --- A routine's record --------------------------------------------------------------------------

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
    if (auto next = std::exchange(RoutinePromiseBase::sNextFrame, {}); next && Running())
        RoutineScheduler::Get().ScheduleResume(this, next, true);
    if (!Executing() && !Running()) Release();
}

bool RoutineState::Executing() const noexcept {
    return executing > 0 || sResuming == this;
}

void RoutineState::Stop() {
    if (!Running()) return;
    MarkEnded(kStopped);
    if (!Executing()) Release();
}

void RoutineState::MarkEnded(std::uint8_t how) {
    if (Running()) RoutineScheduler::Get().CountEnded(queued);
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
    Routine frame = std::move(root);  // destroying it runs the routine's destructors
    frame = Routine();
    if (!owned && detached) {
        detached = false;
        RoutineScheduler::Get().ForgetDetached(this);
    }
    // Queue entries may still name this state; it holds itself until they are dropped.
    if (queued > 0 || Executing()) mPin = std::move(self);
    else mPin.reset();
}

// --- The scheduler -------------------------------------------------------------------------------

RoutineScheduler& RoutineScheduler::Get() noexcept {
    static RoutineScheduler scheduler;
    return scheduler;
}

RoutineHandle RoutineScheduler::Start(Routine routine, Component* owner,
                                      std::vector<std::shared_ptr<RoutineState>>* owned) {
    if (!routine.Valid()) return {};
    // A new state from the block pool, beside the other routines' states.
    auto state = std::allocate_shared<RoutineState>(pool::Allocator<RoutineState>{});
    RoutineState* raw = state.get();
    raw->root = std::move(routine);
    RoutineHandle handle(state);
    if (owner) {
        raw->owner = owner;
        owned->push_back(std::move(state));  // the component owns it from here
    } else {
        raw->detached = true;
        mDetached.push_back(state);
    }
    raw->Start();
    return handle;
}

void RoutineScheduler::StopAll(const std::vector<std::shared_ptr<RoutineState>>& owned) {
    auto routines = owned;  // stopping edits the list
    for (auto& r : routines) r->Stop();
}

void RoutineScheduler::Orphan(std::vector<std::shared_ptr<RoutineState>>& owned) {
    auto routines = std::move(owned);
    owned.clear();
    for (auto& r : routines) {
        r->owner = nullptr;
        r->Stop();
        r->Orphan();  // one stopped while it runs stays valid until it next waits
    }
}

void RoutineScheduler::ScheduleResume(RoutineState* state, std::coroutine_handle<> at, bool nextFrame) {
    if (!state->Running()) return;
    ++state->queued;
    // Before this frame's routine phase, a next-frame wait must sit that phase out.
    auto& list = nextFrame ? (mRoutineFrame < CurrentFrame() ? mDeferred : mWaiting) : mLateRound ? mWoken : mWaiting;
    list.push_back(Waiting{state, at});
    sCalm = false;
}

void RoutineScheduler::CountEnded(int entries) noexcept {
    mEndedEntries += entries;
    if (entries > 0) sCalm = false;
}

void RoutineScheduler::ResumeDue() {
    mRoutineFrame = CurrentFrame();
    mResumeBatch.swap(mWaiting);
    // Next-frame waits made before this phase waited before any made during it.
    if (!mDeferred.empty()) {
        mWaiting.insert(mWaiting.end(), mDeferred.begin(), mDeferred.end());
        mDeferred.clear();
    }
    // The batch becomes the next frame's queue in place: an entry that stays queued is written back
    // at `out`, which trails the read position only once an entry has left. What others queue
    // meanwhile goes to mWaiting, after the batch's survivors; once anything sits there, the
    // survivors follow it, so the queue keeps the order of waiting.
    //
    // The common step is a routine that waits for the next frame again on the frame it was resumed
    // at: while the walk is calm and no entry has left, its entry is already in place and nothing
    // is written.
    Waiting* const first = mResumeBatch.data();
    Waiting* const end = first + mResumeBatch.size();
    Waiting* out = first;
    sCalm = mEndedEntries == 0 && mWaiting.empty();
    for (Waiting* it = first; it != end; ++it) {
        RoutineState* const s = it->state;
        if (!sCalm && !s->Running()) {
            Dequeue(s);  // may free the state
            sCalm = mEndedEntries == 0 && mWaiting.empty();
            continue;
        }
        sResuming = s;
        it->at.resume();
        sResuming = nullptr;
        const std::coroutine_handle<> next = std::exchange(RoutinePromiseBase::sNextFrame, {});
        // Still calm, so this routine has not ended and its entry stays where it is.
        if (next == it->at && out == it && sCalm) [[likely]] {
            ++out;
            continue;
        }
        if (!next || !s->Running()) AfterResume(s);
        else if (mWaiting.empty()) *out++ = Waiting{s, next};
        else mWaiting.push_back(Waiting{s, next});
        sCalm = mEndedEntries == 0 && mWaiting.empty();
    }
    sCalm = false;
    mResumeBatch.resize(static_cast<std::size_t>(out - first));
    if (!mWaiting.empty()) mResumeBatch.insert(mResumeBatch.end(), mWaiting.begin(), mWaiting.end());
    mWaiting.swap(mResumeBatch);
    mResumeBatch.clear();
}

void RoutineScheduler::ResumeWoken() {
    mLateRound = false;
    mWokenBatch.swap(mWoken);
    // Each routine runs to its next wait: one for the next frame joins the next routine phase,
    // one for a wakeup is queued by its Fire.
    for (const Waiting& w : mWokenBatch) {
        RoutineState* const s = w.state;
        if (!s->Running()) {
            Dequeue(s);  // may free the state
            continue;
        }
        sResuming = s;
        w.at.resume();
        sResuming = nullptr;
        const std::coroutine_handle<> next = std::exchange(RoutinePromiseBase::sNextFrame, {});
        if (!next || !s->Running()) AfterResume(s);
        else mWaiting.push_back(Waiting{s, next});
    }
    mWokenBatch.clear();
}

void RoutineScheduler::AfterResume(RoutineState* s) {
    if (!s->Executing() && !s->Running()) s->Release();
    Dequeue(s);  // last: may free the state of a routine that ended
}

void RoutineScheduler::Dequeue(RoutineState* s) {
    if (!s->Running()) --mEndedEntries;
    if (--s->queued == 0 && s->mPin) s->DropPin();
}

void RoutineScheduler::DropWaiting() {
    auto waiting = std::move(mWaiting);
    mWaiting.clear();
    waiting.insert(waiting.end(), mDeferred.begin(), mDeferred.end());
    mDeferred.clear();
    waiting.insert(waiting.end(), mWoken.begin(), mWoken.end());
    mWoken.clear();
    mLateRound = false;
    for (auto& w : waiting) Dequeue(w.state);
}

void RoutineScheduler::ForgetDetached(const RoutineState* state) {
    auto it = std::find_if(mDetached.begin(), mDetached.end(), [state](const auto& s) { return s.get() == state; });
    if (it != mDetached.end()) mDetached.erase(it);
}

void RoutineScheduler::StopDetached() {
    auto detached = mDetached;
    for (auto& s : detached) {
        s->Stop();
        s->Orphan();  // one stopped while it runs stays valid until it next waits
    }
    mDetached.clear();
}

void RoutineScheduler::ClearQueue() {
    DropWaiting();
    mRoutineFrame = 0;
}

void RoutineScheduler::Shutdown() {
    auto detached = std::move(mDetached);
    for (auto& s : detached) s->Stop();
    detached.clear();
    DropWaiting();
}

}  // namespace engine
