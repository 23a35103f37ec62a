// A safe-area panel: a top bar that spans the canvas and keeps clear of an 80-pixel notch. It is
// armed with the display's size and fitted at the next canvas pre-render.
#include <cstdint>
#include <memory>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Screen.h"
#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/RectTransform.h"
#include "MainScripts/UI/Utility/SafeAreaPanel.h"

std::shared_ptr<SafeAreaPanel> GuideSafeArea() {
    auto canvas = engine::GameObject::Create<engine::RectTransform>("GameCanvas");
    canvas->AddComponent<engine::CanvasScaler>();
    std::static_pointer_cast<engine::RectTransform>(canvas->transform())->sizeDelta = {1920, 1080};

    auto bar = engine::GameObject::Create<engine::RectTransform>("TopBar", canvas);
    std::static_pointer_cast<engine::RectTransform>(bar->transform())->sizeDelta = {1920, 120};
    auto panel = bar->AddComponent<SafeAreaPanel>();
    panel->m_SafeAreaType = SafeAreaPanel::SafeAreaType::HorizontalFullScale;
    panel->IsAlone = true;
    constexpr std::int32_t kNotch = 80;
    panel->SetAnInfo(engine::Screen::width(), engine::Screen::height(), kNotch);
    return panel;  // panel->IsInited once fitted; panel->RT is its rectangle
}
