#include "Engine/Core/GameObject.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "Engine/Core/Transform.h"
#include "Engine/Core/World.h"

namespace engine {
namespace {

// A copy of a short list of shared pointers, on the stack when it fits. Walks that call out to
// handlers take one so that the handlers may edit the list; an object seldom has more than a
// handful of components or children, so activating one allocates nothing.
template <class T>
class Snapshot {
public:
    explicit Snapshot(const std::vector<std::shared_ptr<T>>& from) : mSize(from.size()) {
        if (mSize <= kInline) std::copy(from.begin(), from.end(), mInline.begin());
        else mHeap = from;
    }
    std::shared_ptr<T>* begin() noexcept { return mSize <= kInline ? mInline.data() : mHeap.data(); }
    std::shared_ptr<T>* end() noexcept { return begin() + mSize; }
    std::reverse_iterator<std::shared_ptr<T>*> rbegin() noexcept { return std::reverse_iterator(end()); }
    std::reverse_iterator<std::shared_ptr<T>*> rend() noexcept { return std::reverse_iterator(begin()); }

private:
    static constexpr std::size_t kInline = 8;
    std::size_t mSize;
    std::array<std::shared_ptr<T>, kInline> mInline;
    std::vector<std::shared_ptr<T>> mHeap;
};

}  // namespace

GameObject::~GameObject() {
    for (auto& c : mComponents) c->mGameObjectRaw = nullptr;
    for (auto& child : mChildren) child->mParentRaw = nullptr;
}

void GameObject::Register() {
    World::Get().AddRoot(std::static_pointer_cast<GameObject>(shared_from_this()));
}

void GameObject::AddComponentImpl(const std::shared_ptr<Component>& c, Component::UpdateFn update) {
    mComponents.push_back(c);
    ++mComponentsVersion;
    c->Attach(std::static_pointer_cast<GameObject>(shared_from_this()), update);
}

void GameObject::RemoveComponent(const Component* c) {
    auto it = std::find_if(mComponents.begin(), mComponents.end(),
                           [c](const auto& p) { return p.get() == c; });
    if (it == mComponents.end()) return;
    if (mWalk) mWalk->left.push_back(std::move(*it));
    mComponents.erase(it);
    ++mComponentsVersion;
}

void GameObject::SetActive(bool active) {
    if (mActiveSelf == active || IsDestroyed()) return;
    mActiveSelf = active;
    RefreshHierarchy();
}

void GameObject::RefreshHierarchy() {
    const GameObject* p = mParentRaw;
    bool now = mActiveSelf && (!p || p->mActiveInHierarchy);
    if (now == mActiveInHierarchy) return;
    mActiveInHierarchy = now;

    // Handlers may add or remove components. A visit brings a component up to date with the
    // object as it is at that moment, so visiting one again delivers nothing; when the list
    // changes under the walk it starts over rather than skip a component. What leaves meanwhile
    // is kept until the outermost walk is over.
    Walk walk;
    struct Guard {
        GameObject& go;
        const bool outermost;
        ~Guard() {
            if (outermost) go.mWalk = nullptr;
        }
    } guard{*this, !mWalk};
    if (guard.outermost) mWalk = &walk;
    for (std::size_t i = 0; i < mComponents.size();) {
        const std::uint32_t version = mComponentsVersion;
        mComponents[i]->RefreshActive();
        i = version == mComponentsVersion ? i + 1 : 0;
    }

    if (mChildren.empty()) return;
    Snapshot children(mChildren);
    for (auto& child : children) child->RefreshHierarchy();
}

void GameObject::Detach() {
    auto self = std::static_pointer_cast<GameObject>(shared_from_this());
    if (mWalk && !mWalk->self) mWalk->self = self;  // the scene's reference is about to go
    if (auto p = mParent.lock()) {
        auto& siblings = p->mChildren;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
        mParent.reset();
        mParentRaw = nullptr;
    } else {
        World::Get().RemoveRoot(this);
    }
}

void GameObject::SetParent(const std::shared_ptr<GameObject>& parent) {
    if (IsDestroyed() || parent.get() == mParent.lock().get()) return;
    for (auto p = parent; p; p = p->parent())
        if (p.get() == this) return;  // would make a cycle
    auto self = std::static_pointer_cast<GameObject>(shared_from_this());
    Detach();
    if (parent) {
        mParent = parent;
        mParentRaw = parent.get();
        parent->mChildren.push_back(self);
    } else {
        World::Get().AddRoot(self);
    }
    // The own flag stays; the hierarchy flag follows the new parent.
    RefreshHierarchy();
}

void GameObject::MarkDontDestroyOnLoad() {
    // Only roots survive on their own; a child survives with its root.
    auto root = std::static_pointer_cast<GameObject>(shared_from_this());
    while (auto p = root->parent()) root = p;
    root->mDontDestroyOnLoad = true;
}

bool GameObject::IsDontDestroyOnLoad() const noexcept {
    const GameObject* root = this;
    std::shared_ptr<GameObject> p;
    while ((p = root->parent())) root = p.get();
    return root->mDontDestroyOnLoad;
}

void GameObject::DestroyNow() {
    if (IsDestroyed()) return;
    auto hold = shared_from_this();
    if (!mChildren.empty()) {
        Snapshot children(mChildren);
        for (auto& child : children) child->DestroyNow();
    }
    // Components go last to first, the transform last of all.
    Snapshot components(mComponents);
    for (auto it = components.rbegin(); it != components.rend(); ++it) (*it)->DestroyNow();
    Detach();
    Object::DestroyNow();
}

}  // namespace engine
