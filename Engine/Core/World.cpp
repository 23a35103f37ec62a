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

World& World::Get() noexcept {
    static World world;
    return world;
}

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
}

void World::DeliverPosted() {
    {
        std::lock_guard lock(mPostMutex);
        mPostedBatch.swap(mPosted);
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
    mUpdaters.push_back(Updater{c, false});
}

void World::RemoveUpdater(Component* c) {
    const std::size_t slot = c->mUpdaterSlot;
    if (slot < mUpdaters.size() && mUpdaters[slot].component == c) {
        mUpdaters[slot] = Updater{nullptr, false};
        ++mRemovedUpdaters;
    }
}

void World::SetUpdaterReady(Component* c, bool ready) {
    const std::size_t slot = c->mUpdaterSlot;
    if (slot < mUpdaters.size() && mUpdaters[slot].component == c) mUpdaters[slot].ready = ready;
}

void World::UpdateComponents() {
    // Components added during the loop have not started yet, so indices suffice; an entry is
    // read afresh each step because an Update may disable, destroy or add components.
    constexpr std::size_t kAhead = 8;  // components sit apart in memory; fetch them early
    for (std::size_t i = 0; i < mUpdaters.size(); ++i) {
        if (i + kAhead < mUpdaters.size()) __builtin_prefetch(mUpdaters[i + kAhead].component);
        if (mUpdaters[i].ready) mUpdaters[i].component->Update();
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
    mResumeBatch.swap(mWaiting);
    const auto now = Time::sFrameCount;
    constexpr std::size_t kAhead = 8;  // states and frames sit apart in memory; fetch them early
    const std::size_t count = mResumeBatch.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) {
            __builtin_prefetch(mResumeBatch[i + kAhead].state);
            __builtin_prefetch(mResumeBatch[i + kAhead].at.address());
        }
        const Waiting w = mResumeBatch[i];
        if (w.frame > now) {
            mWaiting.push_back(w);  // still counted in the state's `queued`
            continue;
        }
        RoutineState* s = w.state;
        if (s->Running()) {
            // RoutineState::Resume, with a NextFrame wait queued here directly.
            ++s->executing;
            w.at.resume();
            --s->executing;
            if (s->nextFrame) {
                const auto next = std::exchange(s->nextFrame, {});
                if (s->Running()) {
                    ++s->queued;
                    mWaiting.push_back(Waiting{s, next, now + 1});
                }
            }
            if (s->executing == 0 && !s->Running()) s->Release();
        }
        s->Dequeued();  // last: may free the state of a routine that ended
    }
    mResumeBatch.clear();
}

void World::DropWaiting() {
    auto waiting = std::move(mWaiting);
    mWaiting.clear();
    for (auto& w : waiting) w.state->Dequeued();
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
    {
        std::lock_guard lock(mPostMutex);
        mPosted.clear();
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
