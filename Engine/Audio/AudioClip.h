#pragma once
// A decoded audio clip: its name and length. Headless playback needs nothing more; the samples
// are kept for a device sink that may want them.
#include <memory>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Object.h"

namespace engine {

class HOTSHELL_API AudioClip : public Object {
public:
    AudioClip(std::string name, float lengthSeconds, int channels = 1, int sampleRate = 44100,
              std::vector<float> samples = {})
        : Object(std::move(name)),
          mLength(lengthSeconds),
          mChannels(channels),
          mSampleRate(sampleRate),
          mSamples(std::move(samples)) {}
    float length() const noexcept { return mLength; }
    int channels() const noexcept { return mChannels; }
    int frequency() const noexcept { return mSampleRate; }
    const std::vector<float>& samples() const noexcept { return mSamples; }

private:
    float mLength;
    int mChannels;
    int mSampleRate;
    std::vector<float> mSamples;
};

}  // namespace engine
