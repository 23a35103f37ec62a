#pragma once
// Frame-stepped routines as C++20 coroutines.
//
// A routine is a coroutine that returns `Routine` (it gives nothing back) or `RoutineOf<T>` (it
// ends with `co_return value;`). `Routine` is `RoutineOf<void>`: one name cannot be both a type
// and a template, and `Routine` is the name code already writes. Inside one, `co_await` takes:
//   NextFrame{}                - resume in the next frame's routine phase;
//   another routine            - run it now as a nested routine, resume when it ends, with its
//                                value (or its failure, rethrown here);
//   a Wakeup (see below)       - resume in the routine phase after Fire(), the base of web
//                                requests, asset loads and other awaitables; fired by work
//                                delivered in the frame's late rounds (an answer posted while
//                                the routines ran), in that round, still in the same frame.
//
// Contract:
// - Making a routine runs none of it. Starting a `Routine` on a component (or detached) runs it
//   at once up to its first wait and gives a handle that can stop it. A `RoutineOf<T>` runs only
//   when awaited, since someone has to take its value: it cannot be started on its own.
// - Values: `co_await MakeIt()` or `co_await std::move(r)` gives the T, moved out of the finished
//   routine (move-only types work); `co_await r` on a named routine gives a T& into it, valid
//   while r lives. Awaiting a routine that has finished already gives its value (or rethrows its
//   failure) at once, in the same frame. A routine is awaited by one routine only: awaiting one
//   that another has begun to await and that has not finished fails with InvalidOperationError,
//   as does awaiting an empty RoutineOf<T>, which has no value to give.
// - Failures: an exception that leaves a routine ends it and is rethrown at the co_await of the
//   routine awaiting it, through any depth of nesting. One that leaves a top-level routine is
//   written to the log at error level (its what(), or "routine ended with an unknown error") and
//   ends that routine alone.
// - Stopping (a handle's Stop, a component that goes) destroys the routine's frame together with
//   the nested routines it holds, innermost first, so every frame's locals run their destructors
//   and the requests they hold are released. One stopped while it runs ends at its next wait. A
//   named routine held elsewhere that it was awaiting stays with its holder, never resumes, and
//   cannot be awaited again.
// - Cost: frames come from the block pool, and a routine that waits for the next frame costs the
//   frame loop no heap allocation and no reference counting.
// - Main thread only, as all shell code.
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "Engine/Core/Api.h"
#include "Engine/Core/BlockPool.h"
#include "Engine/Core/Errors.h"

namespace engine {

class RoutineScheduler;
struct RoutineState;  // the scheduler's record of a started routine

template <class T>
class RoutineOf;
using Routine = RoutineOf<void>;

// What the promise of every routine holds, whatever it gives back: the routine waiting on it and
// the top-level routine it runs in. How it ended (its value or its failure) comes beside it.
struct HOTSHELL_API RoutinePromiseBase {
    std::suspend_always initial_suspend() const noexcept { return {}; }

    // A nested routine hands control straight back to the routine awaiting it; a top-level one
    // records its end (and logs its failure) for the scheduler.
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            P& p = h.promise();
            return p.continuation ? p.continuation : EndTopLevel(p.state, p.Failure());
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() const noexcept { return {}; }

    // Frames come from the block pool: routines start and end often, and frames that sit
    // together keep the per-frame resume walk in few cache lines.
    static void* operator new(std::size_t size) { return pool::Allocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { pool::Free(p, size); }

    std::coroutine_handle<> continuation;  // the routine awaiting this one, if nested
    RoutineState* state = nullptr;          // the top-level routine this one runs in

private:
    friend class RoutineScheduler;
    friend struct RoutineState;
    friend struct NextFrame;
    static std::coroutine_handle<> EndTopLevel(RoutineState* state, const std::exception_ptr* failure) noexcept;
    // The frame that has just waited for the next frame, left for the scheduler to queue. One slot
    // serves every routine: a resume always returns to its resumer before any other routine runs.
    static std::coroutine_handle<> sNextFrame;
};

template <class P>
concept RoutinePromise = std::derived_from<P, RoutinePromiseBase>;

// A routine that waits, as an awaitable's await_suspend receives it from a routine of any result
// type (awaitables declare `void await_suspend(WaitingRoutine)`).
class HOTSHELL_API WaitingRoutine {
public:
    template <RoutinePromise P>
    WaitingRoutine(std::coroutine_handle<P> h) noexcept  // NOLINT: converts at every co_await
        : mFrame(h), mState(h.promise().state) {}
    std::coroutine_handle<> frame() const noexcept { return mFrame; }
    RoutineState* state() const noexcept { return mState; }

private:
    std::coroutine_handle<> mFrame;
    RoutineState* mState;
};

namespace detail {

// How a routine ended: its value or its failure. A routine ends with one or the other, so they
// share their bytes: a routine giving a small value then fits its frame in one cache line, as one
// that gives nothing does.
template <class T>
struct HOTSHELL_API RoutineResult {
    RoutineResult() noexcept {}
    RoutineResult(const RoutineResult&) = delete;
    RoutineResult& operator=(const RoutineResult&) = delete;
    ~RoutineResult() { Clear(); }

