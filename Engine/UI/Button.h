#pragma once
// A button with click listeners. Listeners stored in the scene (persistent ones) survive
// RemoveAllListeners, which takes out only those added at run time.
#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Delegate.h"

namespace engine {

class HOTSHELL_API ButtonClickedEvent {
public:
    using Listener = Delegate<void()>;
    void AddListener(Listener l) { mRuntime.Add(std::move(l)); }
    void RemoveListener(const Listener& l) { mRuntime.Remove(l); }
    void RemoveAllListeners() { mRuntime.Clear(); }
    // A listener that is part of the scene itself.
    void AddPersistentListener(Listener l) { mPersistent.Add(std::move(l)); }
    std::size_t RuntimeListenerCount() const noexcept { return mRuntime.Count(); }
    std::size_t PersistentListenerCount() const noexcept { return mPersistent.Count(); }
    // Scene listeners first, then those added at run time, each in the order added.
    void Invoke() const {
        mPersistent.Invoke();
        mRuntime.Invoke();
    }

private:
    MulticastDelegate<void()> mPersistent;
    MulticastDelegate<void()> mRuntime;
};

class HOTSHELL_API Button : public Component {
public:
    ButtonClickedEvent onClick;
    bool interactable = true;
    // What a user's click does: the listeners run if the button can be clicked now.
    void Click() const {
        if (interactable && isActiveAndEnabled()) onClick.Invoke();
    }
};

}  // namespace engine
