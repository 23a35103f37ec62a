#include "Engine/Core/World.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Engine/Core/Component.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Screen.h"
#include "Engine/Core/Time.h"

namespace engine {
namespace {
double SteadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
std::string& PersistentPath() {
    static std::string p;
    return p;
}
std::string& StreamingPath() {
    static std::string p;
    return p;
}
std::string WithoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}
}  // namespace

double Time::realtimeSinceStartup() noexcept { return World::Get().RealtimeSinceStartup(); }

const std::string& Application::persistentDataPath() noexcept { return PersistentPath(); }
const std::string& Application::streamingAssetsPath() noexcept { return StreamingPath(); }
void Application::SetPersistentDataPath(std::string path) { PersistentPath() = WithoutTrailingSlash(std::move(path)); }
void Application::SetStreamingAssetsPath(std::string path) { StreamingPath() = WithoutTrailingSlash(std::move(path)); }

World::World() : mRealStart(SteadySeconds()) {}

// At process exit, objects still in the scene go while the world's lists are alive, so that their
// components can still sign off from them.
World::~World() {
    auto roots = std::move(mRoots);
    roots.clear();
    auto detached = std::move(mDetached);
    for (auto& s : detached) s->Stop();
    detached.clear();
    DropWaiting();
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
    ResumeRoutines();
    mPreRender.Invoke();
    DestroyMarked();
    mInFrame = false;
}

std::int64_t World::RunPaced(const std::function<bool()>& keepRunning) {
    using clock = std::chrono::steady_clock;
    std::int64_t frames = 0;
    auto last = clock::now();
    while (keepRunning()) {
        auto start = clock::now();
        float dt = std::chrono::duration<float>(start - last).count();
        last = start;
        RunFrame(dt);
        ++frames;
        int fps = Application::targetFrameRate() > 0 ? Application::targetFrameRate() : 60;
        std::this_thread::sleep_until(start + std::chrono::duration_cast<clock::duration>(
                                                  std::chrono::duration<double>(1.0 / fps)));
    }
    return frames;
}

void World::Post(std::function<void()> work) {
    std::lock_guard lock(mPostMutex);
    mPosted.push_back(std::move(work));
    mHasPosted.store(true, std::memory_order_release);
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

void World::ResumeRoutines() {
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
    // at: its entry is already in place, its `queued` count stays as it is, and nothing is
    // written. While the chain is calm, such routines hand over to one another (see ResumeChain);
    // a run is capped so that the stack stays shallow even where the compiler makes no tail call
    // of a hand-over. Everything else takes the careful path, one entry at a time.
    constexpr std::ptrdiff_t kRun = 64;
    ResumeChain& chain = RoutineState::sChain;
    Waiting* const first = mResumeBatch.data();
    Waiting* const end = first + mResumeBatch.size();
    Waiting* out = first;
    Waiting* it = first;
    chain.end = end;
    chain.calm = mEndedEntries == 0 && mWaiting.empty();
    while (it != end) {
        RoutineState* s = it->state;
        std::coroutine_handle<> next;
        if (out == it && chain.calm) {
            Waiting* const stop = end - it > kRun ? it + kRun : end;
            chain.cursor = it;
            chain.stop = stop;
            it->at.resume();
            // Every entry before the cursor waits again in place; the one at it did something else.
            it = first + (chain.cursor - first);
            chain.cursor = nullptr;
            out = it;
            if (it == stop) continue;
            s = it->state;
            next = std::exchange(RoutineState::sNextFrame, {});
        } else {
            chain.resuming = nullptr;
            if (!s->Running()) {
                ++it;
                Dequeue(s);  // may free the state
                chain.calm = mEndedEntries == 0 && mWaiting.empty();
                continue;
            }
            chain.resuming = s;
            it->at.resume();
            next = std::exchange(RoutineState::sNextFrame, {});
        }
        chain.resuming = nullptr;
        ++it;
        if (!next || !s->Running()) AfterResume(s);
        else if (mWaiting.empty()) *out++ = Waiting{s, next};
        else mWaiting.push_back(Waiting{s, next});
        chain.calm = mEndedEntries == 0 && mWaiting.empty();
    }
    chain.resuming = nullptr;
    chain.end = nullptr;
    chain.calm = false;
    mResumeBatch.resize(static_cast<std::size_t>(out - first));
    if (!mWaiting.empty()) mResumeBatch.insert(mResumeBatch.end(), mWaiting.begin(), mWaiting.end());
    mWaiting.swap(mResumeBatch);
    mResumeBatch.clear();
}

void World::AfterResume(RoutineState* s) {
    if (!s->Executing() && !s->Running()) s->Release();
    Dequeue(s);  // last: may free the state of a routine that ended
}

void World::Dequeue(RoutineState* s) {
    if (!s->Running()) --mEndedEntries;
    if (--s->queued == 0 && s->mPin) s->DropPin();
}

void World::DropWaiting() {
    auto waiting = std::move(mWaiting);
    mWaiting.clear();
    waiting.insert(waiting.end(), mDeferred.begin(), mDeferred.end());
    mDeferred.clear();
    for (auto& w : waiting) Dequeue(w.state);
}

void World::KeepDetached(std::shared_ptr<RoutineState> state) { mDetached.push_back(std::move(state)); }

void World::ForgetDetached(const RoutineState* state) {
    auto it = std::find_if(mDetached.begin(), mDetached.end(), [state](const auto& s) { return s.get() == state; });
    if (it != mDetached.end()) mDetached.erase(it);
}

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
    auto detached = mDetached;
    for (auto& s : detached) {
        s->Stop();
        s->Orphan();  // one stopped while it runs stays valid until it next waits
    }
    mDetached.clear();
    DestroyMarked();
    mDestroyQueue.clear();
    mStartQueue.clear();
    for (auto& u : mUpdaters)
        if (u.component) u.component->mUpdates = false;
    mUpdaters.clear();
    mRemovedUpdaters = 0;
    DropWaiting();
    mRoutineFrame = 0;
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
