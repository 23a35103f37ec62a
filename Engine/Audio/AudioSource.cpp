/*
 * Moves a play position through the clip by frame time: Play starts it, Update advances it and
 * wraps or ends it, Stop rewinds it.
 */
#include "Engine/Audio/AudioSource.h"

#include <cmath>

#include "Engine/Core/Time.h"

namespace engine {

void AudioSource::Play() {
    if (!Present(mClip) || !isActiveAndEnabled()) return;
    if (mTime >= mClip->length()) mTime = 0;
    mPlaying = true;
}

void AudioSource::Stop() {
    mPlaying = false;
    mTime = 0;
}

void AudioSource::Update() {
    if (!mPlaying) return;
    if (!Present(mClip)) {
        mPlaying = false;
        return;
    }
    const float length = mClip->length();
    mTime += Time::deltaTime() * mPitch;
    if (mTime < length) return;
    if (mLoop && length > 0) {
        // With length 2, position 2.5 becomes 0.5, so the overshoot is kept.
        mTime = std::fmod(mTime, length);
    } else {
        mPlaying = false;
        mTime = 0;
    }
}

}  // namespace engine
