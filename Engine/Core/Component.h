#pragma once
// A component lives on a scene object and receives the engine's moments:
//   Awake     - when added to an object that is active in the hierarchy (else at its first activation);
//   OnEnable  - after Awake, and whenever it becomes enabled and active again;
//   Start     - once, in the frame's start phase before its first Update;
//   Update    - every frame while enabled and active (only types that declare Update are visited);
//   OnDisable - when it stops being enabled and active;
//   OnDestroy - when it is destroyed (after OnDisable).
// Routines started on a component end with it.
#include <memory>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Object.h"
#include "Engine/Core/Routine.h"

namespace engine {

class GameObject;
class Transform;

class HOTSHELL_API Component : public Object {
public:
    // A component type's Update, resolved once when the component is added, so that the frame
    // loop calls it straight from its list without reading the component's vtable.
    using UpdateFn = void (*)(Component*);

    Component() = default;
    ~Component() override;

    // The object this component sits on; empty once that object is gone.
    std::shared_ptr<GameObject> gameObject() const { return mGameObject.lock(); }
    GameObject* gameObjectRaw() const noexcept { return mGameObjectRaw; }
    std::shared_ptr<Transform> transform() const;

    bool enabled() const noexcept { return mEnabled; }
    void SetEnabled(bool enabled);
    // Enabled, on an object active in the hierarchy, and not destroyed.
    bool isActiveAndEnabled() const noexcept;

    RoutineHandle StartCoroutine(Routine routine);
    // A typed routine runs when awaited: start a Routine that awaits it and takes its value.
    template <class T>
    RoutineHandle StartCoroutine(RoutineOf<T> routine) = delete;
    void StopCoroutine(const RoutineHandle& handle) { handle.Stop(); }
    void StopAllCoroutines();
    std::size_t RunningRoutineCount() const noexcept { return mRoutines.size(); }

    template <class T>
    std::shared_ptr<T> GetComponent() const;

    bool HasStarted() const noexcept { return mStarted; }

protected:
    virtual void Awake() {}
    virtual void OnEnable() {}
    virtual void Start() {}
    virtual void Update() {}
    virtual void OnDisable() {}
    virtual void OnDestroy() {}

    void DestroyNow() override;

private:
    friend class GameObject;
    friend class World;
    friend struct RoutineState;
    friend class RoutineScheduler;

    // `update` is null for types without an Update of their own.
    void Attach(const std::shared_ptr<GameObject>& owner, UpdateFn update);
    static void CallUpdate(Component* c) { c->Update(); }
    void RefreshActive();  // delivers Awake / OnEnable / OnDisable after a change
    // Lets go of a routine's state and hands over the reference it held, if any.
    std::shared_ptr<RoutineState> ForgetRoutine(RoutineState* state);
    void SyncUpdater();  // tells the frame loop whether Update is due (enabled, active, started)

    std::weak_ptr<GameObject> mGameObject;
    GameObject* mGameObjectRaw = nullptr;
    std::vector<std::shared_ptr<RoutineState>> mRoutines;
    bool mEnabled = true;
    bool mAwake = false;
    bool mActive = false;  // last delivered: enabled and active in the hierarchy
    bool mStarted = false;
    bool mStartQueued = false;
    bool mUpdates = false;  // listed in the world's update list
    UpdateFn mUpdate = nullptr;
    std::size_t mUpdaterSlot = 0;  // index in the world's update list while mUpdates
};

}  // namespace engine
