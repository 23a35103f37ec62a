#pragma once
// A request that plays on one of the manager's dedicated players instead of the pool: the music
// (CBGMAudio) and the looping track beside it (CLoopAudio). The player is made once, under the
// name of the first track it plays, and reused until its object is destroyed; it never enters
// the pool. Base is the request type this one refines, so a loop request is a music request
// whose own music player stays empty.
#include <memory>

#include "Engine/Core/Api.h"
#include "MainScripts/AudioModule/CAudio.h"

// The manager's dedicated players.
enum class DedicatedPlayer { Music, Loop };

template <class Base, DedicatedPlayer Which>
class HOTSHELL_API CDedicatedAudio : public Base {
public:
    // An absent clip does nothing; otherwise the clip plays on the dedicated player, made first
    // if the manager has none.
    void Play(const std::shared_ptr<engine::AudioClip>& clip) override;
    // What Base destroys, then the dedicated player's object if the request still holds it active.
    void OnDestory() override;
    // Stops the sound; the player stays the manager's.
    void Hide() override;

private:
    // The manager's dedicated player at the time of the last play. Weak, as the pooled one.
    std::weak_ptr<CAudioMono> mPlayer;
};
