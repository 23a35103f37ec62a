#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Screen.h"
#include "Engine/UI/Canvas.h"
#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/RawImage.h"
#include "Engine/UI/RectTransform.h"
#include "MainScripts/UI/Utility/SafeAreaPanel.h"
#include "Tests/Support/EngineFixture.h"

using namespace engine;
using Type = SafeAreaPanel::SafeAreaType;

namespace {

constexpr float kTol = 1e-3f;

void ExpectNear(Vector2 actual, Vector2 expected, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, kTol) << what << ".x";
    EXPECT_NEAR(actual.y, expected.y, kTol) << what << ".y";
}

// The panel's rectangle as the scene lays it out before any fit.
constexpr Vector2 kSceneAnchor{0.5f, 0.5f};
constexpr Vector2 kSceneSize{300, 200};
constexpr Vector2 kScenePos{10, 20};

}  // namespace

// A canvas (scaler plus its rectangle) with one panel under an unfitted middle object.
class SafeAreaPanelTest : public testing_support::EngineTest {
protected:
    SafeAreaPanelTest() {
        Screen::SetSize(2400, 1080);
        Screen::SetOrientation(ScreenOrientation::LandscapeLeft);
        Build();
    }

    void Build() {
        canvas = GameObject::Create<RectTransform>("canvas");
        canvas->AddComponent<CanvasScaler>();
        CanvasRect()->sizeDelta = Vector2{1920, 1080};
        auto middle = GameObject::Create<RectTransform>("middle", canvas);
        panelObject = GameObject::Create<RectTransform>("panel", middle);
        auto rt = Rect();
        rt->anchorMin = rt->anchorMax = kSceneAnchor;
        rt->sizeDelta = kSceneSize;
        rt->anchoredPosition = kScenePos;
        panel = panelObject->AddComponent<SafeAreaPanel>();
    }

    std::shared_ptr<RectTransform> CanvasRect() const {
        return std::static_pointer_cast<RectTransform>(canvas->transform());
    }
    std::shared_ptr<RectTransform> Rect() const {
        return std::static_pointer_cast<RectTransform>(panelObject->transform());
    }
    void AddTexture(int w, int h) {
        panelObject->AddComponent<RawImage>()->SetTexture(std::make_shared<Texture2D>(w, h));
    }

    std::shared_ptr<GameObject> canvas;
    std::shared_ptr<GameObject> panelObject;
    std::shared_ptr<SafeAreaPanel> panel;
};

