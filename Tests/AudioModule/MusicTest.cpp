// The manager's set-up, pool, volumes, background music with its lock, and the looping track.
#include <gtest/gtest.h>

#include "Tests/AudioModule/AudioFixture.h"

using namespace engine;
using audio_test::AudioTest;

namespace {

// Drives a manager with real WAV files and whole frames, then reads the result from its dedicated
// music and loop players. A play call only starts a load, so a test steps frames until the sound
// is heard before it looks at volume, position or clip. Both volumes start at 0, and music does
// not load at 0, so a test that wants music raises the music volume first. LiveLoads shows after
// each change of track whether the replaced load was released.
class MusicTest : public AudioTest {
protected:
    MusicTest() {
        Wav("bgm_a", 5);
        Wav("bgm_b", 5);
        Wav("loop_a", 5);
        mgr = MakeManager();
    }
    // Null until the first music has started, so tests use it after UntilPlaying has succeeded or
    // check it first.
    std::shared_ptr<AudioSource> Music() const { return mgr->bgmMono ? mgr->bgmMono->audioSource : nullptr; }
    std::string MusicClip() const { return Music() && Music()->clip() ? Music()->clip()->name() : ""; }
};

TEST_F(MusicTest, WakingSetsUpTheManager) {
    EXPECT_EQ(CAudioManager::Instance, mgr);
    EXPECT_TRUE(mgr->gameObject()->IsDontDestroyOnLoad());
    EXPECT_TRUE(mgr->isPlayBgmAudio);
    EXPECT_TRUE(mgr->isPlayEffectAudio);
    EXPECT_EQ(mgr->BGMAudioVolume(), 0.0f);
    EXPECT_EQ(mgr->EffectAudioVolume(), 0.0f);
    EXPECT_FALSE(mgr->IsLockBGM());
    EXPECT_EQ(mgr->Root(), mgr->transform());

    auto second = MakeManager("second");
    // Instance follows the manager that woke last, so the rest of the test uses mgr to show that
    // the first one does not depend on it.
    EXPECT_EQ(CAudioManager::Instance, second);
    mgr->SetBgmValue(0.5f);
    mgr->PlayBGM("bgm_a");
    EXPECT_TRUE(UntilPlaying("bgmMono_bgm_a")) << "the first manager keeps working";
}

TEST_F(MusicTest, ReleasingAPlayerOutsideTheActiveListChangesNothing) {
    auto stray = GameObject::Create("stray")->AddComponent<CAudioMono>();
    mgr->ReleaseAudioMono(stray);
    mgr->ReleaseAudioMono(nullptr);
    // GetAudioMono takes the next idle player, so null means that neither release put anything in
    // the queue.
    EXPECT_EQ(mgr->GetAudioMono(), nullptr);
}

TEST_F(MusicTest, MusicAtVolumeZeroWaitsForTheFirstAudibleVolume) {
    mgr->PlayBGM("bgm_a");
    Frames(5);
    EXPECT_EQ(LiveLoads(), 0u) << "nothing loads while the music volume is 0";
    EXPECT_EQ(mgr->bgmMono, nullptr);

    // PlayBGM kept only the name at volume 0; this change starts the load for it.
    mgr->SetBgmValue(0.5f);
    ASSERT_TRUE(UntilPlaying("bgmMono_bgm_a"));
    EXPECT_FLOAT_EQ(Music()->volume(), 0.5f);
    EXPECT_TRUE(Music()->loop());
}

TEST_F(MusicTest, VolumeStepsBelowAThousandthChangeNothing) {
    mgr->SetBgmValue(0.5f);
    mgr->PlayBGM("bgm_a");
    ASSERT_TRUE(UntilPlaying("bgmMono_bgm_a"));
    // The source is muted by hand so that an ignored volume change can be told from an applied
    // one: applying it would bring the volume back up from 0.
    mgr->bgmMono->SetAudioState(false);
    // The step from 0.5 is 0.0009, under the 0.001 limit; the later 0.502 is a step of 0.002 and
    // passes.
    mgr->SetBgmValue(0.5009f);
    EXPECT_FLOAT_EQ(mgr->BGMAudioVolume(), 0.5f);
    EXPECT_FLOAT_EQ(Music()->volume(), 0.0f) << "not even the switch is applied";
    mgr->SetBgmValue(0.502f);
    EXPECT_FLOAT_EQ(Music()->volume(), 0.502f);

    mgr->SetEffectValue(0.3f);
    mgr->SetEffectValue(0.3005f);
    EXPECT_FLOAT_EQ(mgr->EffectAudioVolume(), 0.3f);
}

TEST_F(MusicTest, VolumeZeroSilencesAndRaisingItRestartsTheTrack) {
    mgr->SetBgmValue(0.5f);
    mgr->PlayBGM("bgm_a");
    ASSERT_TRUE(UntilPlaying("bgmMono_bgm_a"));
    Frames(30);
    mgr->SetBgmValue(0);
    EXPECT_FLOAT_EQ(Music()->volume(), 0.0f);
    EXPECT_TRUE(Music()->isPlaying()) << "the track runs on silently";
    const float before = Music()->time();
    // The position must be well past the start, because the restart below is recognised by the
    // time falling under this value.
    ASSERT_GT(before, 0.4f);

    // The old playback becomes audible inside this call, while the same track is loaded again and
    // starts from 0 some frames later.
    mgr->SetBgmValue(0.5f);
    EXPECT_FLOAT_EQ(Music()->volume(), 0.5f) << "audible at once";
    ASSERT_TRUE(FramesUntil([&] { return Music()->time() < before; }, 2000)) << "the reload restarts it";
    EXPECT_TRUE(Music()->isPlaying());
    EXPECT_EQ(LiveLoads(), 1u) << "the replaced request's load was given back";
}

TEST_F(MusicTest, LockedMusicRequestStopsTheMusicAndStartsNothing) {
    mgr->SetBgmValue(0.5f);
    mgr->PlayBGM("bgm_a");
    ASSERT_TRUE(UntilPlaying("bgmMono_bgm_a"));
    mgr->SetIsLockBGM(true);
    EXPECT_TRUE(Music()->isPlaying()) << "setting the lock stops nothing";
    // Under the lock the request still stops bgm_a and releases its load, but no load for bgm_b
    // follows.
    mgr->PlayBGM("bgm_b");
    Frames(5);
    EXPECT_FALSE(Music()->isPlaying());
    EXPECT_EQ(LiveLoads(), 0u);

    // The stop emptied the kept name, so raising the volume later loads nothing.
    mgr->SetBgmValue(0);
    mgr->SetBgmValue(0.5f);
    Frames(5);
    EXPECT_EQ(LiveLoads(), 0u);

    mgr->SetIsLockBGM(false);
    mgr->PlayBGM("bgm_b");
    // The player object is still named bgmMono_bgm_a, so only the clip's name tells which track it
    // plays.
    ASSERT_TRUE(FramesUntil([&] { return Music()->isPlaying(); }, 2000));
    EXPECT_EQ(MusicClip(), "bgm_b");
}

TEST_F(MusicTest, StopBGMWithoutMusicKeepsTheName) {
    mgr->PlayBGM("bgm_a");  // volume 0: only the name is kept
    // With no music player there is nothing to stop and the kept name survives, unlike a stop of
    // playing music, which empties it.
    mgr->StopBGM();
    mgr->SetBgmValue(0.5f);
    EXPECT_TRUE(UntilPlaying("bgmMono_bgm_a"));
}

TEST_F(MusicTest, StopBGMDoesNotCancelAPendingLoad) {
    mgr->SetBgmValue(0.5f);
    mgr->PlayBGM("bgm_a");
    // No frame has run since PlayBGM, so the load is still pending and no player exists that the
    // stop could act on.
    mgr->StopBGM();
    EXPECT_TRUE(UntilPlaying("bgmMono_bgm_a"));
}

TEST_F(MusicTest, SameTrackKeepsPlayingAndAnotherSwitches) {
    mgr->SetBgmValue(0.5f);
    mgr->PlayBGM("bgm_a");
    ASSERT_TRUE(UntilPlaying("bgmMono_bgm_a"));
    Frames(30);
    const float at = Music()->time();
    mgr->PlayBGM("bgm_a");
    Frames(10);
    EXPECT_GT(Music()->time(), at) << "asking for the playing track does not restart it";
    // A second load here would mean that the repeated request was not recognised as the current
    // track.
    EXPECT_EQ(LiveLoads(), 1u);

    mgr->PlayBGM("bgm_b");
    ASSERT_TRUE(FramesUntil([&] { return MusicClip() == "bgm_b" && Music()->isPlaying(); }, 2000));
    EXPECT_EQ(Players().size(), 1u) << "one music player, keeping its first name";
    EXPECT_EQ(LiveLoads(), 1u) << "the stopped track's load was given back";
}

TEST_F(MusicTest, OnlyTheLatestOverlappingLoadPlays) {
    mgr->SetBgmValue(0.5f);
    mgr->PlayBGM("bgm_a");
    mgr->PlayBGM("bgm_b");  // before bgm_a has loaded
    std::vector<std::string> heard;
    ASSERT_TRUE(FramesUntil([&] {
        // Adds a name only when the clip changes. Had bgm_a played first, the list would reach two
        // names and the wait, which asks for exactly one, would time out.
        if (Music() && Music()->isPlaying() && (heard.empty() || heard.back() != MusicClip())) heard.push_back(MusicClip());
        return heard.size() == 1 && LiveLoads() == 1;
    }, 2000));
    Frames(10);
    EXPECT_EQ(heard, std::vector<std::string>{"bgm_b"}) << "the older load never plays under the newer request";
    EXPECT_EQ(LiveLoads(), 1u);
}

TEST_F(MusicTest, UnknownOrBrokenTracksWarn) {
    Broken("bgm_broken");
    mgr->SetBgmValue(0.5f);
    // A name without a file gives an invalid handle at once, so the warning is there before a
    // frame runs; the broken file below has a valid handle and fails only when its load completes.
    mgr->PlayBGM("no_such_track");
    EXPECT_TRUE(log.Contains("WARNING 资源不可用！no_such_track"));
    mgr->PlayLoop("no_such_loop");
    EXPECT_TRUE(log.Contains("WARNING 资源不可用！no_such_loop"));

    mgr->PlayBGM("bgm_broken");
    // Two warnings came from the missing names, so the third belongs to the broken file.
    ASSERT_TRUE(FramesUntil([&] { return !log.Texts(LogLevel::Warning).empty() && log.Texts(LogLevel::Warning).size() == 3; }, 2000));
    const auto warning = log.Texts(LogLevel::Warning).back();
    // rfind with position 0 tests for a prefix; the rest of the text comes from the decoder and is
    // not fixed.
    EXPECT_EQ(warning.rfind("instantiate error:", 0), 0u) << warning;
    EXPECT_NE(warning, "instantiate error:.....") << "the load's own message is given";
    EXPECT_EQ(mgr->bgmMono, nullptr);
}

TEST_F(MusicTest, LoopTakesTheMusicSwitchUntilStopped) {
    mgr->SetBgmValue(0.5f);
    mgr->SetEffectValue(0.3f);
    mgr->PlayBGM("bgm_a");
    ASSERT_TRUE(UntilPlaying("bgmMono_bgm_a"));
    mgr->PlayLoop("loop_a");
    ASSERT_TRUE(UntilPlaying("loopMono_loop_a"));
    auto loop = mgr->loopMono->audioSource;
    EXPECT_FALSE(mgr->isPlayBgmAudio);
    EXPECT_FLOAT_EQ(loop->volume(), 0.3f) << "a loop plays at the effect volume";
    EXPECT_FLOAT_EQ(Music()->volume(), 0.5f) << "the switch alone does not silence the music";

    mgr->SetEffectValue(0.9f);
    EXPECT_FLOAT_EQ(loop->volume(), 0.3f) << "effect changes never reach the loop player";
    // The loop has turned the music switch off, but the music source learns of it only at the next
    // change of the music volume, which therefore sets it to 0 instead of 0.7.
    mgr->SetBgmValue(0.7f);
    EXPECT_FLOAT_EQ(Music()->volume(), 0.0f);

    mgr->StopLoop();
    EXPECT_TRUE(mgr->isPlayBgmAudio);
    EXPECT_FALSE(loop->isPlaying());
    EXPECT_FALSE(mgr->loopMono->gameObject()->activeSelf());
    EXPECT_FLOAT_EQ(Music()->volume(), 0.0f) << "StopLoop alone does not switch the music back on";
    // The value must differ from 0.7 by more than the ignored step, otherwise the restored switch
    // would not reach the source.
    mgr->SetBgmValue(0.6f);
    EXPECT_FLOAT_EQ(Music()->volume(), 0.6f);
    EXPECT_EQ(LiveLoads(), 1u);
}

TEST_F(MusicTest, LoopAtMusicVolumeZeroNeverLoads) {
    mgr->PlayLoop("loop_a");
    // Unlike PlayBGM, a loop asked for at music volume 0 leaves no name behind, so raising the
    // volume starts nothing.
    mgr->SetBgmValue(0.5f);
    Frames(10);
    EXPECT_EQ(mgr->loopMono, nullptr);
    EXPECT_EQ(LiveLoads(), 0u);
}

TEST_F(MusicTest, SameLoopKeepsPlaying) {
    mgr->SetBgmValue(0.5f);
    mgr->PlayLoop("loop_a");
    ASSERT_TRUE(UntilPlaying("loopMono_loop_a"));
    Frames(30);
    auto loop = mgr->loopMono->audioSource;
    const float at = loop->time();
    mgr->PlayLoop("loop_a");
    Frames(10);
    EXPECT_GT(loop->time(), at);
    EXPECT_FALSE(mgr->isPlayBgmAudio);
}

}  // namespace

