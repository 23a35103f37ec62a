// Requests and players: what a play sets on the source, the end watcher, hiding and the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "Tests/AudioModule/AudioFixture.h"

using namespace engine;
using audio_test::AudioTest;

namespace {

// Plays hand-made requests with clips made in memory, so neither files nor loads take part. A
// request is tied to the manager by Init; its Play takes a pooled or dedicated player, whose
// CAudioMono starts the source and a watcher for the end of the clip. Hide, called by the test or
// caused by the watcher, switches the player off and returns a pooled one to the idle queue. Some
// tests put a CAudioMono on an object of its own to see it without a manager, and the last two
// check the idle queue alone.
class PlayerTest : public AudioTest {
protected:
    PlayerTest() { mgr = MakeManager(); }

    // T decides which player is used: CAudio takes a pooled one, CBGMAudio the music player,
    // CLoopAudio the loop player. The type is a separate field and must be passed to match.
    // Looping is off here although a new CAudio loops, so that clips can end.
    template <class T = CAudio>
    std::shared_ptr<T> Request(const std::string& name, AudioType type = AudioType::Click, bool loop = false) {
        auto audio = std::make_shared<T>();
        audio->Init(mgr);
        audio->audioName = name;
        audio->audioType = type;
        audio->isLoop = loop;
        return audio;
    }
    static std::shared_ptr<AudioClip> Clip(float seconds) { return std::make_shared<AudioClip>("clip", seconds); }
};

TEST_F(PlayerTest, NewRequestHasItsDefaults) {
    // Built directly, because Request overwrites the name, the type and the loop flag.
    CAudio audio;
    EXPECT_EQ(audio.priority, 40);
    EXPECT_EQ(audio.volume, 1.0f);
    EXPECT_EQ(audio.pitch, 1.0f);
    EXPECT_TRUE(audio.isLoop);
    EXPECT_FALSE(audio.isActive);
    EXPECT_FALSE(audio.isPlaying);
    EXPECT_EQ(static_cast<int>(audio.audioType), 0);
    EXPECT_FALSE(audio.OperationHandle.IsValid());
    EXPECT_FALSE(audio.OnLoadComplete);
    EXPECT_FALSE(audio.IsBGM());
    audio.audioType = AudioType::BGM;
    EXPECT_TRUE(audio.IsBGM());
}

TEST_F(PlayerTest, PitchOnlyForClipsLongerThanFourTenths) {
    struct Case {
        // The limit itself is excluded: a clip of 0.4 s keeps pitch 1.0, one of 0.5 s gets the
        // requested 1.5.
        float length;
        float expected;
    } cases[] = {{0.2f, 1.0f}, {0.4f, 1.0f}, {0.5f, 1.5f}, {3.0f, 1.5f}};
    for (const auto& c : cases) {
        auto audio = Request("p");
        audio->pitch = 1.5f;
        audio->Play(Clip(c.length));
        EXPECT_FLOAT_EQ(Source(Player("AudioSource_p"))->pitch(), c.expected) << "clip of " << c.length << " s";
        // Puts the player back so that the next round reuses it. Otherwise a second object of the
        // same name would appear and the lookup would go on finding the first.
        audio->Hide();
    }
}

TEST_F(PlayerTest, SoundStartsAtItsCategoryVolumeWhateverTheSwitch) {
    mgr->SetBgmValue(0.25f);
    mgr->SetEffectValue(0.6f);
    mgr->isPlayEffectAudio = false;

    auto music = Request<CBGMAudio>("m", AudioType::BGM, true);
    // Neither 0.9 nor the default 1.0 is heard below: music starts at 0.25 and the effect at 0.6,
    // both taken from the manager.
    music->volume = 0.9f;  // the request's own volume is never what is heard
    music->Play(Clip(5));
    EXPECT_FLOAT_EQ(Source(Player("bgmMono_m"))->volume(), 0.25f);

    auto effect = Request("e", AudioType::Battle);
    effect->Play(Clip(5));
    auto source = Source(Player("AudioSource_e"));
    EXPECT_FLOAT_EQ(source->volume(), 0.6f) << "the switch does not silence a sound at its start";
    // A step of 0.1 is large enough to be applied, and with the switch off it sets the source to 0
    // rather than to 0.7.
    mgr->SetEffectValue(0.7f);
    EXPECT_FLOAT_EQ(source->volume(), 0.0f) << "the next effect-volume change applies the switch";
}

TEST_F(PlayerTest, PlayerWithoutManagerPlaysAtFullVolume) {
    auto mono = GameObject::Create("lonely")->AddComponent<CAudioMono>();
    // No Init, so there is no manager to ask for a category volume and the source gets 1.0, not
    // the request's 0.3.
    auto audio = std::make_shared<CAudio>();
    audio->volume = 0.3f;
    mono->Play(audio, Clip(1));
    EXPECT_FLOAT_EQ(mono->audioSource->volume(), 1.0f);
    EXPECT_TRUE(mono->audioSource->isPlaying());
    EXPECT_EQ(mono->AudioInfo(), audio);
}

TEST_F(PlayerTest, ClipEndHidesRequestAndPoolsPlayerWithinAFrame) {
    auto audio = Request("short");
    audio->Play(Clip(0.1f));
    // The object is fetched while it plays, but Player finds it when switched off too, since only
    // destroyed objects are left out.
    auto go = Player("AudioSource_short");
    auto source = Source(go);
    ASSERT_TRUE(audio->isActive && audio->isPlaying && source->isPlaying());

    ASSERT_TRUE(FramesUntil([&] { return !source->isPlaying(); }, 60));
    // The source stopped in this frame's update; the watcher saw it in the same frame.
    EXPECT_FALSE(audio->isPlaying);
    EXPECT_FALSE(audio->isActive);
    EXPECT_FALSE(go->activeSelf());
    EXPECT_EQ(mgr->GetAudioMono(), Mono(go)) << "the player went back to the idle queue";
}

TEST_F(PlayerTest, LoopingClipNeverEndsItsRequest) {
    auto audio = Request("loop", AudioType::Click, true);
    audio->Play(Clip(0.1f));
    // The same number of frames is enough for a 0.1 s clip without looping to end and be pooled,
    // as the test above shows.
    Frames(60);
    EXPECT_TRUE(audio->isActive);
    EXPECT_TRUE(audio->isPlaying);
    EXPECT_TRUE(Sounding(Player("AudioSource_loop")));
    EXPECT_EQ(mgr->GetAudioMono(), nullptr);
}

TEST_F(PlayerTest, HidingUnplayedOrHiddenRequestLeavesPoolAlone) {
    auto never = Request("never");
    // Set by hand to show that Hide clears the flag even when the request has never had a player.
    never->isPlaying = true;
    never->Hide();
    EXPECT_FALSE(never->isPlaying);
    EXPECT_EQ(mgr->GetAudioMono(), nullptr);

    auto audio = Request("twice");
    audio->Play(Clip(5));
    audio->Hide();
    audio->Hide();
    auto mono = Mono(Player("AudioSource_twice"));
    // Each call takes one player out, so the second call would return the same player again if the
    // second Hide had queued it twice.
    EXPECT_EQ(mgr->GetAudioMono(), mono);
    EXPECT_EQ(mgr->GetAudioMono(), nullptr) << "the player is queued once";
}

TEST_F(PlayerTest, OnDestoryDestroysOnlyAnActivePlayer) {
    auto hidden = Request("hidden");
    hidden->Play(Clip(5));
    hidden->Hide();
    // The request is no longer active, so its player stays in the pool and is there for the next
    // request to take.
    hidden->OnDestory();
    auto active = Request("active");
    active->Play(Clip(5));  // takes the hidden request's player from the pool
    active->OnDestory();
    Frames(1);
    // An empty list proves two things: both requests used one player, and destroying the active
    // one removed it.
    EXPECT_TRUE(Players().empty());

    auto kept = Request("kept");
    kept->Play(Clip(5));
    kept->Hide();
    kept->OnDestory();
    Frames(1);
    EXPECT_NE(Player("AudioSource_kept"), nullptr);
}

TEST_F(PlayerTest, PooledPlayerKeepsTheNameOfItsFirstSound) {
    auto first = Request("first");
    first->Play(Clip(5));
    first->Hide();
    auto second = Request("second");
    second->Play(Clip(5));
    ASSERT_EQ(Players().size(), 1u);
    // The name is given when the object is created, so lookups for a reused player must use the
    // first sound's name.
    EXPECT_EQ(Players()[0]->name(), "AudioSource_first");
    EXPECT_TRUE(Sounding(Players()[0]));
}

TEST_F(PlayerTest, HiddenRequestPlayedAgainNeverSharesAPlayer) {
    auto a = Request("a");
    a->Play(Clip(5));
    a->Hide();
    auto b = Request("b");
    b->Play(Clip(5));  // takes a's old player
    // The old player now belongs to b and the pool is empty, so a must get a new one; going back
    // to its former player would cut b off.
    a->Play(Clip(5));
    auto players = Players();
    ASSERT_EQ(players.size(), 2u);
    EXPECT_EQ(Mono(players[0])->AudioInfo(), b);
    EXPECT_EQ(Mono(players[1])->AudioInfo(), a) << "a new player, named after a again";
    EXPECT_EQ(players[1]->name(), "AudioSource_a");
    EXPECT_TRUE(Sounding(players[0]));
    EXPECT_TRUE(Sounding(players[1]));

    // An active request played again stays on its own player.
    a->Play(Clip(5));
    EXPECT_EQ(Players().size(), 2u);
}

TEST_F(PlayerTest, DedicatedPlayerIsRemadeOnlyAfterItsObjectIsDestroyed) {
    auto music = Request<CBGMAudio>("one", AudioType::BGM, true);
    music->Play(Clip(5));
    auto first = Player("bgmMono_one");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mgr->bgmMono, Mono(first));

