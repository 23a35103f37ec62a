#pragma once
// An audio source plays one clip. Headless playback: a playing source advances its position by
// frame delta x pitch each frame and stops at the clip's end unless it loops.
#include <memory>

#include "Engine/Audio/AudioClip.h"
#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"

namespace engine {

class HOTSHELL_API AudioSource : public Component {
public:
    const std::shared_ptr<AudioClip>& clip() const noexcept { return mClip; }
    void SetClip(std::shared_ptr<AudioClip> clip) { mClip = std::move(clip); }

    float time() const noexcept { return mTime; }
    void SetTime(float seconds) noexcept { mTime = seconds; }
    bool loop() const noexcept { return mLoop; }
    void SetLoop(bool loop) noexcept { mLoop = loop; }
    float volume() const noexcept { return mVolume; }
    void SetVolume(float v) noexcept { mVolume = v < 0 ? 0 : (v > 1 ? 1 : v); }
    float pitch() const noexcept { return mPitch; }
    void SetPitch(float p) noexcept { mPitch = p; }

    // Starts the clip from the current position; does nothing without a present clip or while
    // the source is not enabled and active.
    void Play();
    void Stop();
    bool isPlaying() const noexcept { return mPlaying; }

protected:
    void Update() override;
    void OnDisable() override { mPlaying = false; }

private:
    std::shared_ptr<AudioClip> mClip;
    float mTime = 0;
    float mVolume = 1;
    float mPitch = 1;
    bool mLoop = false;
    bool mPlaying = false;
};

}  // namespace engine
