#pragma once
// Engine objects (scene objects, components, sources, clips, textures) are owned through
// std::shared_ptr. Destroying one marks it destroyed; its memory stays valid for as long as
// anyone holds it, so a stale reference is never a dangling pointer. "Present" means the
// reference is set and the object is not destroyed: Present() is the one test for that.
#include <memory>
#include <string>
#include <utility>

#include "Engine/Core/Api.h"

namespace engine {

class HOTSHELL_API Object : public std::enable_shared_from_this<Object> {
public:
    explicit Object(std::string name = {}) : mName(std::move(name)) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const std::string& name() const noexcept { return mName; }
    void SetName(std::string name) { mName = std::move(name); }

    bool IsDestroyed() const noexcept { return mDestroyed; }
    // True between Destroy() and the end of the frame that carries it out.
    bool IsDestroyPending() const noexcept { return mDestroyPending; }

    // Destroys the object at the end of the current frame: a scene object takes its children
    // and components with it, a component stops its routines.
    static void Destroy(const std::shared_ptr<Object>& obj);
    // Destroys the object now.
    static void DestroyImmediate(const std::shared_ptr<Object>& obj);

protected:
    // Called once when the object is destroyed; overrides tear down and then call the base.
    virtual void DestroyNow() { mDestroyed = true; }
    friend class World;

private:
    std::string mName;
    bool mDestroyed = false;
    bool mDestroyPending = false;
};

template <class T>
bool Present(const std::shared_ptr<T>& obj) noexcept {
    return obj && !obj->IsDestroyed();
}
template <class T>
bool Present(const T* obj) noexcept {
    return obj && !obj->IsDestroyed();
}
template <class T>
bool Present(const std::weak_ptr<T>& obj) noexcept {
    auto p = obj.lock();
    return p && !p->IsDestroyed();
}

}  // namespace engine
