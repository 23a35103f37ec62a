#pragma once
// The looping track beside the music: plays on the manager's dedicated loop player. The music
// player slot it inherits stays empty.
#include <memory>

#include "MainScripts/AudioModule/CBGMAudio.h"

class CLoopAudio : public CBGMAudio {
public:
    void Play(const std::shared_ptr<engine::AudioClip>& clip) override;
    void OnDestory() override;
    void Hide() override;

private:
    // The manager's loop player at the time of the last play.
    std::weak_ptr<CAudioMono> loopMono;
};
