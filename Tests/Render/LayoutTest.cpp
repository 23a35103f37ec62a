// Rectangles as the renderer lays them out: anchors, size delta, anchored position and pivot,
// under a canvas scaled to the screen.
#include <gtest/gtest.h>

#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/Image.h"
#include "Engine/UI/Render/Painter.h"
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

namespace {

// The painter blends by alpha: what lands over an opaque backdrop.
TEST(PainterTest, ShapesAndPicturesBlendByAlpha) {
    using engine::Color;
    using engine::render::Painter;
    struct Case {
        const char* what;
        Color over;            // a fill, or the tint of a white picture
        bool picture;
        std::uint8_t r, g, b;  // expected over opaque blue
    };
    const Case cases[] = {
        {"opaque red fill", {1, 0, 0, 1}, false, 255, 0, 0},
        {"half red fill", {1, 0, 0, 0.5f}, false, 128, 0, 127},
        {"clear fill", {1, 0, 0, 0}, false, 0, 0, 255},
        {"white picture tinted half red", {1, 0, 0, 0.5f}, true, 128, 0, 127},
        {"white picture tinted green", {0, 1, 0, 1}, true, 0, 255, 0},
    };
    const std::vector<std::uint8_t> white(4 * 4 * 4, 255);
    for (const auto& c : cases) {
        Painter p(8, 8);
        p.Fill({0, 0, 1, 1});
        if (c.picture)
            p.DrawPixels(4, 4, white, {0, 0, 8, 8}, c.over);
        else
            p.FillRect({0, 0, 8, 8}, c.over);
        const auto picture = p.ToPicture();
        const auto px = picture.At(4, 4);
        EXPECT_NEAR(px[0], c.r, 1) << c.what;
        EXPECT_NEAR(px[1], c.g, 1) << c.what;
        EXPECT_NEAR(px[2], c.b, 1) << c.what;
        EXPECT_EQ(px[3], 255) << c.what;
    }
    // Straight alpha out: a half-clear red over nothing stays red at half alpha.
    Painter clear(2, 2);
    clear.FillRect({0, 0, 2, 2}, {1, 0, 0, 0.5f});
    const auto picture = clear.ToPicture();
    const auto px = picture.At(0, 0);
    EXPECT_EQ(px[0], 255);
    EXPECT_NEAR(px[3], 128, 1);
}

}  // namespace
