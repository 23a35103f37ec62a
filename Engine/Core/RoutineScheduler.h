#pragma once
// The routine scheduler: the bookkeeping of every started routine and the resume queue that the
// frame loop's routine phase walks. Internal to the engine and not installed with the SDK: game
// code sees routines only through Routine.h, and components and the world call in here.
//
// A top-level routine's record (RoutineState) is owned by its component, or by the scheduler for a
// detached routine, and named by raw pointer in the resume queue, which keeps the per-frame path
// free of reference counting. A record whose owner lets go while it runs or while the queue still
// names it holds itself until both are over.
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Routine.h"

namespace engine {

class Component;

struct HOTSHELL_TOOLS_API RoutineState : std::enable_shared_from_this<RoutineState> {
    // Runs the routine to its first wait.
    void Start();
    // Runs the routine from its current wait; tidies up when it finished or was stopped.
    void Resume(std::coroutine_handle<> at);
    // Ends the routine; if it is running right now, it ends when it next waits.
    void Stop();
    bool Running() const noexcept { return ended == 0; }
    bool Executing() const noexcept;
    void MarkEnded(std::uint8_t how);
    // The owner drops its reference now; the state stays valid while it runs or is queued.
    void Orphan();

    Routine root;
    Component* owner = nullptr;  // cleared when the owner lets go
    // One byte for both ways of ending, so that "still running" is a single test. Set only through
    // MarkEnded, which tells the scheduler how many of its queue entries now name an ended routine.
    static constexpr std::uint8_t kFinished = 1, kStopped = 2;
    std::uint8_t ended = 0;
    bool detached = false;  // kept by the scheduler rather than a component
    // > 0 while one of its frames runs from Start or Resume; the resume walk names the routine it
    // runs on its own instead, which costs it no write to the state.
    int executing = 0;
    int queued = 0;  // entries of the resume queue that name this state

private:
    friend class RoutineScheduler;
    void Release();
    void DropPin();
    std::shared_ptr<RoutineState> mPin;  // set only while an orphaned state must stay valid
};

class HOTSHELL_TOOLS_API RoutineScheduler {
public:
    static RoutineScheduler& Get() noexcept;

    // Starts `routine` owned by `owner` (a component's list of routines), or detached when
    // `owner` is null; runs it to its first wait.
    RoutineHandle Start(Routine routine, Component* owner, std::vector<std::shared_ptr<RoutineState>>* owned);
    // A component lets go of its routines: they stop, and those running right now end when they
    // next wait.
    static void StopAll(const std::vector<std::shared_ptr<RoutineState>>& owned);
    static void Orphan(std::vector<std::shared_ptr<RoutineState>>& owned);

    // The frame's routine phase: resumes every routine whose wait is over, in the order they waited.
    void ResumeDue();
    // The frame's late rounds (World::RunFrame): while one is open, a wakeup fired resumes in the
    // next ResumeWoken of this frame instead of the next frame's routine phase.
    void BeginLateRound() noexcept { mLateRound = true; }
    // Resumes the routines woken since the round began, in the order they were woken, and closes it.
    void ResumeWoken();
    // Queues `at` to resume in this frame's routine phase, or the next one when this frame's has
    // run already (nextFrame: in a later frame than this one). An ended routine resumes no more.
    void ScheduleResume(RoutineState* state, std::coroutine_handle<> at, bool nextFrame);
    // A routine ended while `entries` queue entries named it.
    void CountEnded(int entries) noexcept;
    std::size_t PendingCount() const noexcept { return mWaiting.size() + mDeferred.size() + mWoken.size(); }

    // For a fresh process in tests: the world stops detached routines before it clears the scene
    // and empties the queue after.
    void StopDetached();
    void ClearQueue();
    // At process exit, after the scene is gone.
    void Shutdown();

    // One entry of the resume queue: the routine and the frame to resume it at.
    struct Waiting {
        RoutineState* state;  // valid while it counts this entry in `queued`
        std::coroutine_handle<> at;
    };

private:
    friend struct RoutineState;
    RoutineScheduler() = default;
    [[gnu::noinline]] void AfterResume(RoutineState* s);
    // The resume queue drops one entry that named `s`. May free the state.
    void Dequeue(RoutineState* s);
    void DropWaiting();
    void ForgetDetached(const RoutineState* state);

    // mWaiting: due in the next routine phase, in the order they waited; mDeferred: next-frame
    // waits made in this frame before its routine phase, due in the one after it.
    std::vector<Waiting> mWaiting, mDeferred, mResumeBatch;
    // Woken during a late round, due in its ResumeWoken.
    std::vector<Waiting> mWoken, mWokenBatch;
    bool mLateRound = false;
    std::int64_t mRoutineFrame = 0;  // the last frame whose routine phase has begun
    // Queue entries that name an ended routine. While there are none, the resume walk needs no
    // look at a routine's state: each entry is a live routine's wait.
    int mEndedEntries = 0;
    std::vector<std::shared_ptr<RoutineState>> mDetached;
};

}  // namespace engine
