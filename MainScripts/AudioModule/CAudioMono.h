#pragma once
// An audio player: a component on a scene object of its own that owns one audio source, plays
// one clip at a time and polls the source once per frame to tell its request when the clip ends.
#include <memory>
#include <string>

#include "Engine/Audio/AudioSource.h"
#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Routine.h"

class CAudio;
class CAudioManager;
namespace engine {
class GameObject;
class Transform;
}

class HOTSHELL_API CAudioMono : public engine::Component {
public:
    std::shared_ptr<engine::AudioSource> audioSource;
    float volume = 0;
    bool isLoop = false;
    bool isPlaying = false;

    // A player on a new scene object of the given name under root.
    static std::shared_ptr<CAudioMono> Create(std::string name, const std::shared_ptr<engine::Transform>& root);

    // Plays result for audio; anything but an audio clip counts as no clip.
    void Play(std::shared_ptr<CAudio> audio, const std::shared_ptr<engine::Object>& result);
    // The same for a result already known to be a clip (or none): the requests' own path. mgr is
    // the request's manager, which the caller has at hand.
    void PlayClip(std::shared_ptr<CAudio> audio, const std::shared_ptr<engine::AudioClip>& clip,
                  const CAudioManager* mgr);
    // Sound on: the source takes the player's volume; off: 0. The clip keeps running either way.
    void SetAudioState(bool state);
    // Shell-internal: stops the source and the watcher and deactivates the player's object.
    void Hide();

    const std::shared_ptr<CAudio>& AudioInfo() const noexcept { return audioInfo; }

protected:
    void OnDestroy() override;

private:
    // The player's object, or null. While the player is present its object is alive.
    engine::GameObject* Owner() const noexcept { return gameObjectRaw(); }
    // mgr is the request's manager, or null.
    void InitAudioState(const CAudio* audio, const CAudioManager* mgr);
    engine::Routine UpdateAudio();

    // The request being played. Strong: a request that its tables have let go of still gets
    // hidden, and so gives its player back, when its clip ends.
    std::shared_ptr<CAudio> audioInfo;
    engine::RoutineHandle mPlayCor;
};