    Request<CBGMAudio>("two", AudioType::BGM, true)->Play(Clip(5));
    EXPECT_EQ(Players().size(), 1u) << "the music player is reused under its first name";

    // The object goes away behind the manager's back. The next music request must notice that
    // bgmMono refers to a destroyed object and build a new one, which then carries that request's
    // name.
    Object::Destroy(first);
    Frames(1);
    Request<CBGMAudio>("three", AudioType::BGM, true)->Play(Clip(5));
    auto remade = Player("bgmMono_three");
    ASSERT_NE(remade, nullptr);
    EXPECT_EQ(mgr->bgmMono, Mono(remade));

    auto loop = Request<CLoopAudio>("l", AudioType::Loop, true);
    loop->Play(Clip(5));
    EXPECT_EQ(mgr->loopMono, Mono(Player("loopMono_l")));
    EXPECT_EQ(mgr->bgmMono, Mono(remade)) << "a loop never touches the music player";
    // Hiding only switches a dedicated player off; the empty idle queue below shows that short
    // sounds cannot pick it up.
    loop->Hide();
    EXPECT_FALSE(Player("loopMono_l")->activeSelf());
    EXPECT_EQ(mgr->GetAudioMono(), nullptr) << "dedicated players never enter the pool";
}

TEST_F(PlayerTest, PlayOverAPlayingClipRestartsWithOneWatcher) {
    auto mono = GameObject::Create("p")->AddComponent<CAudioMono>();
    auto audio = std::make_shared<CAudio>();
    // A new request loops by default, and a looping clip would never let the watcher finish.
    audio->isLoop = false;
    auto longer = Clip(5);
    mono->Play(audio, longer);
    Frames(10);
    auto shorter = Clip(0.2f);
    mono->Play(audio, shorter);
    // The second play must replace the first watcher. A leftover one would be counted here and
    // could act on the request a second time.
    EXPECT_EQ(mono->RunningRoutineCount(), 1u);
    EXPECT_EQ(mono->audioSource->clip(), shorter);
    EXPECT_FLOAT_EQ(mono->audioSource->time(), 0.0f);
    ASSERT_TRUE(FramesUntil([&] { return !mono->isPlaying; }, 60));
    EXPECT_EQ(mono->RunningRoutineCount(), 0u);
}

