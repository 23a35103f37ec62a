#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Time.h"
#include "Engine/UI/Image.h"
#include "Engine/UI/RectTransform.h"
#include "MainScripts/UI/LoadingAnimation.h"
#include "Tests/Support/EngineFixture.h"

using namespace engine;

class LoadingAnimationTest : public testing_support::EngineTest {
protected:
    // An animation of `frames` sprites named "0", "1", ... on one image.
    std::shared_ptr<LoadingAnimation> Make(int frames, int fps) {
        auto go = GameObject::Create<RectTransform>("loading");
        image = go->AddComponent<Image>();
        auto anim = go->AddComponent<LoadingAnimation>();
        anim->fps = fps;
        anim->imgSp = image;
        for (int i = 0; i < frames; ++i) anim->animationSprites.push_back(std::make_shared<Sprite>(std::to_string(i)));
        return anim;
    }
    std::string Shown() const { return image->sprite() ? image->sprite()->name() : "none"; }

    std::shared_ptr<Image> image;
};

// Frame times are powers of two so that the sums against the period are exact.
TEST_F(LoadingAnimationTest, StepsWhenTheTimeExceedsThePeriod) {
    struct Case {
        const char* name;
        int sprites, fps;
        float dt;
        int frames;
        const char* shown;
    };
    const Case cases[] = {
        {"exactly one period does not advance", 3, 4, 0.25f, 1, "0"},
        {"beyond one period advances", 3, 4, 0.25f, 2, "1"},
        {"remainder carries over", 3, 4, 0.25f, 3, "2"},
        {"last is followed by the first", 3, 4, 0.25f, 4, "0"},
        {"one step per engine frame after a slow one", 3, 4, 2.0f, 1, "1"},
        {"single sprite stays", 1, 4, 0.5f, 5, "0"},
        {"fps 0 keeps the first", 3, 0, 1.0f, 10, "0"},
    };
    for (const auto& c : cases) {
        World::Get().Reset();
        Make(c.sprites, c.fps);
        Frames(c.frames, c.dt);
        EXPECT_EQ(Shown(), c.shown) << c.name;
        EXPECT_EQ(image->spriteWrites(), static_cast<std::size_t>(c.frames)) << c.name;  // every frame
    }
}

TEST_F(LoadingAnimationTest, SlowFrameIsCaughtUpOneStepPerFrame) {
    Make(4, 4);
    Frames(1, 1.0f);  // four periods' worth of time, one step
    EXPECT_EQ(Shown(), "1");
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        Frames(1, 0.0f);
        seen.push_back(Shown());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "3", "3"}));  // 0.75 s left: two more steps, then equal
}

TEST_F(LoadingAnimationTest, ThirtyFramesPerSecondOnASixtyFrameEngine) {
    Make(100, 30);
    int changes = 0;
    std::string last = "0";
    for (int i = 0; i < 60; ++i) {
        Frames(1, 1.0f / 60.0f);
        if (Shown() != last) ++changes;
        last = Shown();
    }
    EXPECT_GE(changes, 28);
    EXPECT_LE(changes, 30);
    EXPECT_EQ(image->spriteWrites(), 60u);
}

TEST_F(LoadingAnimationTest, EmptySpritesOrNotPlayingChangeNothing) {
    Make(0, 30);
    Frames(5);
    EXPECT_EQ(image->spriteWrites(), 0u);

    World::Get().Reset();
    Make(3, 4);
    Application::SetIsPlaying(false);
    Frames(5, 0.5f);
    EXPECT_EQ(image->spriteWrites(), 0u);
    Application::SetIsPlaying(true);
    Frames(1, 0.5f);
    EXPECT_EQ(Shown(), "1");  // no time was gathered while not playing
}

TEST_F(LoadingAnimationTest, SpriteCountIsFixedAtStartAndProgressSurvivesDisabling) {
    auto anim = Make(2, 4);
    Frames(1, 0.5f);  // one step, 0.25 left
    EXPECT_EQ(Shown(), "1");
    anim->animationSprites.push_back(std::make_shared<Sprite>("2"));  // not counted
    Frames(1, 0.25f);  // one step, 0.25 left
    EXPECT_EQ(Shown(), "0");

    anim->SetEnabled(false);
    Frames(3, 0.5f);  // no time gathered while disabled
    anim->SetEnabled(true);
    Frames(1, 0.0f);  // 0.25 exactly: no step
    EXPECT_EQ(Shown(), "0");
    Frames(1, 0.125f);  // kept, not reset: 0.375 steps
    EXPECT_EQ(Shown(), "1");
}

TEST_F(LoadingAnimationTest, MissingImageOrShortenedListIsSkipped) {
    auto anim = Make(3, 4);
    anim->imgSp = nullptr;
    Frames(1, 0.5f);  // no crash; the animation still advances to 1, 0.25 left
    anim->imgSp = image;
    anim->animationSprites.resize(1);
    Frames(1, 0.0f);  // index 1 is beyond the list now
    EXPECT_EQ(image->spriteWrites(), 0u);
}
