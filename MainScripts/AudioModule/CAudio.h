#pragma once
// An audio request: what is to be played (name, category, loop flag, volume, pitch), the load
// handle of its clip, and the player that plays it. A plain record that the manager owns; it is
// always held through std::shared_ptr because players refer back to the request they play.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Engine/Assets/AssetService.h"
#include "Engine/Audio/AudioClip.h"
#include "Engine/Core/Api.h"
#include "MainScripts/AudioModule/AudioType.h"

class CAudioManager;
class CAudioMono;

class HOTSHELL_API CAudio : public std::enable_shared_from_this<CAudio> {
public:
    CAudio() = default;
    virtual ~CAudio() = default;
    CAudio(const CAudio&) = delete;
    CAudio& operator=(const CAudio&) = delete;

    std::int32_t priority = 40;
    // Called by the manager once a short sound's clip is loaded and playing; may be empty.
    std::function<void(const std::shared_ptr<CAudio>&)> OnLoadComplete;
    std::string audioName;
    engine::AssetHandle OperationHandle;
    // The caller's own slot; the audio code neither sets nor reads it.
    std::any param;
    bool isActive = false;
    float volume = 1;
    bool isLoop = true;
    bool isPlaying = false;
    AudioType audioType{};
    float pitch = 1;
    // The owning manager. Weak: the manager owns its requests, not the other way round.
    std::weak_ptr<CAudioManager> mMgr;

    void Init(const std::shared_ptr<CAudioManager>& mgr);
    // Starts the clip on a pooled player; an absent clip does nothing.
    virtual void Play(const std::shared_ptr<engine::AudioClip>& clip);
    // Destroys the player's scene object if the request still holds it active.
    virtual void OnDestory();
    // Stops the sound and gives the player back to the pool.
    virtual void Hide();
    bool IsBGM() const noexcept { return audioType == AudioType::BGM; }

protected:
    // The pooled player, kept after the request is hidden. Weak: the player holds the request
    // it plays, and its scene object owns the player.
    std::weak_ptr<CAudioMono> audioMono;

    friend class CAudioManager;  // to let go of a player whose object it destroyed
};
