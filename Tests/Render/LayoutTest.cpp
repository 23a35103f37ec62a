// Rectangles as the renderer lays them out: anchors, size delta, anchored position and pivot,
// under a canvas scaled to the screen.
#include <gtest/gtest.h>

#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/Image.h"
#include "Engine/UI/Render/UIRenderer.h"
#include "Tests/Support/EngineFixture.h"

using engine::GameObject;
using engine::RectTransform;
using engine::render::PixelRect;
using engine::render::UIRenderer;

namespace {

RectTransform& RT(const std::shared_ptr<GameObject>& go) { return *std::static_pointer_cast<RectTransform>(go->transform()); }

class LayoutTest : public testing_support::EngineTest {};

TEST_F(LayoutTest, RectanglesFollowAnchorsSizePositionAndPivot) {
    struct Case {
        engine::Vector2 anchorMin, anchorMax, sizeDelta, position, pivot;
        PixelRect expected;  // on a 1000 x 500 canvas shown on a 2000 x 1000 screen
    };
    const Case cases[] = {
        {{0.5f, 0.5f}, {0.5f, 0.5f}, {100, 50}, {0, 0}, {0.5f, 0.5f}, {900, 450, 200, 100}},   // centred
        {{0, 0}, {1, 1}, {0, 0}, {0, 0}, {0.5f, 0.5f}, {0, 0, 2000, 1000}},                   // stretched
        {{0, 0}, {1, 1}, {-100, -50}, {0, 0}, {0.5f, 0.5f}, {100, 50, 1800, 900}},            // inset
        {{0, 1}, {0, 1}, {200, 100}, {10, -20}, {0, 1}, {20, 40, 400, 200}},                  // top left
        {{1, 0}, {1, 0}, {200, 100}, {0, 0}, {1, 0}, {1600, 800, 400, 200}},                  // bottom right
        {{0, 1}, {1, 1}, {0, 100}, {0, 0}, {0.5f, 1}, {0, 0, 2000, 200}},                     // top bar
        {{0.5f, 0.5f}, {0.5f, 0.5f}, {100, 100}, {0, 0}, {0, 0}, {1000, 300, 200, 200}},      // pivot corner
    };
    engine::Screen::SetSize(2000, 1000);
    auto canvas = GameObject::Create<RectTransform>("canvas");
    auto* scaler = canvas->AddComponent<engine::CanvasScaler>().get();
    scaler->referenceResolution = {1000, 500};
    scaler->FitToScreen();
    ASSERT_EQ(RT(canvas).sizeDelta, (engine::Vector2{1000, 500}));
    auto go = GameObject::Create<RectTransform>("element", canvas);
    for (const auto& c : cases) {
        auto& rt = RT(go);
        rt.anchorMin = c.anchorMin;
        rt.anchorMax = c.anchorMax;
        rt.sizeDelta = c.sizeDelta;
        rt.anchoredPosition = c.position;
        rt.pivot = c.pivot;
        const auto r = UIRenderer::ScreenRect(*go, 2000, 1000);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.expected) << c.expected.x << "," << c.expected.y;
    }
    // Nested: a child stretched inside a parent at the top left with a 10-unit inset.
    auto& parent = RT(go);
    parent.anchoredPosition = {0, 0};
    parent.anchorMin = parent.anchorMax = {0, 1};
    parent.pivot = {0, 1};
    parent.sizeDelta = {200, 100};
    auto child = GameObject::Create<RectTransform>("child", go);
    RT(child).anchorMin = {0, 0};
    RT(child).anchorMax = {1, 1};
    RT(child).sizeDelta = {-20, -20};
    EXPECT_EQ(*UIRenderer::ScreenRect(*child, 2000, 1000), (PixelRect{20, 20, 360, 160}));
    // An object without a rectangle has none.
    EXPECT_FALSE(UIRenderer::ScreenRect(*GameObject::Create("plain"), 2000, 1000));
}

TEST_F(LayoutTest, CanvasScalerBlendsWidthAndHeight) {
    engine::CanvasScaler s;  // 1920 x 1080
    EXPECT_FLOAT_EQ(s.ScaleFactor(1920, 1080), 1);
    EXPECT_FLOAT_EQ(s.ScaleFactor(3840, 2160), 2);
    s.matchWidthOrHeight = 0;
    EXPECT_FLOAT_EQ(s.ScaleFactor(960, 2000), 0.5f);
    s.matchWidthOrHeight = 1;
    EXPECT_FLOAT_EQ(s.ScaleFactor(960, 2160), 2);
    s.matchWidthOrHeight = 0.5f;
    EXPECT_FLOAT_EQ(s.ScaleFactor(3840, 540), 1);  // twice as wide, half as high
    EXPECT_FLOAT_EQ(s.ScaleFactor(0, 1080), 1);    // no screen yet
}

}  // namespace
