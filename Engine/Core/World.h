#pragma once
// The world: the scene's root objects and the frame loop. RunFrame runs one frame, in this order:
//   1. advance time (frame count, delta, real-time clock);
//   2. deliver finished work that worker threads and earlier calls posted (Post);
//   3. start new components (Start, in the order they were added);
//   4. per-frame steps (Update, in the order the components were added);
//   5. resume routines whose wait is over (next frame, fired wakeups), in the order they waited;
//      then, in a few late rounds, deliver what was posted meanwhile and resume at once the
//      routines it wakes (so a routine awaiting quick answers takes them in this frame), while
//      anything is posted or an answer is due soon, for at most a couple of milliseconds;
//   6. raise the canvas pre-render notification;
//   7. destroy what was marked for destruction.
// Everything but Post runs on the main thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/Time.h"

namespace engine {

class Component;
class GameObject;
class Object;

enum class ClockMode { Manual, Real };

class HOTSHELL_API World {
public:
    // Inline, so that the engine's hot paths (component state changes) reach the world without a
    // call; the one instance is shared by every library that includes this.
    static World& Get() noexcept {
        static World world;
        return world;
    }

    // One frame of dt seconds.
    void RunFrame(float dt);
    // Runs frames at the target frame rate until keepRunning() says no, asked before the first
    // frame and right after each (a quit is not slept out); gives the frames run.
    std::int64_t RunPaced(const std::function<bool()>& keepRunning);
    // Main thread, between frames run back to back: sleeps until work is posted, for at most
    // `seconds`, unless the next frame has something to take up already (work posted, a routine
    // waiting for the next frame, a component to start or to destroy). A loop without pacing then
    // leaves the processor to the workers it waits for instead of spinning through empty frames.
    // Gives whether the next frame has something to take up.
    bool WaitForWork(double seconds);

    // Thread-safe: work delivered on the main thread at the start of the next frame, or late in
    // the frame it is posted in (see RunFrame's step 5).
    void Post(std::function<void()> work);
    // Main thread: a routine awaits an answer that comes within moments (a local file read), or
    // no longer does (-1). While any does, the frame's late rounds wait for it a little.
    void ExpectAnswerSoon(int delta) noexcept { mAnswersDueSoon += delta; }

    // Destroys every root object not marked to survive scene loads.
    void LoadScene();
    // Destroys everything and resets time, screen defaults and queues: a fresh process for tests.
    void Reset();

    void SetClockMode(ClockMode mode);
    ClockMode clockMode() const noexcept { return mClockMode; }
    double RealtimeSinceStartup() const;

    // Handlers run once per frame before canvases are laid out (the canvas pre-render notification).
    MulticastDelegate<void()>& PreRender() noexcept { return mPreRender; }

    const std::vector<std::shared_ptr<GameObject>>& roots() const noexcept { return mRoots; }
    // Routine waits queued for a coming routine phase.
    std::size_t PendingRoutineCount() const noexcept;

    // Internal to the engine layer.
    void AddRoot(const std::shared_ptr<GameObject>& go);
    void RemoveRoot(const GameObject* go);
    void QueueStart(Component* c);
    void AddUpdater(Component* c);
    void RemoveUpdater(Component* c);
    void SetUpdaterReady(Component* c, bool ready);
    void MarkForDestroy(const std::shared_ptr<Object>& obj);

private:
    World();
    ~World();
    // The update list keeps each component's Update beside it, set only while the Update is due,
    // so that the per-frame walk reads one dense array and calls straight into each Update.
    struct Updater {
        Component* component;  // null once removed, until the list is compacted
        void (*update)(Component*);  // null while not due (disabled, inactive, not started)
    };

    void DeliverPosted();
    void TakeUpLateAnswers();
    static constexpr int kLateAnswerRounds = 64;
    void StartComponents();
    void UpdateComponents();
    void DestroyMarked();
    void CompactUpdaters();

    std::vector<std::shared_ptr<GameObject>> mRoots;
    std::vector<std::weak_ptr<Object>> mStartQueue, mStartBatch;
    std::vector<Updater> mUpdaters;
    std::size_t mRemovedUpdaters = 0;
    std::vector<std::shared_ptr<Object>> mDestroyQueue, mDestroyBatch;
    std::mutex mPostMutex;
    std::vector<std::function<void()>> mPosted, mPostedBatch;
    std::atomic<bool> mHasPosted{false};  // mPosted is not empty
    std::condition_variable mPostArrived;
    bool mAwaitingPost = false;  // under mPostMutex: the late rounds wait on mPostArrived
    int mAnswersDueSoon = 0;
    MulticastDelegate<void()> mPreRender;
    ClockMode mClockMode = ClockMode::Manual;
    double mManualClock = 0;
    double mRealStart = 0;
    bool mInFrame = false;
};

// Shorthands for the common calls.
inline void RunFrame(float dt) { World::Get().RunFrame(dt); }

}  // namespace engine
