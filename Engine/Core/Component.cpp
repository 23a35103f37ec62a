/*
 * Turns changes of enabled state and hierarchy into Awake, OnEnable and OnDisable, and keeps the
 * world's update list in step. Attach, SetEnabled and the owner's state meet in RefreshActive,
 * which compares the wanted state with the last one delivered. DestroyNow runs the closing
 * callbacks, then ends the routines and leaves the world and the owner.
 */
#include "Engine/Core/Component.h"

#include <algorithm>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/RoutineScheduler.h"
#include "Engine/Core/World.h"

namespace engine {

Component::~Component() {
    // A component normally leaves the world through DestroyNow; this covers teardown paths
    // that drop it without one. Its routines end here too, so the resume queue never runs one
    // whose component is gone.
    if (mUpdates) World::Get().RemoveUpdater(this);
    RoutineScheduler::Orphan(mRoutines);
}

std::shared_ptr<Transform> Component::transform() const {
    auto go = gameObject();
    return go ? go->transform() : nullptr;
}

void Component::SetEnabled(bool enabled) {
    if (mEnabled == enabled) return;
    mEnabled = enabled;
    RefreshActive();
}

bool Component::isActiveAndEnabled() const noexcept {
    return mActive && !IsDestroyed();
}

void Component::Attach(const std::shared_ptr<GameObject>& owner, UpdateFn update) {
    mGameObject = owner;
    mGameObjectRaw = owner.get();
    mUpdate = update;
    mUpdates = update != nullptr;
    // Listed before RefreshActive, which may already report readiness for this entry.
    if (mUpdates) World::Get().AddUpdater(this);
    RefreshActive();
}

void Component::RefreshActive() {
    if (IsDestroyed()) return;
    GameObject* go = mGameObjectRaw;
    bool inHierarchy = go && go->activeInHierarchy();
    if (inHierarchy && !mAwake) {
        mAwake = true;
        Awake();
        // Awake may have destroyed this component. mEnabled is read only afterwards, so disabling
        // itself in Awake prevents OnEnable.
        if (IsDestroyed()) return;
    }
    bool active = mEnabled && inHierarchy;
    if (active && !mActive) {
        // Set before the callback, so a nested refresh from OnEnable does not deliver it twice.
        mActive = true;
        SyncUpdater();
        OnEnable();
        // Disabling and enabling again before Start runs does not queue it a second time.
        if (!mStarted && !mStartQueued) {
            mStartQueued = true;
            World::Get().QueueStart(this);
        }
    } else if (!active && mActive) {
        mActive = false;
        SyncUpdater();
        OnDisable();
    }
}

void Component::SyncUpdater() {
    if (mUpdates) World::Get().SetUpdaterReady(this, mActive && mStarted);
}

RoutineHandle Component::StartCoroutine(Routine routine) {
    if (IsDestroyed()) return {};
    return RoutineScheduler::Get().Start(std::move(routine), this, &mRoutines);
}

void Component::StopAllCoroutines() {
    RoutineScheduler::StopAll(mRoutines);
}

std::shared_ptr<RoutineState> Component::ForgetRoutine(RoutineState* state) {
    auto it = std::find_if(mRoutines.begin(), mRoutines.end(),
                           [state](const auto& r) { return r.get() == state; });
    if (it == mRoutines.end()) return nullptr;
    // Moved out first, so erasing the entry cannot destroy the state while the list is changing.
    auto owned = std::move(*it);
    mRoutines.erase(it);
    return owned;
}

void Component::DestroyNow() {
    if (IsDestroyed()) return;
    // Keeps this object alive to the end, even if a callback or RemoveComponent drops the last
    // other reference.
    auto hold = shared_from_this();
    if (mActive) {
        mActive = false;
        OnDisable();
    }
    if (mAwake) OnDestroy();
    StopAllCoroutines();
    for (auto& r : mRoutines) r->Orphan();  // those still running end when they next wait
    mRoutines.clear();
    if (mUpdates) {
        World::Get().RemoveUpdater(this);
        // Cleared so the destructor does not remove the updater again.
        mUpdates = false;
    }
    Object::DestroyNow();
    if (mGameObjectRaw) mGameObjectRaw->RemoveComponent(this);
}

}  // namespace engine
