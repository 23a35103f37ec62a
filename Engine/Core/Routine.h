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

class RoutineScheduler;
struct RoutineState;  // the scheduler's record of a started routine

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
    friend class RoutineScheduler;
    friend struct RoutineState;
    friend struct NextFrame;
    // The frame that has just waited for the next frame, left for the scheduler to queue. One slot
    // serves every routine: a resume always returns to its resumer before any other routine runs.
    static std::coroutine_handle<> sNextFrame;
    explicit Routine(Handle h) noexcept : mHandle(h) {}
    void Reset() noexcept {
        if (mHandle) std::exchange(mHandle, {}).destroy();
    }
    Handle mHandle;
};

// A handle to a started routine: test whether it runs, stop it. Holding one keeps nothing alive.
class RoutineHandle {
public:
    RoutineHandle() = default;
    bool IsRunning() const noexcept;
    void Stop() const;
    explicit operator bool() const noexcept { return !mState.expired(); }
    friend bool operator==(const RoutineHandle& a, const RoutineHandle& b) noexcept {
        return !a.mState.owner_before(b.mState) && !b.mState.owner_before(a.mState);
    }

private:
    friend class RoutineScheduler;
    explicit RoutineHandle(std::weak_ptr<RoutineState> s) noexcept : mState(std::move(s)) {}
    std::weak_ptr<RoutineState> mState;
};

// Resume in the next frame. The routine leaves its frame for whoever resumed it, which queues it.
struct NextFrame {
    bool await_ready() const noexcept { return false; }
    void await_suspend(Routine::Handle h) const noexcept { Routine::sNextFrame = h; }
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
