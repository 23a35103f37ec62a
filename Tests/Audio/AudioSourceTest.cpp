/*
 * Checks when an audio source plays and where its position stands while frames of chosen lengths
 * are run by hand. Clips are made from a name and a length alone, and time passes through Frames,
 * so the expected positions can be worked out exactly. Covered are the clip's end, looping, pitch,
 * stopping, disabling, a missing or destroyed clip, and the volume range.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Engine/Audio/AudioSource.h"
#include "Engine/Core/GameObject.h"
#include "Tests/Support/EngineFixture.h"

using namespace engine;

class AudioSourceTest : public testing_support::EngineTest {
protected:
    std::shared_ptr<AudioSource> MakeSource(float clipLength) {
        auto source = GameObject::Create("speaker")->AddComponent<AudioSource>();
        source->SetClip(std::make_shared<AudioClip>("clip", clipLength));
        return source;
    }
};

// Frame times are powers of two so that positions add up exactly.
TEST_F(AudioSourceTest, PlayingSourceAdvancesByDeltaTimesPitch) {
    struct Case {
        const char* name;
        float length, pitch;
        bool loop;
        int frames;
        float dt;
        bool playing;
        float time;
    };
    // The position is frames times dt times pitch, less whole clip lengths when looping. "loop
    // wraps" gives 5 * 0.125 * 2 = 1.25, so 0.25 in a clip of length 1; a single frame of 2.5
    // wraps twice to 0.5. Landing exactly on the end counts as reaching it: without looping the
    // source stops and returns to 0, with looping it plays on from 0.
    const Case cases[] = {
        {"half way", 1, 1, false, 4, 0.125f, true, 0.5f},
        {"double pitch", 1, 2, false, 3, 0.125f, true, 0.75f},
        {"half pitch", 1, 0.5f, false, 8, 0.125f, true, 0.5f},
        {"reaches the end exactly", 1, 2, false, 4, 0.125f, false, 0},
        {"runs past the end", 1, 1, false, 3, 0.5f, false, 0},
        {"loop wraps", 1, 2, true, 5, 0.125f, true, 0.25f},
        {"one long frame wraps past several ends", 1, 1, true, 1, 2.5f, true, 0.5f},
        {"loop at the end exactly", 1, 1, true, 2, 0.5f, true, 0},
        {"empty clip does not loop forever", 0, 1, true, 1, 0.125f, false, 0},
    };
    for (const auto& c : cases) {
        auto source = MakeSource(c.length);
        source->SetPitch(c.pitch);
        source->SetLoop(c.loop);
        source->Play();
        // For the zero-length clip only the state after the frame is checked, not the one right
        // after Play.
        if (c.length > 0) {
            EXPECT_TRUE(source->isPlaying()) << c.name;
        }
        Frames(c.frames, c.dt);
        EXPECT_EQ(source->isPlaying(), c.playing) << c.name;
        EXPECT_FLOAT_EQ(source->time(), c.time) << c.name;
        // Removes the speaker so that it takes no part in the frames of later cases.
        Object::DestroyImmediate(source->gameObject());
    }
}

TEST_F(AudioSourceTest, StoppedSourceStaysPutAndPlaysAgainFromTheStart) {
    auto source = MakeSource(1);
    source->Play();
    Frames(2, 0.25f);
    source->Stop();
    EXPECT_FALSE(source->isPlaying());
    // Stop rewinds to the start instead of pausing at the 0.5 reached.
    EXPECT_FLOAT_EQ(source->time(), 0);
    Frames(2, 0.25f);
    EXPECT_FLOAT_EQ(source->time(), 0);

    // Ended at the clip's end: Play starts over.
    source->Play();
    // Four frames of 0.25 reach the end of the clip; the fifth must not start it again.
    Frames(5, 0.25f);
    EXPECT_FALSE(source->isPlaying());
    source->Play();
    EXPECT_TRUE(source->isPlaying());
    Frames(1, 0.25f);
    EXPECT_FLOAT_EQ(source->time(), 0.25f);
}

TEST_F(AudioSourceTest, SourceCannotPlayWithoutAPresentClipOrWhileDisabled) {
    auto source = GameObject::Create("speaker")->AddComponent<AudioSource>();
    source->Play();
    EXPECT_FALSE(source->isPlaying());

    auto clip = std::make_shared<AudioClip>("clip", 1);
    source->SetClip(clip);
    source->SetEnabled(false);
    // Play on a disabled source is ignored even though a clip is set.
    source->Play();
    EXPECT_FALSE(source->isPlaying());

    source->SetEnabled(true);
    source->Play();
    source->SetEnabled(false);  // disabling stops it
    EXPECT_FALSE(source->isPlaying());

    source->SetEnabled(true);
    source->Play();
    Object::DestroyImmediate(clip);  // a clip released while playing stops the source
    // The shared pointer still holds the destroyed clip, so the source has to notice that it is no
    // longer present, not that the pointer is null. The test gives it one frame to do so.
    Frames(1);
    EXPECT_FALSE(source->isPlaying());
}

TEST_F(AudioSourceTest, VolumeIsClampedToZeroToOne) {
    struct Case {
        float set, expected;
    };
    // Covers values below, on, between and above the limits; the limits themselves pass unchanged.
    const Case cases[] = {{-0.5f, 0}, {0, 0}, {0.3f, 0.3f}, {1, 1}, {1.5f, 1}};
    auto source = MakeSource(1);
    for (const auto& c : cases) {
        source->SetVolume(c.set);
        EXPECT_FLOAT_EQ(source->volume(), c.expected) << c.set;
    }
}
