/*
 * Answers hierarchy questions by going through the owning game object, whose parent and children
 * are mapped back to their transforms, so no links are stored here.
 */
#include "Engine/Core/Transform.h"

#include "Engine/Core/GameObject.h"

namespace engine {

std::shared_ptr<Transform> Transform::parent() const {
    auto go = gameObject();
    auto p = go ? go->parent() : nullptr;
    return p ? p->transform() : nullptr;
}

void Transform::SetParent(const std::shared_ptr<Transform>& parent) {
    if (auto go = gameObject()) go->SetParent(parent ? parent->gameObject() : nullptr);
}

std::size_t Transform::childCount() const noexcept {
    auto go = gameObjectRaw();
    return go ? go->children().size() : 0;
}

std::shared_ptr<Transform> Transform::GetChild(std::size_t index) const {
    auto go = gameObjectRaw();
    // With 3 children, index 3 or a missing object gives null.
    if (!go || index >= go->children().size()) return nullptr;
    return go->children()[index]->transform();
}

}  // namespace engine
