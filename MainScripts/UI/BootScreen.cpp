#include "MainScripts/UI/BootScreen.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Engine/Core/Application.h"
#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/Image.h"
#include "Engine/UI/RectTransform.h"
#include "Engine/UI/Texture.h"
#include "MainScripts/UI/LoadingAnimation.h"
#include "MainScripts/UI/Utility/SafeAreaPanel.h"

namespace {

using engine::GameObject;
using engine::RectTransform;
using engine::Vector2;

// Where an element sits: its anchors, position, size (beyond the anchors' span) and pivot, in
// canvas units.
struct Place {
    Vector2 anchorMin, anchorMax, position, size, pivot;
    // Both anchors at one point.
    Place(Vector2 anchor, Vector2 position, Vector2 size, Vector2 pivot = {0.5f, 0.5f})
        : anchorMin(anchor), anchorMax(anchor), position(position), size(size), pivot(pivot) {}
    Place(Vector2 anchorMin, Vector2 anchorMax, Vector2 position, Vector2 size, Vector2 pivot)
        : anchorMin(anchorMin), anchorMax(anchorMax), position(position), size(size), pivot(pivot) {}
};

std::shared_ptr<GameObject> Widget(const std::string& name, const std::shared_ptr<GameObject>& parent, const Place& p) {
    auto go = GameObject::Create<RectTransform>(name, parent);
    auto rect = std::static_pointer_cast<RectTransform>(go->transform());
    rect->anchorMin = p.anchorMin;
    rect->anchorMax = p.anchorMax;
    rect->pivot = p.pivot;
    rect->anchoredPosition = p.position;
    rect->sizeDelta = p.size;
    return go;
}

template <class T>
std::shared_ptr<T> Add(const std::string& name, const std::shared_ptr<GameObject>& parent, const Place& p) {
    return Widget(name, parent, p)->AddComponent<T>();
}

// Spans the whole parent.
const Place kStretch{{0, 0}, {1, 1}, {0, 0}, {0, 0}, {0.5f, 0.5f}};

void Plate(const std::shared_ptr<GameObject>& go, engine::Color color) { go->AddComponent<engine::Image>()->color = color; }

std::shared_ptr<engine::Text> Label(const std::string& name, const std::shared_ptr<GameObject>& parent, const Place& p,
                                    float fontSize, engine::TextAnchor alignment, engine::Color color = engine::Color::White()) {
    auto text = Add<engine::Text>(name, parent, p);
    text->fontSize = fontSize;
    text->alignment = alignment;
    text->color = color;
    return text;
}

// A button with its caption centred on it.
std::shared_ptr<engine::Button> CaptionedButton(const std::string& name, const std::shared_ptr<GameObject>& parent,
                                                const Place& p, const std::string& caption) {
    auto button = Add<engine::Button>(name, parent, p);
    Label("label", button->gameObject(), kStretch, 30, engine::TextAnchor::MiddleCenter)->SetText(caption);
    return button;
}

// Shown only once a picture has loaded; the load makes it opaque white.
constexpr engine::Color kHidden{1, 1, 1, 0};

// The spinner's frames, drawn here so the boot screen needs no picture files: eight dots on a
// ring, one of them bright, the bright one a step further round in each frame.
std::vector<std::shared_ptr<engine::Sprite>> SpinnerSprites() {
    constexpr int kSize = 32;
    constexpr int kDots = 8;
    // Dot centres on a ring of radius 11 around (16, 16), clockwise from the top.
    constexpr int kDotX[kDots] = {16, 24, 27, 24, 16, 8, 5, 8};
    constexpr int kDotY[kDots] = {5, 8, 16, 24, 27, 24, 16, 8};
    std::vector<std::shared_ptr<engine::Sprite>> frames;
    for (int frame = 0; frame < kDots; ++frame) {
        std::vector<std::uint8_t> rgba(kSize * kSize * 4, 0);
        for (int dot = 0; dot < kDots; ++dot) {
            const std::uint8_t alpha = dot == frame ? 255 : 80;
            for (int y = kDotY[dot] - 2; y <= kDotY[dot] + 2; ++y)
                for (int x = kDotX[dot] - 2; x <= kDotX[dot] + 2; ++x) {
                    std::uint8_t* px = &rgba[static_cast<std::size_t>((y * kSize + x) * 4)];
                    px[0] = px[1] = px[2] = 255;
                    px[3] = alpha;
                }
        }
        const std::string name = "loading." + std::to_string(frame);
        frames.push_back(std::make_shared<engine::Sprite>(
            name, std::make_shared<engine::Texture2D>(kSize, kSize, std::move(rgba), name)));
    }
    return frames;
}

}  // namespace

