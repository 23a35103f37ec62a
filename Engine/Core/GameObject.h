#pragma once
// Scene objects: a name, an own active flag and the derived active-in-hierarchy flag, a parent
// and children (kept by the Transform), and components. Roots belong to the world's scene; a
// scene load destroys every root not marked to survive it.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Object.h"

namespace engine {

class Transform;

class HOTSHELL_API GameObject final : public Object {
public:
    // Creates a root object in the scene. TransformT is Transform, or RectTransform for UI.
    template <class TransformT = Transform>
    static std::shared_ptr<GameObject> Create(std::string name,
                                              const std::shared_ptr<GameObject>& parent = nullptr);

    template <class T, class... A>
    std::shared_ptr<T> AddComponent(A&&... args);
    template <class T>
    std::shared_ptr<T> GetComponent() const;
    // The first component of type T on this object or its ancestors, nearest first.
    template <class T>
    std::shared_ptr<T> GetComponentInParent() const;
    template <class T>
    std::vector<std::shared_ptr<T>> GetComponents() const;
    const std::vector<std::shared_ptr<Component>>& components() const noexcept { return mComponents; }

    const std::shared_ptr<Transform>& transform() const noexcept { return mTransform; }

    bool activeSelf() const noexcept { return mActiveSelf; }
    bool activeInHierarchy() const noexcept { return mActiveInHierarchy; }
    void SetActive(bool active);

    void SetParent(const std::shared_ptr<GameObject>& parent);
    std::shared_ptr<GameObject> parent() const { return mParent.lock(); }
    const std::vector<std::shared_ptr<GameObject>>& children() const noexcept { return mChildren; }

    void MarkDontDestroyOnLoad();
    bool IsDontDestroyOnLoad() const noexcept;

    explicit GameObject(std::string name) : Object(std::move(name)) {}
    // Components that outlive their object find no object rather than a stale one.
    ~GameObject() override;

protected:
    void DestroyNow() override;

private:
    friend class Transform;
    friend class Component;
    friend class World;
    void Register();
    void Detach();
    template <class T>
    static constexpr bool DeclaresUpdate();
    template <class T>
    static Component::UpdateFn UpdateOf();
    void AddComponentImpl(const std::shared_ptr<Component>& c, Component::UpdateFn update);
    void RemoveComponent(const Component* c);
    void RefreshHierarchy();  // recomputes active flags down the tree and notifies components

    std::vector<std::shared_ptr<Component>> mComponents;
    std::shared_ptr<Transform> mTransform;
    std::weak_ptr<GameObject> mParent;
    GameObject* mParentRaw = nullptr;  // the same parent for reading flags; cleared when it goes
    std::vector<std::shared_ptr<GameObject>> mChildren;
    // Bumped whenever a component joins or leaves, so that a walk over them notices edits.
    std::uint32_t mComponentsVersion = 0;
    // While components are being notified of an activity change: where the walk keeps the ones
    // that leave meanwhile, and this object if it leaves the scene, so that nothing it still
    // reads is freed under it.
    struct Walk {
        std::vector<std::shared_ptr<Component>> left;
        std::shared_ptr<GameObject> self;
    };
    Walk* mWalk = nullptr;
    bool mActiveSelf = true;
    bool mActiveInHierarchy = true;
    bool mDontDestroyOnLoad = false;
};

}  // namespace engine

#include "Engine/Core/Transform.h"

namespace engine {

template <class TransformT>
std::shared_ptr<GameObject> GameObject::Create(std::string name, const std::shared_ptr<GameObject>& parent) {
    static_assert(std::is_base_of_v<Transform, TransformT>);
    auto go = std::make_shared<GameObject>(std::move(name));
    go->Register();
    auto t = std::make_shared<TransformT>();
    go->mTransform = t;
    go->AddComponentImpl(t, nullptr);
    if (parent) go->SetParent(parent);
    return go;
}

// Only components whose type declares Update are visited each frame. An override that cannot be
// named from here (protected or private in T) counts as declared.
template <class T>
constexpr bool GameObject::DeclaresUpdate() {
    if constexpr (requires { &T::Update; })
        return !std::is_same_v<decltype(&T::Update), void (Component::*)()>;
    else
        return true;
}

// The object made by AddComponent<T> is exactly a T, so T's own Update is the one to call; a
// qualified call names it without a vtable lookup and lets it inline into the thunk. An Update
// that cannot be named from here goes through the virtual call.
template <class T>
Component::UpdateFn GameObject::UpdateOf() {
    if constexpr (!DeclaresUpdate<T>())
        return nullptr;
    else if constexpr (requires(T& t) { t.T::Update(); })
        return [](Component* c) { static_cast<T*>(c)->T::Update(); };
    else
        return &Component::CallUpdate;
}

template <class T, class... A>
std::shared_ptr<T> GameObject::AddComponent(A&&... args) {
    static_assert(std::is_base_of_v<Component, T>);
    auto c = std::make_shared<T>(std::forward<A>(args)...);
    AddComponentImpl(c, UpdateOf<T>());
    return c;
}

template <class T>
std::shared_ptr<T> GameObject::GetComponent() const {
    for (const auto& c : mComponents)
        if (auto t = std::dynamic_pointer_cast<T>(c); t && !t->IsDestroyed()) return t;
    return nullptr;
}

template <class T>
std::vector<std::shared_ptr<T>> GameObject::GetComponents() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& c : mComponents)
        if (auto t = std::dynamic_pointer_cast<T>(c); t && !t->IsDestroyed()) out.push_back(std::move(t));
    return out;
}

template <class T>
std::shared_ptr<T> GameObject::GetComponentInParent() const {
    for (auto go = std::const_pointer_cast<GameObject>(
             std::static_pointer_cast<const GameObject>(shared_from_this()));
         go; go = go->parent())
        if (auto t = go->GetComponent<T>()) return t;
    return nullptr;
}

template <class T>
std::shared_ptr<T> Component::GetComponent() const {
    auto go = gameObject();
    return go ? go->GetComponent<T>() : nullptr;
}

}  // namespace engine
