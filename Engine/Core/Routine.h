#pragma once
// Frame-stepped routines as C++20 coroutines. A routine can co_await:
//   NextFrame{}                - resume in the next frame's routine phase;
//   another Routine            - run it now as a nested routine, resume when it ends;
//   a Wakeup (see below)       - resume in the routine phase after Fire(), the base of web
//                                requests, asset loads and other awaitables.
// Starting one on a component runs it at once up to its first wait and gives a handle that can
// stop it. A stopped routine's frame is destroyed, so its locals' destructors run. A failure
// thrown inside a routine ends it: a nested one hands the failure to its parent, a top-level one
// writes it to the log at error level.
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "Engine/Core/BlockPool.h"

namespace engine {

class Component;
struct RoutineState;

class [[nodiscard]] Routine {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(Handle h) noexcept;
        void await_resume() const noexcept {}
    };

    struct promise_type {
        Routine get_return_object() noexcept { return Routine(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        FinalAwaiter final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }

        // Frames come from the block pool: routines start and end often, and frames that sit
        // together keep the per-frame resume walk in few cache lines.
        static void* operator new(std::size_t size) { return pool::Allocate(size); }
        static void operator delete(void* p, std::size_t size) noexcept { pool::Free(p, size); }

        std::coroutine_handle<> continuation;  // the routine awaiting this one, if nested
        RoutineState* state = nullptr;          // the top-level routine this one runs in
        std::exception_ptr error;
    };

    Routine() = default;
    Routine(Routine&& other) noexcept : mHandle(std::exchange(other.mHandle, {})) {}
    Routine& operator=(Routine&& other) noexcept {
        if (this != &other) {
            Reset();
            mHandle = std::exchange(other.mHandle, {});
        }
        return *this;
    }
    ~Routine() { Reset(); }

    bool Valid() const noexcept { return static_cast<bool>(mHandle); }
    bool Done() const noexcept { return !mHandle || mHandle.done(); }

    // Awaiting a routine runs it as a nested routine of the awaiting one.
    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept { return !child || child.done(); }
        std::coroutine_handle<> await_suspend(Handle parent) noexcept {
            child.promise().continuation = parent;
            child.promise().state = parent.promise().state;
            return child;
        }
        void await_resume() const {
            if (child && child.promise().error) std::rethrow_exception(child.promise().error);
        }
    };
    Awaiter operator co_await() const& noexcept { return Awaiter{mHandle}; }

private:
    friend struct RoutineState;
    explicit Routine(Handle h) noexcept : mHandle(h) {}
    void Reset() noexcept {
        if (mHandle) std::exchange(mHandle, {}).destroy();
    }
    Handle mHandle;
};

// One entry of the world's resume queue: the routine and the frame to resume it at.
struct QueuedResume {
    RoutineState* state;  // valid while it counts this entry in `queued`
    std::coroutine_handle<> at;
};

// Where the world's resume walk stands, shared with NextFrame. A routine that waits for the next
// frame again on the very frame its queue entry names leaves the entry as it is and resumes the
// next entry itself, by symmetric transfer. A run of such hand-overs stays in the routines' own
// code, with no call and return through the walk per routine; it goes back to the walk at `stop`
// or at the first routine that does anything else.
struct ResumeChain {
    const QueuedResume* cursor = nullptr;  // the entry being resumed in a run; null outside one
    const QueuedResume* stop = nullptr;    // the end of the current run
    const QueuedResume* end = nullptr;     // the end of the walk's batch
    RoutineState* resuming = nullptr;      // the routine the walk resumes outside a run, if any
    // While set, no queued routine has ended and nothing waits behind the walk's batch, so every
    // entry ahead is a live routine's wait that stays where it is. Anything that changes either
    // clears it.
    bool calm = false;
};

// The bookkeeping of one top-level routine; nested routines share their parent's. It is owned by
// its component (or the world, for a detached routine) and named by raw pointer in the world's
// resume queue, which keeps the per-frame path free of reference counting. A state whose owner
// lets go while it runs or while the queue still names it holds itself until both are over.
struct RoutineState : std::enable_shared_from_this<RoutineState> {
    // A new state from the block pool, beside the other routines' states.
    static std::shared_ptr<RoutineState> Make() {
        return std::allocate_shared<RoutineState>(pool::Allocator<RoutineState>{});
    }

    Routine root;
    Component* owner = nullptr;  // cleared when the owner lets go
    // One byte for both ways of ending, so that "still running" is a single test. Set only through
    // MarkEnded, which tells the world how many of its queue entries now name an ended routine.
    static constexpr std::uint8_t kFinished = 1, kStopped = 2;
    std::uint8_t ended = 0;
    bool detached = false;  // kept by the world rather than a component
    // > 0 while one of its frames runs from Start or Resume; the world's resume walk names the
    // routine it runs in sChain instead, which costs it no write to the state.
    int executing = 0;
    int queued = 0;         // entries of the world's resume queue that name this state
    // Set by NextFrame as the running routine suspends; whoever resumed it takes it right after
    // and queues it for the next frame, so the wait itself costs one store. One slot serves every
    // routine: a resume always returns to its resumer before any other routine runs.
    static std::coroutine_handle<> sNextFrame;
    static ResumeChain sChain;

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

private:
    friend class World;
    void Release();
    void DropPin();
    std::shared_ptr<RoutineState> mPin;  // set only while an orphaned state must stay valid
};

// A handle to a started routine: test whether it runs, stop it. Holding one keeps nothing alive.
class RoutineHandle {
public:
    RoutineHandle() = default;
    explicit RoutineHandle(std::weak_ptr<RoutineState> s) : mState(std::move(s)) {}
    bool IsRunning() const noexcept {
        auto s = mState.lock();
        return s && s->Running();
    }
    void Stop() const {
        if (auto s = mState.lock()) s->Stop();
    }
    explicit operator bool() const noexcept { return !mState.expired(); }
    friend bool operator==(const RoutineHandle& a, const RoutineHandle& b) noexcept {
        return !a.mState.owner_before(b.mState) && !b.mState.owner_before(a.mState);
    }

private:
    std::weak_ptr<RoutineState> mState;
};

// Resume in the next frame. Within a run of the resume walk, the routine hands over to the next
// one due; otherwise it leaves its frame in the slot for whoever resumed it.
struct NextFrame {
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(Routine::Handle h) const noexcept {
        ResumeChain& chain = RoutineState::sChain;
        const QueuedResume* entry = chain.cursor;
        if (entry && entry->at == h && chain.calm) [[likely]] {
            chain.cursor = ++entry;
            // Frames sit apart from the queue: fetch one a few hand-overs ahead.
            if (chain.end - entry > 8) __builtin_prefetch(entry[8].at.address(), 1);
            if (entry != chain.stop) return entry->at;
            return std::noop_coroutine();
        }
        RoutineState::sNextFrame = h;
        return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

// A one-shot ticket a routine waits on until someone fires it. Awaiting one that has fired
// already does not wait.
class Wakeup {
public:
    bool Fired() const noexcept { return mFired; }
    void Fire();

    bool await_ready() const noexcept { return mFired; }
    void await_suspend(Routine::Handle h);
    void await_resume() const noexcept {}

private:
    bool mFired = false;
    std::weak_ptr<RoutineState> mState;
    std::coroutine_handle<> mWaiter;
};

// A routine that waits the given number of seconds of frame time.
Routine WaitSeconds(double seconds);

// Starts a routine that belongs to no component (it ends when it finishes or is stopped).
RoutineHandle StartDetachedRoutine(Routine routine);

}  // namespace engine