TEST_F(SafeAreaPanelTest, FitsEachModeToTheSafeRectangle) {
    const Vector2 half{0.5f, 0.5f};
    struct Case {
        const char* name;
        int screenW, screenH;
        engine::Rect engineSafe;
        ScreenOrientation orientation;
        int realW, realH, notch;
        Type mode;
        bool alone;
        Vector2 canvasSize;
        int texW, texH;  // 0: no raw image
        Vector2 anchorMin, anchorMax, size, pos;
    };
    const engine::Rect full{0, 0, 2400, 1080};
    const engine::Rect inset{100, 20, 2200, 1040};  // replaced by the real sizes in landscape
    const engine::Rect portraitSafe{0, 0, 1080, 2300};  // a notch of 100 at the top
    const Case cases[] = {
        {"auto size, landscape left", 2400, 1080, inset, ScreenOrientation::LandscapeLeft, 2400, 1080, 80,
         Type::AutoSize, false, {1920, 1080}, 0, 0, {80.0f / 2400, 0}, {1, 1}, kSceneSize, kScenePos},
        {"auto size, landscape right", 2400, 1080, inset, ScreenOrientation::LandscapeRight, 2400, 1080, 80,
         Type::AutoSize, false, {1920, 1080}, 0, 0, {0, 0}, {2320.0f / 2400, 1}, kSceneSize, kScenePos},
        {"auto size, portrait keeps the engine's safe area", 1080, 2400, {0, 100, 1080, 2200},
         ScreenOrientation::Portrait, 1080, 2400, 80, Type::AutoSize, false, {1080, 1920}, 0, 0,
         {0, 100.0f / 2400}, {1, 2300.0f / 2400}, kSceneSize, kScenePos},
        {"auto size, no real width", 2400, 1080, {90, 0, 2220, 1080}, ScreenOrientation::LandscapeLeft, 0,
         1080, 80, Type::AutoSize, false, {1920, 1080}, 0, 0, {0.0375f, 0}, {0.9625f, 1}, kSceneSize, kScenePos},
        {"auto size, no real height", 2400, 1080, {90, 0, 2220, 1080}, ScreenOrientation::LandscapeRight,
         2400, 0, 80, Type::AutoSize, false, {1920, 1080}, 0, 0, {0.0375f, 0}, {0.9625f, 1}, kSceneSize,
         kScenePos},
        {"full screen, landscape left", 2400, 1080, full, ScreenOrientation::LandscapeLeft, 2400, 1080, 80,
         Type::FullScreen, false, {1920, 1080}, 0, 0, half, half, {1920, 1080}, {-32, 0}},
        {"full screen, landscape right", 2400, 1080, full, ScreenOrientation::LandscapeRight, 2400, 1080, 80,
         Type::FullScreen, false, {1920, 1080}, 0, 0, half, half, {1920, 1080}, {32, 0}},
        {"full screen, alone", 2400, 1080, full, ScreenOrientation::LandscapeLeft, 2400, 1080, 80,
         Type::FullScreen, true, {1920, 1080}, 0, 0, half, half, {1920, 1080}, kScenePos},
        {"raw image wider than the canvas", 2400, 1080, full, ScreenOrientation::LandscapeLeft, 2400, 1080,
         80, Type::RawImageAutoScale, false, {1920, 1080}, 2048, 1024, half, half, {2160, 1080},
         {-32 + kScenePos.x, kScenePos.y}},
        {"raw image square", 2400, 1080, full, ScreenOrientation::LandscapeLeft, 2400, 1080, 80,
         Type::RawImageAutoScale, false, {1920, 1080}, 1024, 1024, half, half, {1920, 1920},
         {-32 + kScenePos.x, kScenePos.y}},
        {"raw image, alone", 2400, 1080, full, ScreenOrientation::LandscapeLeft, 2400, 1080, 80,
         Type::RawImageAutoScale, true, {1920, 1080}, 2048, 1024, half, half, {2160, 1080}, kScenePos},
        {"horizontal, landscape left", 2400, 1080, full, ScreenOrientation::LandscapeLeft, 2400, 1080, 80,
         Type::HorizontalFullScale, false, {1920, 1080}, 0, 0, half, half, {1920, kSceneSize.y},
         {-32 + kScenePos.x, kScenePos.y}},
        {"horizontal, alone", 2400, 1080, full, ScreenOrientation::LandscapeLeft, 2400, 1080, 80,
         Type::HorizontalFullScale, true, {1920, 1080}, 0, 0, half, half, {1920, kSceneSize.y}, kScenePos},
        {"vertical, portrait notch at the top", 1080, 2400, portraitSafe, ScreenOrientation::Portrait, 0, 0,
         0, Type::VerticalFullScale, false, {1080, 1920}, 0, 0, half, half, {kSceneSize.x, 1920},
         {kScenePos.x, 40 + kScenePos.y}},
        {"vertical, alone", 1080, 2400, portraitSafe, ScreenOrientation::Portrait, 0, 0, 0,
         Type::VerticalFullScale, true, {1080, 1920}, 0, 0, half, half, {kSceneSize.x, 1920}, kScenePos},
        {"unknown mode changes nothing", 2400, 1080, full, ScreenOrientation::LandscapeLeft, 2400, 1080, 80,
         static_cast<Type>(7), false, {1920, 1080}, 0, 0, kSceneAnchor, kSceneAnchor, kSceneSize, kScenePos},
    };
    for (const auto& c : cases) {
        World::Get().Reset();
        Screen::SetSize(c.screenW, c.screenH);
        Screen::SetSafeArea(c.engineSafe);
        Screen::SetOrientation(c.orientation);
        Build();
        CanvasRect()->sizeDelta = c.canvasSize;
        if (c.texW > 0) AddTexture(c.texW, c.texH);
        panel->m_SafeAreaType = c.mode;
        panel->IsAlone = c.alone;
        panel->SetAnInfo(c.realW, c.realH, c.notch);
        Frames(2);  // the fit on initialisation and the one for the first canvas size
        auto rt = Rect();
        EXPECT_TRUE(panel->IsInited) << c.name;
        ExpectNear(rt->anchorMin, c.anchorMin, std::string(c.name) + " anchorMin");
        ExpectNear(rt->anchorMax, c.anchorMax, std::string(c.name) + " anchorMax");
        ExpectNear(rt->sizeDelta, c.size, std::string(c.name) + " sizeDelta");
        ExpectNear(rt->anchoredPosition, c.pos, std::string(c.name) + " anchoredPosition");
    }
}

