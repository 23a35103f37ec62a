#pragma once
// The canvas pre-render notification: raised once per frame before canvases are laid out.
// Handlers are added and removed by equality (the same operation on the same object).
#include "Engine/Core/Api.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/World.h"

namespace engine {

class HOTSHELL_API Canvas {
public:
    using Handler = Delegate<void()>;
    static void AddWillRenderCanvases(Handler h) { World::Get().PreRender().Add(std::move(h)); }
    static void RemoveWillRenderCanvases(const Handler& h) { World::Get().PreRender().Remove(h); }
    static bool HasWillRenderCanvases(const Handler& h) { return World::Get().PreRender().Contains(h); }
};

}  // namespace engine