TEST_F(PlayerTest, ResultThatIsNoClipPlaysNothingAndHidesAtOnce) {
    auto mono = GameObject::Create("p")->AddComponent<CAudioMono>();
    auto audio = std::make_shared<CAudio>();
    // Raised by hand so that the reset is visible. With no clip the source does not play, so the
    // watcher finds the end on its first step and hides the request before Play returns.
    audio->isPlaying = true;
    mono->Play(audio, std::make_shared<Object>("not a clip"));
    EXPECT_EQ(mono->audioSource->clip(), nullptr);
    EXPECT_FALSE(mono->isPlaying);
    EXPECT_FALSE(audio->isPlaying) << "the watcher's first step ran inside the play";
    EXPECT_EQ(mono->RunningRoutineCount(), 0u);
}

TEST_F(PlayerTest, AbsentClipLeavesRequestUntouched) {
    auto audio = Request("none");
    audio->Play(nullptr);
    auto destroyed = Clip(1);
    // The pointer is still set after this, yet a destroyed clip has to count as absent just like
    // null.
    Object::DestroyImmediate(destroyed);
    audio->Play(destroyed);
    EXPECT_FALSE(audio->isPlaying);
    EXPECT_FALSE(audio->isActive);
    EXPECT_TRUE(Players().empty());
}

}  // namespace

