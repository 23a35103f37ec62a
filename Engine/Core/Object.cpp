#include "Engine/Core/Object.h"

#include "Engine/Core/World.h"

namespace engine {

void Object::Destroy(const std::shared_ptr<Object>& obj) {
    if (!obj || obj->mDestroyed || obj->mDestroyPending) return;
    obj->mDestroyPending = true;
    World::Get().MarkForDestroy(obj);
}

void Object::DestroyImmediate(const std::shared_ptr<Object>& obj) {
    if (!obj || obj->mDestroyed) return;
    auto hold = obj;  // the teardown may drop the last other owner
    obj->DestroyNow();
}

}  // namespace engine
