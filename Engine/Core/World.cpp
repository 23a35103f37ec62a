#include "Engine/Core/World.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Engine/Core/Application.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/FrameLoopTunablesInternal.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/RoutineScheduler.h"
#include "Engine/Core/Screen.h"
#include "Engine/Core/Time.h"

namespace engine {
namespace {
double SteadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

double Time::realtimeSinceStartup() noexcept { return World::Get().RealtimeSinceStartup(); }

// The scheduler is made first so that it outlives the world, whose teardown still stops routines.
World::World() : mRealStart(SteadySeconds()) { RoutineScheduler::Get(); }

// At process exit, objects still in the scene go while the world's lists are alive, so that their
// components can still sign off from them.
World::~World() {
    auto roots = std::move(mRoots);
    roots.clear();
    RoutineScheduler::Get().Shutdown();
}

void World::SetClockMode(ClockMode mode) {
    mClockMode = mode;
    mRealStart = SteadySeconds();
}

double World::RealtimeSinceStartup() const {
    return mClockMode == ClockMode::Manual ? mManualClock : SteadySeconds() - mRealStart;
}

void World::RunFrame(float dt) {
    mInFrame = true;
    ++Time::sFrameCount;
    Time::sDeltaTime = dt;
    mManualClock += dt;
    DeliverPosted();
    StartComponents();
    UpdateComponents();
    RoutineScheduler::Get().ResumeDue();
    TakeUpLateAnswers();
    mPreRender.Invoke();
    DestroyMarked();
    mInFrame = false;
}

std::int64_t World::RunPaced(const std::function<bool()>& keepRunning) {
    using clock = std::chrono::steady_clock;
    std::int64_t frames = 0;
    auto last = clock::now();
    if (!keepRunning()) return 0;
    for (;;) {
        auto start = clock::now();
        float dt = std::chrono::duration<float>(start - last).count();
        last = start;
        RunFrame(dt);
        ++frames;
        // A quit asked for during the frame ends the loop now, not after the frame is slept out.
        if (!keepRunning()) break;
        int fps = Application::targetFrameRate() > 0 ? Application::targetFrameRate() : 60;
        std::this_thread::sleep_until(start + std::chrono::duration_cast<clock::duration>(
                                                  std::chrono::duration<double>(1.0 / fps)));
    }
    return frames;
}

bool World::WaitForWork(double seconds) {
    RoutineScheduler& routines = RoutineScheduler::Get();
    const auto due = [&] {
        return mHasPosted.load(std::memory_order_acquire) || routines.PendingCount() > 0 || !mStartQueue.empty() ||
               !mDestroyQueue.empty();
    };
    if (due() || seconds <= 0) return due();
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock lock(mPostMutex);
    mAwaitingPost = true;
    const bool arrived =
        mPostArrived.wait_until(lock, until, [this] { return mHasPosted.load(std::memory_order_relaxed); });
    mAwaitingPost = false;
    return arrived;
}

void World::Post(std::function<void()> work) {
    bool wake;
    {
        std::lock_guard lock(mPostMutex);
        mPosted.push_back(std::move(work));
        mHasPosted.store(true, std::memory_order_release);
        wake = mAwaitingPost;
    }
    if (wake) mPostArrived.notify_one();
}

void World::DeliverPosted() {
    // Most frames have nothing posted; they skip the lock. Work posted after this test is
    // delivered next frame, as it would be after the swap.
    if (!mHasPosted.load(std::memory_order_acquire)) return;
    {
        std::lock_guard lock(mPostMutex);
        mPostedBatch.swap(mPosted);
        mHasPosted.store(false, std::memory_order_relaxed);
    }
    for (auto& work : mPostedBatch) work();
    mPostedBatch.clear();
}

void World::TakeUpLateAnswers() {
    // Most frames have nothing posted during them and nothing due; they skip the clock too.
    if (!mHasPosted.load(std::memory_order_acquire) && mAnswersDueSoon <= 0) return;
    // An answer that came while the routines ran is taken up now, and so is one that comes while
    // the routines it woke run, so a routine awaiting several quick answers takes them in this
    // frame, not one a frame. Bounded in rounds and time: a steady stream of posts (progress of a
    // long download) or a slow local read never holds the frame long.
    RoutineScheduler& routines = RoutineScheduler::Get();
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(FrameLoopTunables::LateAnswersSeconds));
    for (int round = 0; round < kLateAnswerRounds; ++round) {
        if (!mHasPosted.load(std::memory_order_acquire)) {
            if (mAnswersDueSoon <= 0) break;
            std::unique_lock lock(mPostMutex);
            mAwaitingPost = true;
            const bool arrived = mPostArrived.wait_until(
                lock, until, [this] { return mHasPosted.load(std::memory_order_relaxed); });
            mAwaitingPost = false;
            if (!arrived) break;
        }
        routines.BeginLateRound();
        DeliverPosted();
        routines.ResumeWoken();
        if (clock::now() >= until) break;
    }
}

void World::QueueStart(Component* c) { mStartQueue.push_back(c->weak_from_this()); }

void World::StartComponents() {
    mStartBatch.swap(mStartQueue);
    for (auto& weak : mStartBatch) {
        auto obj = weak.lock();
        if (!obj || obj->IsDestroyed()) continue;
        auto* c = static_cast<Component*>(obj.get());
        c->mStartQueued = false;
        if (c->mStarted || !c->mActive) continue;  // re-queued when it becomes active again
        c->mStarted = true;
        c->SyncUpdater();
        c->Start();
    }
    mStartBatch.clear();
}

void World::AddUpdater(Component* c) {
    c->mUpdaterSlot = mUpdaters.size();
    mUpdaters.push_back(Updater{c, nullptr});
}

void World::RemoveUpdater(Component* c) {
    const std::size_t slot = c->mUpdaterSlot;
    if (slot < mUpdaters.size() && mUpdaters[slot].component == c) {
        mUpdaters[slot] = Updater{nullptr, nullptr};
        ++mRemovedUpdaters;
    }
}

void World::SetUpdaterReady(Component* c, bool ready) {
    const std::size_t slot = c->mUpdaterSlot;
    if (slot < mUpdaters.size() && mUpdaters[slot].component == c)
        mUpdaters[slot].update = ready ? c->mUpdate : nullptr;
}

void World::UpdateComponents() {
    // Components added during the loop have not started yet, so indices suffice; an entry is
    // read afresh each step because an Update may disable, destroy or add components. The walk
    // itself reads only this list; each Update reads its own component.
    for (std::size_t i = 0; i < mUpdaters.size(); ++i) {
        const Updater u = mUpdaters[i];
        if (u.update) u.update(u.component);
    }
}

void World::CompactUpdaters() {
    std::size_t kept = 0;
    for (auto& u : mUpdaters) {
        if (!u.component) continue;
        u.component->mUpdaterSlot = kept;
        mUpdaters[kept++] = u;
    }
    mUpdaters.resize(kept);
    mRemovedUpdaters = 0;
}

std::size_t World::PendingRoutineCount() const noexcept { return RoutineScheduler::Get().PendingCount(); }

void World::MarkForDestroy(const std::shared_ptr<Object>& obj) { mDestroyQueue.push_back(obj); }

void World::DestroyMarked() {
    while (!mDestroyQueue.empty()) {
        mDestroyBatch.swap(mDestroyQueue);
        for (auto& obj : mDestroyBatch) {
            obj->mDestroyPending = false;
            if (!obj->IsDestroyed()) obj->DestroyNow();
        }
        mDestroyBatch.clear();
    }
    if (mRemovedUpdaters > 0) CompactUpdaters();
}

void World::AddRoot(const std::shared_ptr<GameObject>& go) { mRoots.push_back(go); }

void World::RemoveRoot(const GameObject* go) {
    auto it = std::find_if(mRoots.begin(), mRoots.end(), [go](const auto& r) { return r.get() == go; });
    if (it != mRoots.end()) mRoots.erase(it);
}

void World::LoadScene() {
    auto roots = mRoots;
    for (auto& r : roots)
        if (!r->IsDontDestroyOnLoad()) r->DestroyNow();
}

void World::Reset() {
    auto roots = mRoots;
    for (auto& r : roots) r->DestroyNow();
    mRoots.clear();
    RoutineScheduler& routines = RoutineScheduler::Get();
    routines.StopDetached();
    DestroyMarked();
    mDestroyQueue.clear();
    mStartQueue.clear();
    for (auto& u : mUpdaters)
        if (u.component) u.component->mUpdates = false;
    mUpdaters.clear();
    mRemovedUpdaters = 0;
    routines.ClearQueue();
    {
        std::lock_guard lock(mPostMutex);
        mPosted.clear();
        mHasPosted.store(false, std::memory_order_relaxed);
    }
    mPreRender.Clear();
    mManualClock = 0;
    mClockMode = ClockMode::Manual;
    Time::sFrameCount = 0;
    Time::sDeltaTime = 0;
    Application::sTargetFrameRate = -1;
    Application::sIsPlaying = true;
    Application::sQuitRequested = false;
    Application::sExitCode = 0;
    Screen::Reset();
}

}  // namespace engine