// The idle-player queue hands players back oldest first across wraps and growth, and a taken
// slot no longer holds its player.
TEST(CMonoQueue, FirstInFirstOutAcrossWrapAndGrowth) {
    std::vector<std::shared_ptr<CAudioMono>> monos;
    for (int i = 0; i < 20; ++i) monos.push_back(std::make_shared<CAudioMono>());
    CMonoQueue queue;
    std::size_t next = 0, taken = 0;
    // Three pushes and one pop a round leave two more inside each time: after six rounds 18 have
    // gone in, 6 have come out and 12 remain.
    for (int round = 0; round < 6; ++round) {  // pushes outrun pops, so the ring wraps and grows
        for (int i = 0; i < 3 && next < monos.size(); ++i) queue.push_back(monos[next++]);
        ASSERT_EQ(queue.pop_front(), monos[taken]);
        EXPECT_FALSE(queue.contains(monos[taken]));
        // The list holds the one expected reference; a slot not emptied by the pop would make it
        // 2.
        EXPECT_EQ(monos[taken].use_count(), 1);  // nothing left of it in the ring
        ++taken;
    }
    while (next < monos.size()) queue.push_back(monos[next++]);
    EXPECT_TRUE(queue.contains(monos.back()));
    while (!queue.empty()) EXPECT_EQ(queue.pop_front(), monos[taken++]);
    EXPECT_EQ(taken, monos.size());
    queue.push_back(monos[0]);
    // Clearing must drop the references too, not just reset the size, which the count of 1 below
    // confirms.
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(monos[0].use_count(), 1);
}

// Random pushes, pops, searches and clears against a plain first-in-first-out model: the ring
// keeps the model's order and membership through every wrap and growth, and holds a reference to
// exactly the players the model holds.
TEST(CMonoQueue, MatchesFirstInFirstOutModel) {
    std::vector<std::shared_ptr<CAudioMono>> monos;
    for (int i = 0; i < 40; ++i) monos.push_back(std::make_shared<CAudioMono>());
    // A fixed seed gives the same sequence in each run, so the step number in a failure message
    // can be reproduced.
    std::mt19937 rng(20261224);
    CMonoQueue queue;
    std::deque<std::shared_ptr<CAudioMono>> model;
    for (int step = 0; step < 4000; ++step) {
        // Of 16 values 8 push, 6 pop, 1 searches and 1 clears in one of eight cases. Pushes
        // outnumber pops, so the ring grows, while a clear about every 128 steps sends it back to
        // empty.
        const unsigned op = rng() % 16;
        // The same player may be picked while it is already queued, so the ring must also handle
        // duplicates.
        const auto& mono = monos[rng() % monos.size()];
        if (op < 8) {
            queue.push_back(mono);
            model.push_back(mono);
        } else if (op < 14) {
            // pop_front is called only when something is queued; an empty model skips the step.
            if (model.empty()) continue;
            ASSERT_EQ(queue.pop_front(), model.front()) << "step " << step;
            model.pop_front();
        } else if (op < 15) {
            EXPECT_EQ(queue.contains(mono), std::find(model.begin(), model.end(), mono) != model.end());
        } else if (rng() % 8 == 0) {
            queue.clear();
            model.clear();
        }
        ASSERT_EQ(queue.size(), model.size());
        ASSERT_EQ(queue.empty(), model.empty());
    }
    for (const auto& mono : monos) {
        const auto held = std::count(model.begin(), model.end(), mono);
        // Works for duplicates as well: a player queued twice is held once by the list, twice by
        // the model and twice by the ring, 5 in all.
        EXPECT_EQ(mono.use_count(), 1 + 2 * held);  // the list, the model and the ring
    }
    // Draining both to the end compares the order of whatever the random steps left behind.
    while (!model.empty()) {
        ASSERT_EQ(queue.pop_front(), model.front());
        model.pop_front();
    }
    EXPECT_TRUE(queue.empty());
}