std::shared_ptr<UIFixSceneView> AddBootScreenView(const std::shared_ptr<GameObject>& host) {
    // Laid out for a 1920 x 1080 canvas and anchored to its edges, so that it holds on other
    // shapes: a top bar (version text, age-tip and repair buttons) and a bottom bar (progress bar,
    // its text and the spinner) inside a safe-area panel, which the game code may arm to keep
    // them clear of a notch; the two panels centred over everything.
    using engine::TextAnchor;
    // The player's language's texts, when the app's strings table has them.
    const std::string& packaged = engine::Application::streamingAssetsPath();
    hotshell::PlayerTexts texts =
        packaged.empty() ? hotshell::PlayerTexts() : hotshell::PlayerTexts::Load(packaged, engine::Application::systemLanguage());
    auto caption = [&](const char* design) { return texts.Shown(design); };
    auto camera = GameObject::Create("UICamera", host)->AddComponent<engine::Camera>();
    Plate(Widget("background", host, kStretch), {0.09f, 0.11f, 0.16f, 1});

    auto safeArea = Widget("safeArea", host, kStretch);
    safeArea->AddComponent<SafeAreaPanel>();  // AutoSize: anchors on the safe rectangle once armed
    auto topBar = Widget("topBar", safeArea, {{0, 1}, {1, 1}, {0, 0}, {0, 140}, {0.5f, 1}});
    Plate(topBar, {0, 0, 0, 0.35f});
    auto versionText = Label("txtVersion", topBar, {{0, 0.5f}, {32, 0}, {560, 110}, {0, 0.5f}}, 26,
                             TextAnchor::MiddleLeft, {0.78f, 0.8f, 0.85f, 1});
    auto shiLing = CaptionedButton("btShiLing", topBar, {{1, 0.5f}, {-32, 0}, {150, 88}, {1, 0.5f}}, caption("适龄提示"));
    auto repair = CaptionedButton("btnRepair", topBar, {{1, 0.5f}, {-206, 0}, {120, 88}, {1, 0.5f}}, caption("修复"));
    auto versionImage = Add<engine::RawImage>("versionNumImage", safeArea, {{0.5f, 1}, {0, -170}, {480, 96}, {0.5f, 1}});
    versionImage->SetColor(kHidden);

    auto bottomBar = Widget("bottomBar", safeArea, {{0, 0}, {1, 0}, {0, 0}, {0, 170}, {0.5f, 0}});
    auto slider = Add<engine::Slider>("progressSlider", bottomBar, {{0, 0.5f}, {1, 0.5f}, {0, 34}, {-320, 24}, {0.5f, 0.5f}});
    auto loading = Label("txtLoading", bottomBar, {{0, 0.5f}, {1, 0.5f}, {0, -22}, {-320, 48}, {0.5f, 0.5f}}, 30,
                         TextAnchor::MiddleCenter);
    // A spinner beside the progress text, so a stalled step still shows the app is alive.
    auto spinner = Add<LoadingAnimation>("loadingAnimation", bottomBar, {{0, 0.5f}, {160, -22}, {48, 48}, {0, 0.5f}});
    spinner->imgSp = spinner->gameObject()->AddComponent<engine::Image>();
    spinner->animationSprites = SpinnerSprites();
    spinner->fps = 12;

    auto errorPanel = Widget("networkErrorTips", host, {{0.5f, 0.5f}, {0, 0}, {900, 500}});
    Plate(errorPanel, {0.13f, 0.15f, 0.21f, 0.97f});
    auto errorInfo = Label("txtErrorInfo", errorPanel, {{0.5f, 0.5f}, {0, 60}, {800, 240}}, 36, TextAnchor::MiddleCenter);
    auto retry = CaptionedButton("updateBtn", errorPanel, {{0.5f, 0.5f}, {0, -170}, {300, 100}}, caption("重试"));
    errorPanel->SetActive(false);

    // No wider than the error panel: both fit a phone's canvas held upright too.
    auto agePanel = Widget("uiAgeTipPanel", host, {{0.5f, 0.5f}, {0, 0}, {900, 720}});
    Plate(agePanel, {0.13f, 0.15f, 0.21f, 0.97f});
    auto ageImage = Add<engine::RawImage>("ageTipImage", agePanel, {{0.5f, 0.5f}, {0, 50}, {840, 540}});
    ageImage->SetColor(kHidden);
    auto closeAge = CaptionedButton("btnCloseAge", agePanel, {{0.5f, 0.5f}, {0, -290}, {200, 80}}, caption("关闭"));
    agePanel->SetActive(false);

    auto view = host->AddComponent<UIFixSceneView>();
    view->networkErrorTips = errorPanel;
    view->uiAgeTipPanel = agePanel;
    view->updateBtn = retry;
    view->btShiLing = shiLing;
    view->btnCloseAge = closeAge;
    view->btnRepair = repair;
    view->txtErrorInfo = errorInfo;
    view->txtLoading = loading;
    view->txtVersion = versionText;
    view->progressSlider = slider;
    view->versionNumImage = versionImage;
    view->ageTipImage = ageImage;
    view->UICamera = camera;
    view->texts = std::move(texts);
    return view;
}

BootScreen BuildBootScreen() {
    auto scene = GameObject::Create<RectTransform>("DllFixScene");
    scene->AddComponent<engine::CanvasScaler>()->FitToScreen();
    auto view = AddBootScreenView(scene);
    return {std::move(scene), std::move(view)};
}
