#pragma once
// The place of a scene object in the hierarchy. Every object has exactly one Transform (a
// RectTransform for UI objects); parent and children are kept by the objects themselves.
#include <memory>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"

namespace engine {

class HOTSHELL_API Transform : public Component {
public:
    std::shared_ptr<Transform> parent() const;
    // A null parent makes the object a root of the scene.
    void SetParent(const std::shared_ptr<Transform>& parent);
    std::size_t childCount() const noexcept;
    std::shared_ptr<Transform> GetChild(std::size_t index) const;
};

}  // namespace engine
