// Talk, interface and battle sounds on the pooled players, the battle cap, and every stop and
// release down to the last load.
#include <gtest/gtest.h>

#include "Tests/AudioModule/AudioFixture.h"

using namespace engine;
using audio_test::AudioTest;

namespace {

// Plays short sounds from real files and judges the manager by two counts: players that sound and
// loads not yet released. A play call loads the file, and the finished load takes an idle player
// or creates one; a stop switches the player off for reuse and releases the load. Player objects
// keep the name of their first sound, so a test looks a reused one up by that name and asks its
// request which sound it plays now. The music volume stays at 0 except where a test needs music or
// a loop.
class ShortSoundTest : public AudioTest {
protected:
    ShortSoundTest() {
        for (const char* name : {"hit_1", "hit_2", "hit_3", "hit_4", "talk_a", "talk_b", "click", "bgm", "loop"})
            Wav(name, 5);
        // Short enough to end by itself during a test, unlike the 5 s files.
        Wav("blip", 0.1f);
        mgr = MakeManager();
        mgr->SetEffectValue(0.8f);
    }
    int SoundingCount() const {
        int n = 0;
        for (const auto& p : Players()) n += Sounding(p) ? 1 : 0;
        return n;
    }
    // Waits for exactly n, not at least n, so a test must be sure that the count does not already
    // hold before the change it waits for.
    bool UntilSounding(int n) {
        return FramesUntil([&] { return SoundingCount() == n; }, 2000);
    }
    // Whether some player plays a request of this asset name.
    bool SoundingAs(const std::string& audioName) const {
        for (const auto& p : Players())
            if (Sounding(p) && Mono(p)->AudioInfo() && Mono(p)->AudioInfo()->audioName == audioName) return true;
        return false;
    }
    std::shared_ptr<CAudio> RequestOn(const std::string& playerName) const {
        auto mono = Mono(Player(playerName));
        return mono ? mono->AudioInfo() : nullptr;
    }
};

TEST_F(ShortSoundTest, BattleCapStopsTheFourthOfFourSimultaneousLoads) {
    // None of the four is playing yet when it is requested, so the cap of three lets all of them
    // load; it is applied again once they start.
    for (const char* name : {"hit_1", "hit_2", "hit_3", "hit_4"}) mgr->PlayBattle(name);
    EXPECT_EQ(LiveLoads(), 4u) << "loads in flight are not counted";
    // The fourth sound gets a player object before it is stopped, hence four objects but three
    // that sound.
    ASSERT_TRUE(FramesUntil([&] { return Players().size() == 4; }, 2000));
    Frames(2);
    EXPECT_EQ(SoundingCount(), 3);
    EXPECT_EQ(LiveLoads(), 3u) << "the stopped sound's load went back";

    // With three playing, the next battle sound is not even loaded.
    mgr->PlayBattle("hit_4");
    mgr->PlayBattle("");
    EXPECT_EQ(LiveLoads(), 3u);
    Frames(5);
    EXPECT_EQ(SoundingCount(), 3);
}

TEST_F(ShortSoundTest, StopAllBattleLeavesTalkAndInterfaceSounds) {
    mgr->PlayBattle("hit_1");
    mgr->PlayBattle("hit_2");
    mgr->PlayTalk("talk_a", 1);
    mgr->PlayUI("click");
    ASSERT_TRUE(UntilSounding(4));
    mgr->StopAllBattle();
    EXPECT_EQ(SoundingCount(), 2);
    EXPECT_TRUE(Sounding(Player("AudioSource_talk_a")));
    EXPECT_TRUE(Sounding(Player("AudioSource_click")));
    EXPECT_EQ(LiveLoads(), 2u);

    // Both battle players are idle now and are reused oldest first.
    mgr->PlayBattle("hit_3");
    ASSERT_TRUE(UntilSounding(3));
    // hit_3 plays here: of the two idle players, the one that hit_1 used was queued first.
    EXPECT_TRUE(Sounding(Player("AudioSource_hit_1")));
    EXPECT_EQ(Players().size(), 4u);
}

TEST_F(ShortSoundTest, StopBattleStopsOneSoundOfAnyCategory) {
    mgr->PlayTalk("talk_a", 1);
    ASSERT_TRUE(UntilSounding(1));
    // StopBattle takes the request itself, not a name, and does not look at its category, so it
    // ends a talk as well.
    mgr->StopBattle(RequestOn("AudioSource_talk_a"));
    mgr->StopBattle(nullptr);
    EXPECT_EQ(SoundingCount(), 0);
    EXPECT_EQ(LiveLoads(), 0u);
}

TEST_F(ShortSoundTest, TalkReplacesTalkAndAnEmptyNameOnlyEndsIt) {
    mgr->PlayTalk("talk_a", 1);
    ASSERT_TRUE(UntilSounding(1));
    mgr->PlayTalk("talk_b", 1);
    // The first talk must have stopped inside the call above. Were it still playing, this wait
    // would end at once and the next check would read talk_a.
    ASSERT_TRUE(UntilPlaying("AudioSource_talk_a")) << "the pooled player is reused under its first name";
    EXPECT_EQ(RequestOn("AudioSource_talk_a")->audioName, "talk_b");
    EXPECT_EQ(SoundingCount(), 1);

    mgr->PlayTalk("", 1);
    EXPECT_EQ(SoundingCount(), 0);
    EXPECT_EQ(LiveLoads(), 0u);
}

TEST_F(ShortSoundTest, TwoTalksLoadingTogetherBothPlayAndTheLastStartedIsCurrent) {
    mgr->PlayTalk("talk_a", 1);
    // Neither talk has started, so this call finds no current talk to stop and both go on to play.
    mgr->PlayTalk("talk_b", 1);  // before talk_a has loaded
    ASSERT_TRUE(UntilSounding(2));
    // Only the talk that started last is remembered as current, so StopStory ends talk_b and
    // leaves talk_a alone.
    mgr->StopStory();
    EXPECT_EQ(SoundingCount(), 1);
    // Completions come in the order the loads were made, so talk_b started last.
    EXPECT_TRUE(Sounding(Player("AudioSource_talk_a")));
    EXPECT_EQ(RequestOn("AudioSource_talk_a")->audioName, "talk_a");
}

TEST_F(ShortSoundTest, InterfaceSoundReplacesTheCurrentOne) {
    mgr->PlayUI("click");
    ASSERT_TRUE(UntilSounding(1));
    mgr->PlayUI("blip");
    // Waits for the request's name, because the player keeps the name AudioSource_click whichever
    // sound it plays.
    ASSERT_TRUE(FramesUntil([&] { return RequestOn("AudioSource_click")->audioName == "blip"; }, 2000));
    EXPECT_EQ(Players().size(), 1u);
    mgr->StopClick();
    EXPECT_EQ(SoundingCount(), 0);
    EXPECT_EQ(LiveLoads(), 0u);
}

TEST_F(ShortSoundTest, SameNameRequestedTwiceWhileLoadingPlaysOnce) {
    mgr->PlayBattle("hit_1");
    // The second request takes the place of the first under the same name, so the first must
    // release its load and not start.
    mgr->PlayBattle("hit_1");
    ASSERT_TRUE(UntilSounding(1));
    Frames(5);
    EXPECT_EQ(Players().size(), 1u);
    EXPECT_EQ(LiveLoads(), 1u) << "the replaced request's load went back";
}

TEST_F(ShortSoundTest, SoundAtEffectVolumeZeroPlaysInaudibly) {
    // Volume 0 does not hold an effect back as it does music: the sound loads and runs, and can be
    // made audible later.
    mgr->SetEffectValue(0);
    mgr->PlayUI("click");
    ASSERT_TRUE(UntilSounding(1));
    EXPECT_FLOAT_EQ(Source(Player("AudioSource_click"))->volume(), 0.0f);
    mgr->SetEffectValue(0.4f);
    EXPECT_FLOAT_EQ(Source(Player("AudioSource_click"))->volume(), 0.4f);
}

TEST_F(ShortSoundTest, EndedSoundGoesBackToThePoolButKeepsItsLoad) {
    mgr->PlayUI("blip");
    ASSERT_TRUE(UntilSounding(1));
    // Waiting for one sound first is necessary, since a count of 0 also holds before the load is
    // in.
    ASSERT_TRUE(UntilSounding(0));
    EXPECT_FALSE(Player("AudioSource_blip")->activeSelf());
    EXPECT_EQ(LiveLoads(), 1u) << "the ended sound stays filed until released";
    mgr->StopClick();
    EXPECT_EQ(LiveLoads(), 0u);
}

TEST_F(ShortSoundTest, UnknownAndBrokenSoundsWarn) {
    Broken("broken");
    mgr->PlayUI("missing");
    EXPECT_TRUE(log.Contains("WARNING 资源不可用！"));
    mgr->PlayBattle("broken");
    ASSERT_TRUE(FramesUntil([&] { return log.Texts(LogLevel::Warning).size() == 2; }, 2000));
    const auto warning = log.Texts(LogLevel::Warning).back();
    EXPECT_EQ(warning.rfind("instantiate error:", 0), 0u) << warning;
    EXPECT_NE(warning, "instantiate error:.....");
    EXPECT_TRUE(Players().empty());

    // The failed request stays filed until a release clears its table.
    EXPECT_EQ(LiveLoads(), 1u);
    mgr->CloseAllUnlimited();
    EXPECT_EQ(LiveLoads(), 0u);
}

TEST_F(ShortSoundTest, CloseAllUnlimitedDestroysSoundsThatThenStopCounting) {
    for (const char* name : {"hit_1", "hit_2", "hit_3"}) mgr->PlayBattle(name);
    ASSERT_TRUE(UntilSounding(3));
    mgr->CloseAllUnlimited();
    Frames(1);
    EXPECT_TRUE(Players().empty());
    EXPECT_EQ(LiveLoads(), 0u);

    // With a cap of three, this request would be refused if the destroyed sounds were still
    // counted as playing.
    mgr->PlayBattle("hit_4");
    EXPECT_TRUE(UntilPlaying("AudioSource_hit_4")) << "destroyed battle sounds no longer count against the cap";
}

TEST_F(ShortSoundTest, ReleaseAllAudioGivesBackEveryLoadAndPlayer) {
    mgr->SetBgmValue(0.5f);
    mgr->PlayBGM("bgm");
    mgr->PlayLoop("loop");
    mgr->PlayTalk("talk_a", 1);
    mgr->PlayUI("blip");
    mgr->PlayBattle("hit_1");
    mgr->PlayBattle("hit_1");  // replaced while loading
    // Frames without time until every load is in, so the short blip cannot end before the last
    // load completes however slowly the decoder runs.
    ASSERT_TRUE(FramesUntil([&] { return SoundingCount() == 5; }, 20000, 0.0f));
    ASSERT_TRUE(UntilSounding(4));  // blip ended
    mgr->PlayBattle("hit_2");        // takes blip's idle player
    ASSERT_TRUE(FramesUntil([&] { return SoundingAs("hit_2"); }, 2000));
    // The count of playing battle sounds is two, hit_1 and hit_2, so the cap still allows a third.
    // No player is idle, so a sixth object is made.
    mgr->PlayBattle("hit_2");  // replaces the started one in its table; both play
    ASSERT_TRUE(FramesUntil([&] { return SoundingCount() == 6; }, 2000));
    EXPECT_EQ(Players().size(), 6u);
    mgr->PlayBGM("bgm");  // current and playing: kept
    mgr->PlayLoop("loop");

    // Must also reach the first hit_2, which is still playing although the second request has
    // taken its place in the table; the load count of 0 shows that it did.
    mgr->ReleaseAllAudio();
    EXPECT_EQ(LiveLoads(), 0u);
    Frames(1);
    auto left = Players();
    ASSERT_EQ(left.size(), 2u) << "only the dedicated players stay";
    for (const auto& p : left) EXPECT_FALSE(p->activeSelf()) << p->name();

    mgr->PlayUI("click");
    EXPECT_TRUE(UntilPlaying("AudioSource_click")) << "a new pooled player after a full release";
}

TEST_F(ShortSoundTest, DestroyingTheManagerReleasesEverything) {
    mgr->SetBgmValue(0.5f);
    mgr->PlayBGM("bgm");
    mgr->PlayBattle("hit_1");
    ASSERT_TRUE(UntilSounding(2));
    // The fixture's own pointer keeps the manager component readable afterwards, so the last check
    // can still compare it with Instance.
    Object::Destroy(mgr->gameObject());
    Frames(1);
    EXPECT_EQ(LiveLoads(), 0u);
    EXPECT_EQ(CAudioManager::Instance, mgr) << "Instance keeps pointing to it";
}

}  // namespace
