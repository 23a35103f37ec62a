#pragma once
// The music request: plays on the manager's one dedicated music player instead of the pool.
#include <memory>

#include "MainScripts/AudioModule/CAudio.h"

class CBGMAudio : public CAudio {
public:
    void Play(const std::shared_ptr<engine::AudioClip>& clip) override;
    void OnDestory() override;
    void Hide() override;

private:
    // The manager's music player at the time of the last play.
    std::weak_ptr<CAudioMono> bgmMono;
};
