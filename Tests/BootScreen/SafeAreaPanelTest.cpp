/*
 * Tests how a SafeAreaPanel fits its rectangle to the part of the screen clear of the notch.
 * SetAnInfo arms a panel with real screen sizes and a notch width; from then on the pre-render
 * notification of each frame lets it initialise, look for changes and fit. The first fixture
 * builds a canvas with one panel and checks modes, fallbacks and lifetime. The second puts several
 * panels beside foreign handlers: panels armed one after another share a single registered
 * handler, called a walk here, and must survive arming, disabling and destruction while it runs.
 * World, Screen and the notification are shared state, so looping tests reset the world before
 * rebuilding.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Serves both pixels and anchors. An anchor is a fraction of the screen, so 0.001 there is as much
// as 2.4 pixels on a 2400 wide screen.
constexpr float kTol = 1e-3f;

void ExpectNear(Vector2 actual, Vector2 expected, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, kTol) << what << ".x";
    EXPECT_NEAR(actual.y, expected.y, kTol) << what << ".y";
}

// The panel's rectangle as the scene lays it out before any fit.
constexpr Vector2 kSceneAnchor{0.5f, 0.5f};
constexpr Vector2 kSceneSize{300, 200};
// Both parts are non-zero and different, which shows whether a mode adds the scene position to its
// notch offset or replaces it.
constexpr Vector2 kScenePos{10, 20};

}  // namespace

// A canvas (scaler plus its rectangle) with one panel under an unfitted middle object.
class SafeAreaPanelTest : public testing_support::EngineTest {
protected:
    // The screen must be set before Build, so that the panel never meets the size or orientation
    // of an earlier test.
    SafeAreaPanelTest() {
        Screen::SetSize(2400, 1080);
        Screen::SetOrientation(ScreenOrientation::LandscapeLeft);
        Build();
    }

    // May be called again after a world reset; it replaces the three members below. The scene
    // position has to be in place before the first fit, because initialisation reads it once and
    // later fits add the notch offset to that stored value.
    void Build() {
        canvas = GameObject::Create<RectTransform>("canvas");
        canvas->AddComponent<CanvasScaler>();
        CanvasRect()->sizeDelta = Vector2{1920, 1080};
        // The object in between makes the panel search beyond its direct parent for the canvas
        // scaler.
        auto middle = GameObject::Create<RectTransform>("middle", canvas);
        panelObject = GameObject::Create<RectTransform>("panel", middle);
        auto rt = Rect();
        rt->anchorMin = rt->anchorMax = kSceneAnchor;
        rt->sizeDelta = kSceneSize;
        rt->anchoredPosition = kScenePos;
        panel = panelObject->AddComponent<SafeAreaPanel>();
    }

    std::shared_ptr<RectTransform> CanvasRect() const {
        // The unchecked cast holds because the object was created with a RectTransform as its
        // transform.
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
    // Holding shared pointers keeps a destroyed panel's memory valid, so a test can still call it
    // and see that the call is ignored.
    std::shared_ptr<SafeAreaPanel> panel;
};

// Runs one fresh scene for each row and compares the whole rectangle, so a mode that touches a
// value it should leave alone fails as well.
TEST_F(SafeAreaPanelTest, FitsEachModeToTheSafeRectangle) {
    const Vector2 half{0.5f, 0.5f};
    struct Case {
        const char* name;
        int screenW, screenH;
        // The type is qualified because plain Rect names the fixture's method here.
        engine::Rect engineSafe;
        ScreenOrientation orientation;
        // If either real size is 0, the engine's safe area is used instead: {90, 0, 2220, 1080}
        // gives anchors 90 / 2400 = 0.0375 and 2310 / 2400 = 0.9625. Otherwise, in landscape, the
        // notch is cut from the left or right edge according to the orientation.
        int realW, realH, notch;
        Type mode;
        // A panel that stands alone gets no notch offset, so its position stays as the scene set
        // it.
        bool alone;
        Vector2 canvasSize;
        int texW, texH;  // 0: no raw image
        Vector2 anchorMin, anchorMax, size, pos;
    };
    const engine::Rect full{0, 0, 2400, 1080};
    const engine::Rect inset{100, 20, 2200, 1040};  // replaced by the real sizes in landscape
    // The safe centre is at 1150 and the screen centre at 1200, so the panel moves up 50 pixels,
    // scaled by 1920 / 2400 to 40 canvas units.
    const engine::Rect portraitSafe{0, 0, 1080, 2300};  // a notch of 100 at the top
    // With the notch on the left the safe range is 80 to 2400, centred on 1240 instead of 1200.
    // The panel shifts back by 40 pixels, which is 40 x 1920 / 2400 = 32 canvas units; with the
    // notch on the right the sign flips. A raw image is scaled by the larger of the two ratios so
    // that it covers the canvas: for 2048 x 1024 these are 0.9375 and about 1.055, giving 2160 x
    // 1080. A square of 1024 takes 1.875 and becomes 1920 x 1920.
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
        // Has to follow Build, which gives the canvas its usual 1920 x 1080.
        CanvasRect()->sizeDelta = c.canvasSize;
        if (c.texW > 0) AddTexture(c.texW, c.texH);
        panel->m_SafeAreaType = c.mode;
        panel->IsAlone = c.alone;
        panel->SetAnInfo(c.realW, c.realH, c.notch);
        Frames(2);  // the fit on initialisation and the one for the first canvas size
        auto rt = Rect();
        // Even the unknown mode counts as initialised; it only leaves the rectangle alone.
        EXPECT_TRUE(panel->IsInited) << c.name;
        ExpectNear(rt->anchorMin, c.anchorMin, std::string(c.name) + " anchorMin");
        ExpectNear(rt->anchorMax, c.anchorMax, std::string(c.name) + " anchorMax");
        ExpectNear(rt->sizeDelta, c.size, std::string(c.name) + " sizeDelta");
        ExpectNear(rt->anchoredPosition, c.pos, std::string(c.name) + " anchoredPosition");
    }
}

// Game code may hand over any 32-bit sizes: the safe edges are their exact differences, with no
// wrap-around (nor the undefined behaviour of a signed overflow).
TEST_F(SafeAreaPanelTest, ExtremeRealSizesGiveExactEdges) {
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        ScreenOrientation orientation;
        std::int32_t realW, realH, notch;
        // With the notch on the right the edges are 0 and realW - notch; on the left they are
        // notch and realW. The first row's right edge is -4294967295, which no 32-bit integer
        // holds but a double holds exactly. The edges are not reordered when left exceeds right.
        double left, right, top;  // safe edges in pixels
    } cases[] = {
        {ScreenOrientation::LandscapeRight, kMin, 1, kMax, 0, double(kMin) - double(kMax), 1},
        {ScreenOrientation::LandscapeRight, kMax, kMax, kMin, 0, double(kMax) - double(kMin), kMax},
        {ScreenOrientation::LandscapeRight, kMax, kMin, -1, 0, double(kMax) + 1, kMin},
        {ScreenOrientation::LandscapeLeft, kMin, 1, kMax, kMax, kMin, 1},
        {ScreenOrientation::LandscapeRight, 2400, 1080, 80, 0, 2320, 1080},  // an ordinary one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.realW << " x " << c.realH << ", notch " << c.notch);
        World::Get().Reset();
        // The anchors are divided by this screen size and not by the real sizes handed over.
        Screen::SetSize(2400, 1080);
        Screen::SetOrientation(c.orientation);
        Build();
        panel->SetAnInfo(c.realW, c.realH, c.notch);
        Frames(2);
        const auto rt = Rect();
        // The anchors can reach about -1.8 million here, so a comparison relative to the value
        // replaces the fixed tolerance.
        EXPECT_FLOAT_EQ(rt->anchorMin.x, static_cast<float>(c.left) / 2400.0f);
        EXPECT_FLOAT_EQ(rt->anchorMax.x, static_cast<float>(c.right) / 2400.0f);
        EXPECT_FLOAT_EQ(rt->anchorMax.y, static_cast<float>(c.top) / 1080.0f);
    }
}

TEST_F(SafeAreaPanelTest, UnarmedPanelOrPanelWithoutCanvasIsNeverChanged) {
    // A fit in this mode would write 1920 x 1080, so the unchanged scene size proves that none
    // took place.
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
    // The handler stayed registered through the failed tries, so one frame is enough and the panel
    // need not be armed again.
    Frames(1);
    EXPECT_TRUE(orphan->IsInited);
    EXPECT_EQ(std::static_pointer_cast<RectTransform>(loose->transform())->sizeDelta, (Vector2{1920, 1080}));
}

TEST_F(SafeAreaPanelTest, ArmingAgainKeepsOneRegistration) {
    panel->SetAnInfo(2400, 1080, 80);
    panel->SetAnInfo(2400, 1080, 80);
    panel->SetAnInfo(2400, 1080, 40);
    // Arming a panel that is already registered updates its values without adding a second
    // handler.
    EXPECT_EQ(World::Get().PreRender().Count(), 1u);
    Frames(2);
    ExpectNear(Rect()->anchorMin, {40.0f / 2400, 0}, "anchorMin");  // the last values count
}

TEST_F(SafeAreaPanelTest, OrientationChangeIsFittedOneFrameLater) {
    panel->SetAnInfo(2400, 1080, 80);
    Frames(2);
    ExpectNear(Rect()->anchorMin, {80.0f / 2400, 0}, "left");

    Screen::SetOrientation(ScreenOrientation::LandscapeRight);
    // This frame only remembers the new orientation and asks for a refresh; the fit in the next
    // frame uses it.
    Frames(1);  // noticed, not yet fitted
    ExpectNear(Rect()->anchorMin, {80.0f / 2400, 0}, "still left");
    Frames(1);
    ExpectNear(Rect()->anchorMin, {0, 0}, "right min");
    ExpectNear(Rect()->anchorMax, {2320.0f / 2400, 1}, "right max");

    // A canvas size change is fitted in the same frame.
    panel->m_SafeAreaType = Type::FullScreen;
    // The mode is read at each fit, so the switch to full screen shows as soon as the changed
    // canvas size brings one.
    CanvasRect()->sizeDelta = Vector2{2000, 900};
    Frames(1);
    ExpectNear(Rect()->sizeDelta, {2000, 900}, "new canvas");
}

TEST_F(SafeAreaPanelTest, RawImageModeWaitsForATextureAndFallsBackToTheDefaultSize) {
    panel->m_SafeAreaType = Type::RawImageAutoScale;
    // Removes the notch offset, so this test is about the size alone.
    panel->IsAlone = true;
    panel->SetAnInfo(2400, 1080, 80);
    Frames(2);
    EXPECT_FALSE(panel->IsInited);  // no raw image
    auto raw = panelObject->AddComponent<RawImage>();
    Frames(2);
    EXPECT_FALSE(panel->IsInited);  // no texture
    raw->SetTexture(std::make_shared<Texture2D>(2048, 1024));
    // The panel has been trying in each frame, so the first one with a texture completes
    // initialisation.
    Frames(1);
    EXPECT_TRUE(panel->IsInited);
    EXPECT_EQ(panel->rawImage, raw);
    ExpectNear(Rect()->sizeDelta, {2160, 1080}, "with texture");

    raw->SetTexture(nullptr);  // gone after initialisation: the usual 1667 x 1024 picture
    Screen::SetOrientation(ScreenOrientation::LandscapeRight);  // brings the next fit
    // One frame notices the turn and the second fits.
    Frames(2);
    // The larger ratio is 1920 / 1667, about 1.1518, and 1024 times that is 1179.41.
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
    // The resize happened while no handler was registered, so the panel still has the size of its
    // last fit.
    EXPECT_EQ(Rect()->sizeDelta, (Vector2{1920, 1080}));

    // Arming again keeps what initialisation found: the scene position is not read again.
    Rect()->anchoredPosition = Vector2{555, 555};
    panel->m_SafeAreaType = Type::HorizontalFullScale;
    panel->SetAnInfo(2400, 1080, 80);
    // One frame is enough because the canvas size differs from the 1920 x 1080 that the panel last
    // saw.
    Frames(1);
    EXPECT_EQ(Rect()->sizeDelta.x, 1000);
    // The offset is -40 x 1000 / 2400, about -16.67, added to the stored scene x of 10 and not to
    // the 555 written above.
    ExpectNear(Rect()->anchoredPosition, {(-40.0f * 1000 / 2400) + kScenePos.x, kScenePos.y}, "position");
}

TEST_F(SafeAreaPanelTest, PanelGoneWhileArmedIsNoLongerCalled) {
    // Armed while disabled, then destroyed: OnDisable cannot remove it, so destruction does.
    panel->SetEnabled(false);
    // Arming does not depend on the component being enabled, so the handler is registered all the
    // same.
    panel->SetAnInfo(2400, 1080, 80);
    EXPECT_EQ(World::Get().PreRender().Count(), 1u);
    Object::Destroy(panelObject);
    // Destroy takes effect at the end of the frame, so one frame has to pass before the count
    // drops.
    Frames(1);
    EXPECT_EQ(World::Get().PreRender().Count(), 0u);

    // Arming a destroyed panel is ignored.
    panel->SetAnInfo(2400, 1080, 80);
    EXPECT_EQ(World::Get().PreRender().Count(), 0u);

    // Likewise a panel destroyed before it ever woke.
    auto sleeping = GameObject::Create<RectTransform>("sleeping", canvas);
    // An inactive object does not wake its components, so this panel is armed and destroyed
    // without ever waking.
    sleeping->SetActive(false);
    auto late = sleeping->AddComponent<SafeAreaPanel>();
    late->SetAnInfo(2400, 1080, 80);
    EXPECT_EQ(World::Get().PreRender().Count(), 1u);
    // Takes effect at once, which is why no frame is needed before the count.
    Object::DestroyImmediate(sleeping);
    EXPECT_EQ(World::Get().PreRender().Count(), 0u);
}

TEST(SafeAreaPanelDescriptions, EditorTextsDescribeTheSettings) {
    // An assertion, since the checks further down index into the table.
    ASSERT_EQ(SafeAreaPanel::SafeAreaTypeDescriptions.size(), 5u);
    // The position of an entry equals its enum value, so the table can be indexed by mode.
    for (std::size_t i = 0; i < SafeAreaPanel::SafeAreaTypeDescriptions.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(SafeAreaPanel::SafeAreaTypeDescriptions[i].value), i);
    EXPECT_EQ(SafeAreaPanel::SafeAreaTypeDescriptions[2].tooltip, "RawImg自适应等比缩放（要求所有适配锚点x/y保持一致）");
    EXPECT_EQ(SafeAreaPanel::SceneSettings[1].header, "是否独立（父级无适配脚本）");
    EXPECT_TRUE(SafeAreaPanel::SceneSettings[2].hidden);
}

// Several panels under one canvas, and handlers of other subscribers around them.
class SafeAreaPanelWalkTest : public SafeAreaPanelTest {
protected:
    // Turns a lambda into a canvas handler. The handler is bound to the probe's address, so the
    // probe must stay where it is while registered. Handlers made from the same probe compare
    // equal, which lets a fresh one remove an earlier one.
    struct Probe {
        std::function<void()> fn;
        void Run() { fn(); }
        Canvas::Handler Handler() { return Canvas::Handler::Bind<&Probe::Run>(this); }
    };

    // A full-screen panel: each fit writes the canvas size into its own size.
    std::shared_ptr<SafeAreaPanel> AddPanel(const char* name) {
        auto go = GameObject::Create<RectTransform>(name, canvas);
        auto p = go->AddComponent<SafeAreaPanel>();
        p->m_SafeAreaType = Type::FullScreen;
        return p;
    }
    static std::shared_ptr<RectTransform> RectOf(const std::shared_ptr<SafeAreaPanel>& p) {
        return std::static_pointer_cast<RectTransform>(p->transform());
    }
    // Marks each panel's size, so that a later fit shows.
    static void Mark(std::initializer_list<std::shared_ptr<SafeAreaPanel>> panels) {
        // Writing the size does not cause a fit by itself; the panels watch the canvas, not their
        // own rectangle.
        for (const auto& p : panels) RectOf(p)->sizeDelta = kMark;
    }
    // True if the panel was fitted since its last Mark. The negated equality also counts a NaN
    // size as fitted, because NaN equals nothing.
    static bool Fitted(const std::shared_ptr<SafeAreaPanel>& p) { return !(RectOf(p)->sizeDelta == kMark); }

    // No test gives the canvas this size, so a fit cannot write it by chance.
    static constexpr Vector2 kMark{1, 1};
};

// Each row lists frame by frame whether a fit is due. The first two frames always fit: one for
// initialisation and one for the first look at the canvas size or the refresh flag.
TEST_F(SafeAreaPanelWalkTest, FitsOnlyAfterAChange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Step {
        std::function<void()> change;  // before the frame; may be empty
        bool fitted;
    };
    auto canvasSize = [this](Vector2 v) { return [this, v] { CanvasRect()->sizeDelta = v; }; };
    auto turn = [](ScreenOrientation o) { return [o] { Screen::SetOrientation(o); }; };
    // In the orientation row frame 3 only notices the turn, frame 4 fits and frame 5 is quiet. A
    // NaN width differs even from itself, so each later frame sees a new size and fits again.
    struct Case {
        const char* name;
        Vector2 startCanvas;
        std::vector<Step> steps;  // from arming on
    } cases[] = {
        {"quiet frames", {1920, 1080}, {{{}, true}, {{}, true}, {{}, false}, {{}, false}, {{}, false}}},
        {"canvas resized", {1920, 1080},
         {{{}, true}, {{}, true}, {canvasSize({2000, 900}), true}, {{}, false}, {canvasSize({2000, 901}), true}}},
        {"orientation changed, fitted one frame later", {1920, 1080},
         {{{}, true}, {{}, true}, {turn(ScreenOrientation::LandscapeRight), false}, {{}, true}, {{}, false}}},
        {"first canvas size (0, 0): the refresh flag fits once", {0, 0}, {{{}, true}, {{}, true}, {{}, false}}},
        {"-0 equals 0", {0, 0}, {{{}, true}, {{}, true}, {canvasSize({-0.0f, 0}), false}, {{}, false}}},
        {"a NaN size never equals the last one", {1920, 1080},
         {{{}, true}, {{}, true}, {canvasSize({nan, 1080}), true}, {{}, true}, {{}, true}}},
    };
    for (const auto& c : cases) {
        World::Get().Reset();
        Screen::SetSize(2400, 1080);
        Screen::SetOrientation(ScreenOrientation::LandscapeLeft);
        Build();
        CanvasRect()->sizeDelta = c.startCanvas;
        auto quiet = AddPanel("quiet");  // a neighbour in the same walk that only watches
        auto p = AddPanel("panel");
        // Armed first, so it meets each change before the watched panel does. If what was last
        // seen were shared between panels, its visit would use the change up.
        quiet->SetAnInfo(2400, 1080, 80);
        p->SetAnInfo(2400, 1080, 80);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i].change) c.steps[i].change();
            // Marked again before each frame, so the answer concerns this frame alone.
            Mark({p});
            Frames(1);
            EXPECT_EQ(Fitted(p), c.steps[i].fitted) << c.name << ", frame " << i + 1;
        }
    }
}

TEST_F(SafeAreaPanelWalkTest, SizeAndOrientationChangingTogetherFitTwice) {
    panel->m_SafeAreaType = Type::FullScreen;
    panel->SetAnInfo(2400, 1080, 80);
    Frames(2);
    CanvasRect()->sizeDelta = Vector2{2000, 900};
    Screen::SetOrientation(ScreenOrientation::LandscapeRight);
    Frames(1);  // the new size, still with the remembered orientation (notch on the left)
    ExpectNear(Rect()->sizeDelta, {2000, 900}, "size");
    // The offset is 40 x 2000 / 2400, about 33.3: negative for the notch on the left, positive
    // after the next frame.
    ExpectNear(Rect()->anchoredPosition, {-40.0f * 2000 / 2400, 0}, "left");
    Frames(1);
    ExpectNear(Rect()->anchoredPosition, {40.0f * 2000 / 2400, 0}, "right");
}

// The handlers end up in the order d, x, then b, c and a in one walk, then y.
TEST_F(SafeAreaPanelWalkTest, PanelsRunWhereTheyWereLastArmedAmongOtherHandlers) {
    auto d = AddPanel("d"), a = AddPanel("a"), b = AddPanel("b"), c = AddPanel("c");
    std::string seenByX, seenByY;
    // One digit for each panel in the order d, a, b, c, whatever order they were armed in.
    auto seen = [&] {
        std::string s;
        for (const auto& p : {d, a, b, c}) s += p->IsInited ? '1' : '0';
        return s;
    };
    Probe x{[&] { seenByX = seen(); }}, y{[&] { seenByY = seen(); }};
    d->SetAnInfo(2400, 1080, 80);
    a->SetAnInfo(2400, 1080, 80);
    Canvas::AddWillRenderCanvases(x.Handler());
    b->SetAnInfo(2400, 1080, 80);
    c->SetAnInfo(2400, 1080, 80);
    a->SetAnInfo(2400, 1080, 80);  // moves behind x
    Canvas::AddWillRenderCanvases(y.Handler());
    // A single frame, because the probes tell who has run by looking at initialisation, which
    // happens on a panel's first turn.
    Frames(1);
    EXPECT_EQ(seenByX, "1000");  // only d ran before x
    EXPECT_EQ(seenByY, "1111");
}

TEST_F(SafeAreaPanelWalkTest, ArmingDuringTheNotificationTakesEffectFromTheNextOne) {
    auto a = AddPanel("a"), b = AddPanel("b"), c = AddPanel("c");
    std::shared_ptr<SafeAreaPanel> toArm;
    auto armIt = [&] {
        // The pointer is emptied before arming, so the first probe to run arms the panel and the
        // other finds nothing left to do.
        if (toArm) std::exchange(toArm, nullptr)->SetAnInfo(2400, 1080, 80);
    };
    Probe x{armIt}, y{armIt};
    Canvas::AddWillRenderCanvases(x.Handler());
    a->SetAnInfo(2400, 1080, 80);  // a's walk is the last handler when x arms b, and still to run
    toArm = b;
    Frames(1);
    EXPECT_TRUE(a->IsInited);
    // The walk of a ran after b was armed and still passed b over: a panel armed during a
    // notification waits for the next one.
    EXPECT_FALSE(b->IsInited);
    Frames(1);
    EXPECT_TRUE(b->IsInited);

    Canvas::AddWillRenderCanvases(y.Handler());  // arming after every walk has run
    toArm = c;
    Frames(1);
    EXPECT_FALSE(c->IsInited);
    Frames(1);
    EXPECT_TRUE(c->IsInited);

    Mark({a, b, c});
    CanvasRect()->sizeDelta = Vector2{1000, 500};
    Frames(1);
    // One resize reaches all three, wherever their arming placed them.
    EXPECT_TRUE(Fitted(a) && Fitted(b) && Fitted(c));
}

// Handlers here destroy and disable panels in the middle of a notification. The walk must skip
// such panels without reading freed memory and still serve the rest.
TEST_F(SafeAreaPanelWalkTest, PanelLeavingDuringTheNotificationIsNeverTouched) {
    auto a = AddPanel("a"), b = AddPanel("b"), c = AddPanel("c"), d = AddPanel("d");
    bool strike = false;
    // A weak pointer does not keep the panel alive, so it can prove that the memory was really
    // released.
    std::weak_ptr<SafeAreaPanel> gone = b;
    Probe x{[&] {
        // The flag is cleared as it is read, so the probe acts in one chosen frame and does
        // nothing in others.
        if (!std::exchange(strike, false)) return;
        CanvasRect()->sizeDelta = Vector2{1000, 500};  // a change that every remaining panel acts on
        Object::DestroyImmediate(b->gameObject());
        // Drops the test's own reference while the walk that listed b is still to run.
        b.reset();  // its memory goes now
        c->SetEnabled(false);
    }};
    // Registered before the panels are armed, so that x runs ahead of their walk.
    Canvas::AddWillRenderCanvases(x.Handler());
    for (const auto& p : {a, b, c, d}) p->SetAnInfo(2400, 1080, 80);
    // Lets both initial fits pass, so that a later fit can come only from the resize.
    Frames(2);
    Mark({a, c, d});
    strike = true;
    Frames(1);
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(Fitted(a));
    // Disabled before its turn came, c keeps its mark although the canvas size changed in the same
    // notification.
    EXPECT_FALSE(Fitted(c));
    EXPECT_TRUE(Fitted(d));

    // The last panel of a walk leaving while the notification that lists the walk is raised.
    c->SetEnabled(true);
    // Enabling c did not arm it, so a and d are the last panels of their walk, and this probe
    // removes both.
    Probe z{[&] {
        if (!std::exchange(strike, false)) return;
        Object::DestroyImmediate(a->gameObject());
        Object::DestroyImmediate(d->gameObject());
        a.reset();
        d.reset();
    }};
    // Putting x behind z lets z clear the shared flag first; x would otherwise use b, which is
    // already empty.
    Canvas::RemoveWillRenderCanvases(x.Handler());
    Canvas::AddWillRenderCanvases(z.Handler());
    Canvas::AddWillRenderCanvases(x.Handler());  // after z now: does nothing more
    auto e = AddPanel("e");
    // The last handler at this point is x, not a walk, so e cannot join an existing one.
    e->SetAnInfo(2400, 1080, 80);  // a walk of its own, behind the handlers
    Frames(1);
    strike = true;
    Frames(1);
    // The emptied walk of a and d has taken itself out of the list.
    EXPECT_EQ(World::Get().PreRender().Count(), 3u);  // z, x and e's walk
    Mark({e});
    CanvasRect()->sizeDelta = Vector2{800, 600};
    // Shows that removing the empty walk did not disturb the walk behind it.
    Frames(1);
    EXPECT_TRUE(Fitted(e));
}

TEST_F(SafeAreaPanelWalkTest, LeavingAndComingBackKeepsTheOthersRunning) {
    auto a = AddPanel("a"), b = AddPanel("b"), c = AddPanel("c"), d = AddPanel("d");
    for (const auto& p : {a, b, c, d}) p->SetAnInfo(2400, 1080, 80);
    Frames(2);
    // Four panels armed in a row share one handler, so the count is of walks and not of panels.
    EXPECT_EQ(World::Get().PreRender().Count(), 1u);

    Object::Destroy(a->gameObject());  // at the end of the frame
    b->SetEnabled(false);
    Frames(1);  // the walk closes its gaps: c and d move up
    Mark({b, c, d});
    CanvasRect()->sizeDelta = Vector2{1000, 500};
    // The moved panels c and d must each still get their turn once the gaps are closed.
    Frames(1);
    EXPECT_FALSE(Fitted(b));
    EXPECT_TRUE(Fitted(c));
    EXPECT_TRUE(Fitted(d));

    // After the gaps closed, each panel still takes out its own entry.
    c->SetEnabled(false);
    b->SetEnabled(true);
    Mark({b, c, d});
    CanvasRect()->sizeDelta = Vector2{900, 500};
    Frames(1);
    EXPECT_FALSE(Fitted(b));  // enabling does not arm
    EXPECT_FALSE(Fitted(c));
    // Taking out c after the move must not remove d, its neighbour in the walk.
    EXPECT_TRUE(Fitted(d));

    b->SetAnInfo(2400, 1080, 80);
    // Armed twice to show that a returning panel also gets one place only.
    b->SetAnInfo(2400, 1080, 80);
    Mark({b, c, d});
    Frames(1);
    // The last size b saw was 1920 x 1080, and the canvas is now 900 x 500.
    EXPECT_TRUE(Fitted(b));  // a canvas size it has not seen: fitted at once
    EXPECT_FALSE(Fitted(c));
    // Already fitted to 900 x 500, d has no reason to fit again when b joins its walk.
    EXPECT_FALSE(Fitted(d));
    EXPECT_EQ(World::Get().PreRender().Count(), 1u);

    b->SetEnabled(false);
    d->SetEnabled(false);
    // The walk unregisters its handler when its last panel leaves.
    EXPECT_EQ(World::Get().PreRender().Count(), 0u);
}