TEST_F(SafeAreaPanelTest, UnarmedPanelOrPanelWithoutCanvasIsNeverChanged) {
    panel->m_SafeAreaType = Type::FullScreen;
    Frames(3);  // never armed
    EXPECT_FALSE(panel->IsInited);
    EXPECT_EQ(Rect()->sizeDelta, kSceneSize);

    // Armed but with no canvas scaler above: tried every frame, silently.
    auto loose = GameObject::Create<RectTransform>("loose");
    auto orphan = loose->AddComponent<SafeAreaPanel>();
    orphan->m_SafeAreaType = Type::FullScreen;
    orphan->SetAnInfo(2400, 1080, 80);
    Frames(3);
    EXPECT_FALSE(orphan->IsInited);
    EXPECT_EQ(std::static_pointer_cast<RectTransform>(loose->transform())->sizeDelta, (Vector2{100, 100}));
    EXPECT_TRUE(log.entries().empty());

    // Placed under a canvas later, it is found at the next try.
    loose->SetParent(canvas);
    Frames(1);
    EXPECT_TRUE(orphan->IsInited);
    EXPECT_EQ(std::static_pointer_cast<RectTransform>(loose->transform())->sizeDelta, (Vector2{1920, 1080}));
}

TEST_F(SafeAreaPanelTest, ArmingAgainKeepsOneRegistration) {
    panel->SetAnInfo(2400, 1080, 80);
    panel->SetAnInfo(2400, 1080, 80);
    panel->SetAnInfo(2400, 1080, 40);
    EXPECT_EQ(World::Get().PreRender().Count(), 1u);
    Frames(2);
    ExpectNear(Rect()->anchorMin, {40.0f / 2400, 0}, "anchorMin");  // the last values count
}

TEST_F(SafeAreaPanelTest, OrientationChangeIsFittedOneFrameLater) {
    panel->SetAnInfo(2400, 1080, 80);
    Frames(2);
    ExpectNear(Rect()->anchorMin, {80.0f / 2400, 0}, "left");

    Screen::SetOrientation(ScreenOrientation::LandscapeRight);
    Frames(1);  // noticed, not yet fitted
    ExpectNear(Rect()->anchorMin, {80.0f / 2400, 0}, "still left");
    Frames(1);
    ExpectNear(Rect()->anchorMin, {0, 0}, "right min");
    ExpectNear(Rect()->anchorMax, {2320.0f / 2400, 1}, "right max");

    // A canvas size change is fitted in the same frame.
    panel->m_SafeAreaType = Type::FullScreen;
    CanvasRect()->sizeDelta = Vector2{2000, 900};
    Frames(1);
    ExpectNear(Rect()->sizeDelta, {2000, 900}, "new canvas");
}