namespace {

// The lock is looked at before anything else: a request for the very track that plays is a
// music request too, and silences it.
TEST_F(MusicTest, LockSilencesARequestForThePlayingTrack) {
    mgr->SetBgmValue(0.5f);
    mgr->PlayBGM("bgm_a");
    ASSERT_TRUE(UntilPlaying("bgmMono_bgm_a"));
    mgr->SetIsLockBGM(true);
    // Without the lock this same call would leave the track playing and keep its load.
    mgr->PlayBGM("bgm_a");
    Frames(5);
    EXPECT_FALSE(Music()->isPlaying());
    EXPECT_EQ(LiveLoads(), 0u);
}

// A manager destroyed while its music or loop load is pending builds nothing when the load
// completes, and gives the load back.
TEST_F(MusicTest, DestroyedWhileLoadingBuildsNoPlayer) {
    // A pointer to the play method lets one body test both paths, since PlayBGM and PlayLoop take
    // the same argument.
    struct Case {
        const char* what;
        void (CAudioManager::*play)(const std::string&);
        const char* track;
    } cases[] = {{"music", &CAudioManager::PlayBGM, "bgm_a"}, {"loop", &CAudioManager::PlayLoop, "loop_a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = MakeManager(std::string("Doomed_") + c.what);
        // Holding the object and the manager keeps both readable after the destruction.
        auto root = manager->gameObject();
        manager->SetBgmValue(0.5f);
        ((*manager).*c.play)(c.track);
        // Exactly one load in the second round also shows that the first round left none behind.
        ASSERT_EQ(LiveLoads(), 1u);
        // Destroyed at once, so that the load cannot complete before the manager is gone
        // however fast the decoder is.
        engine::Object::DestroyImmediate(root);
        ASSERT_TRUE(FramesUntil([&] { return LiveLoads() == 0; }, 2000)) << "the pending load is given back";
        // Further frames give a late completion the chance to build a player, which the checks
        // below would find.
        Frames(5);
        EXPECT_TRUE(root->children().empty()) << "no player built under the destroyed manager";
        EXPECT_EQ(manager->bgmMono, nullptr);
        EXPECT_EQ(manager->loopMono, nullptr);
    }
}

}  // namespace