    template <class U = T>
        requires std::convertible_to<U&&, T>
    void return_value(U&& v) {
        ::new (static_cast<void*>(std::addressof(value))) T(std::forward<U>(v));
        ended = kValue;
    }
    void unhandled_exception() noexcept {
        Clear();
        ::new (static_cast<void*>(std::addressof(error))) std::exception_ptr(std::current_exception());
        ended = kError;
    }
    const std::exception_ptr* Failure() const noexcept { return ended == kError ? &error : nullptr; }
    // The value, once the routine has ended with one; its failure is rethrown.
    T& Value() {
        if (ended == kError) std::rethrow_exception(error);
        if (ended != kValue) throw InvalidOperationError("a routine ended without a value");
        return value;
    }

private:
    void Clear() noexcept {
        if (ended == kValue) value.~T();
        else if (ended == kError) error.~exception_ptr();
        ended = kNone;
    }
    static constexpr std::uint8_t kNone = 0, kValue = 1, kError = 2;
    union {
        std::exception_ptr error;
        T value;
    };
    std::uint8_t ended = kNone;
};

template <>
struct HOTSHELL_API RoutineResult<void> {
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    const std::exception_ptr* Failure() const noexcept { return error ? &error : nullptr; }
    void Value() const {
        if (error) std::rethrow_exception(error);
    }
    std::exception_ptr error;
};

}  // namespace detail

template <class T>
class [[nodiscard]] RoutineOf {
    static_assert(!std::is_reference_v<T>, "a routine gives back a value; give a pointer for a reference");

public:
    struct promise_type : RoutinePromiseBase, detail::RoutineResult<T> {
        RoutineOf get_return_object() noexcept { return RoutineOf(Handle::from_promise(*this)); }
    };
    using Handle = std::coroutine_handle<promise_type>;
    using value_type = T;

    RoutineOf() = default;
    RoutineOf(RoutineOf&& other) noexcept : mHandle(std::exchange(other.mHandle, {})) {}
    RoutineOf& operator=(RoutineOf&& other) noexcept {
        if (this != &other) {
            Reset();
            mHandle = std::exchange(other.mHandle, {});
        }
        return *this;
    }
    ~RoutineOf() { Reset(); }

    bool Valid() const noexcept { return static_cast<bool>(mHandle); }
    bool Done() const noexcept { return !mHandle || mHandle.done(); }

    // Awaiting a routine runs it as a nested routine of the awaiting one. `Result` is what the
    // co_await gives: the value moved out, a reference to it, or nothing.
    template <class Result>
    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept { return !child || child.done(); }
        template <RoutinePromise P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) {
            promise_type& p = child.promise();
            // A second waiter would take the first one's place, and the first would never resume.
            if (p.continuation) throw InvalidOperationError("a routine is awaited by one routine only");
            p.continuation = parent;
            p.state = parent.promise().state;
            return child;
        }
        Result await_resume() const {
            if constexpr (std::is_void_v<T>) {
                if (child) child.promise().Value();
            } else {
                if (!child) throw InvalidOperationError("awaited an empty routine");
                if constexpr (std::is_reference_v<Result>) return child.promise().Value();
                else return std::move(child.promise().Value());
            }
        }
    };
    Awaiter<T> operator co_await() && noexcept { return {mHandle}; }
    Awaiter<std::add_lvalue_reference_t<T>> operator co_await() & noexcept { return {mHandle}; }
    Awaiter<std::add_lvalue_reference_t<std::conditional_t<std::is_void_v<T>, void, const T>>>
    operator co_await() const& noexcept {
        return {mHandle};
    }

private:
    friend class RoutineScheduler;
    friend struct RoutineState;
    explicit RoutineOf(Handle h) noexcept : mHandle(h) {}
    void Reset() noexcept {
        if (mHandle) std::exchange(mHandle, {}).destroy();
    }
    Handle mHandle;
};

// A handle to a started routine: test whether it runs, stop it. Holding one keeps nothing alive.
class HOTSHELL_API RoutineHandle {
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
struct HOTSHELL_API NextFrame {
    bool await_ready() const noexcept { return false; }
    template <RoutinePromise P>
    void await_suspend(std::coroutine_handle<P> h) const noexcept {
        RoutinePromiseBase::sNextFrame = h;
    }
    void await_resume() const noexcept {}
};

// A one-shot ticket a routine waits on until someone fires it. Awaiting one that has fired
// already does not wait.
class HOTSHELL_API Wakeup {
public:
    bool Fired() const noexcept { return mFired; }
    void Fire();

    bool await_ready() const noexcept { return mFired; }
    void await_suspend(WaitingRoutine waiter);
    void await_resume() const noexcept {}

private:
    bool mFired = false;
    std::weak_ptr<RoutineState> mState;
    std::coroutine_handle<> mWaiter;
};

// A routine that waits the given number of seconds of frame time.
HOTSHELL_API Routine WaitSeconds(double seconds);

// Starts a routine that belongs to no component (it ends when it finishes or is stopped).
HOTSHELL_API RoutineHandle StartDetachedRoutine(Routine routine);
// A typed routine runs when awaited: start a Routine that awaits it and takes its value.
template <class T>
RoutineHandle StartDetachedRoutine(RoutineOf<T> routine) = delete;

}  // namespace engine