TEST_F(SafeAreaPanelTest, RawImageModeWaitsForATextureAndFallsBackToTheDefaultSize) {
    panel->m_SafeAreaType = Type::RawImageAutoScale;
    panel->IsAlone = true;
    panel->SetAnInfo(2400, 1080, 80);
    Frames(2);
    EXPECT_FALSE(panel->IsInited);  // no raw image
    auto raw = panelObject->AddComponent<RawImage>();
    Frames(2);
    EXPECT_FALSE(panel->IsInited);  // no texture
    raw->SetTexture(std::make_shared<Texture2D>(2048, 1024));
    Frames(1);
    EXPECT_TRUE(panel->IsInited);
    EXPECT_EQ(panel->rawImage, raw);
    ExpectNear(Rect()->sizeDelta, {2160, 1080}, "with texture");

    raw->SetTexture(nullptr);  // gone after initialisation: the usual 1667 x 1024 picture
    Screen::SetOrientation(ScreenOrientation::LandscapeRight);  // brings the next fit
    Frames(2);
    ExpectNear(Rect()->sizeDelta, {1920, 1179.4121f}, "default texture size");
}

TEST_F(SafeAreaPanelTest, DisablingRemovesTheHandlerUntilArmedAgain) {
    panel->m_SafeAreaType = Type::FullScreen;
    panel->SetAnInfo(2400, 1080, 80);
    Frames(2);
    panel->SetEnabled(false);
    EXPECT_EQ(World::Get().PreRender().Count(), 0u);
    CanvasRect()->sizeDelta = Vector2{1000, 500};
    panel->SetEnabled(true);  // enabling does not re-arm
    Frames(2);
    EXPECT_EQ(Rect()->sizeDelta, (Vector2{1920, 1080}));

    // Arming again keeps what initialisation found: the scene position is not read again.
    Rect()->anchoredPosition = Vector2{555, 555};
    panel->m_SafeAreaType = Type::HorizontalFullScale;
    panel->SetAnInfo(2400, 1080, 80);
    Frames(1);
    EXPECT_EQ(Rect()->sizeDelta.x, 1000);
    ExpectNear(Rect()->anchoredPosition, {(-40.0f * 1000 / 2400) + kScenePos.x, kScenePos.y}, "position");
}

TEST_F(SafeAreaPanelTest, PanelGoneWhileArmedIsNoLongerCalled) {
    // Armed while disabled, then destroyed: OnDisable cannot remove it, so destruction does.
    panel->SetEnabled(false);
    panel->SetAnInfo(2400, 1080, 80);
    EXPECT_EQ(World::Get().PreRender().Count(), 1u);
    Object::Destroy(panelObject);
    Frames(1);
    EXPECT_EQ(World::Get().PreRender().Count(), 0u);

    // Arming a destroyed panel is ignored.
    panel->SetAnInfo(2400, 1080, 80);
    EXPECT_EQ(World::Get().PreRender().Count(), 0u);

    // Likewise a panel destroyed before it ever woke.
    auto sleeping = GameObject::Create<RectTransform>("sleeping", canvas);
    sleeping->SetActive(false);
    auto late = sleeping->AddComponent<SafeAreaPanel>();
    late->SetAnInfo(2400, 1080, 80);
    EXPECT_EQ(World::Get().PreRender().Count(), 1u);
    Object::DestroyImmediate(sleeping);
    EXPECT_EQ(World::Get().PreRender().Count(), 0u);
}

TEST(SafeAreaPanelDescriptions, EditorTextsDescribeTheSettings) {
    ASSERT_EQ(SafeAreaPanel::SafeAreaTypeDescriptions.size(), 5u);
    for (std::size_t i = 0; i < SafeAreaPanel::SafeAreaTypeDescriptions.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(SafeAreaPanel::SafeAreaTypeDescriptions[i].value), i);
    EXPECT_EQ(SafeAreaPanel::SafeAreaTypeDescriptions[2].tooltip, "RawImg自适应等比缩放（要求所有适配锚点x/y保持一致）");
    EXPECT_EQ(SafeAreaPanel::SceneSettings[1].header, "是否独立（父级无适配脚本）");
    EXPECT_TRUE(SafeAreaPanel::SceneSettings[2].hidden);
}
