#include "MainScripts/UI/BootScreen.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Engine/UI/Image.h"
#include "Engine/UI/RectTransform.h"
#include "Engine/UI/Texture.h"
#include "MainScripts/UI/LoadingAnimation.h"

namespace {

using engine::GameObject;
using engine::RectTransform;
using engine::Vector2;

std::shared_ptr<GameObject> Widget(const std::string& name, const std::shared_ptr<GameObject>& parent,
                                   Vector2 position, Vector2 size) {
    auto go = GameObject::Create<RectTransform>(name, parent);
    auto rect = std::static_pointer_cast<RectTransform>(go->transform());
    rect->anchoredPosition = position;
    rect->sizeDelta = size;
    return go;
}

template <class T>
std::shared_ptr<T> Add(const std::string& name, const std::shared_ptr<GameObject>& parent, Vector2 position,
                       Vector2 size) {
    return Widget(name, parent, position, size)->AddComponent<T>();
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
    // Layout in canvas units around the centre of a 1920 x 1080 canvas: version text and picture
    // at the top, the age-tip button top right, progress bar and text at the bottom, the two
    // panels centred over everything.
    auto camera = GameObject::Create("UICamera", host)->AddComponent<engine::Camera>();

    auto versionText = Add<engine::Text>("txtVersion", host, {-760, 480}, {400, 80});
    auto versionImage = Add<engine::RawImage>("versionNumImage", host, {0, 440}, {600, 120});
    versionImage->SetColor(kHidden);
    auto shiLing = Add<engine::Button>("btShiLing", host, {880, 480}, {120, 120});
    auto repair = Add<engine::Button>("btnRepair", host, {880, 340}, {120, 120});
    auto slider = Add<engine::Slider>("progressSlider", host, {0, -440}, {1600, 24});
    auto loading = Add<engine::Text>("txtLoading", host, {0, -480}, {1600, 40});
    // A spinner beside the progress text, so a stalled step still shows the app is alive.
    auto spinner = Add<LoadingAnimation>("loadingAnimation", host, {-840, -480}, {48, 48});
    spinner->imgSp = spinner->gameObject()->AddComponent<engine::Image>();
    spinner->animationSprites = SpinnerSprites();
    spinner->fps = 12;

    auto errorPanel = Widget("networkErrorTips", host, {0, 0}, {900, 500});
    auto errorInfo = Add<engine::Text>("txtErrorInfo", errorPanel, {0, 60}, {800, 240});
    auto retry = Add<engine::Button>("updateBtn", errorPanel, {0, -170}, {300, 100});
    errorPanel->SetActive(false);

    auto agePanel = Widget("uiAgeTipPanel", host, {0, 0}, {1200, 800});
    auto ageImage = Add<engine::RawImage>("ageTipImage", agePanel, {0, 40}, {1100, 620});
    ageImage->SetColor(kHidden);
    auto closeAge = Add<engine::Button>("btnCloseAge", agePanel, {540, 340}, {100, 100});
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
    return view;
}
