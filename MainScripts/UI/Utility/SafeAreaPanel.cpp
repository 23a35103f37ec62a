#include "MainScripts/UI/Utility/SafeAreaPanel.h"

#include "Engine/Core/GameObject.h"
#include "Engine/UI/Canvas.h"
#include "Engine/UI/CanvasScaler.h"

using engine::Canvas;
using engine::Present;
using engine::Screen;
using engine::ScreenOrientation;
using engine::Vector2;

namespace {
using Handler = engine::Delegate<void()>;
}  // namespace

Handler SafeAreaPanel::PreRenderHandler() {
    return Handler::Bind<&SafeAreaPanel::Canvas_preWillRenderCanvases>(this);
}

void SafeAreaPanel::SetAnInfo(std::int32_t _realWidth, std::int32_t _realHeight, std::int32_t _notchHeight) {
    if (IsDestroyed() || !Present(gameObjectRaw())) return;
    m_LastScreenOrientation = Screen::orientation();
    realWidth = _realWidth;
    realHeight = _realHeight;
    notchHeight = _notchHeight;
    Canvas::RemoveWillRenderCanvases(PreRenderHandler());
    // Bound to the shared panel, so a registration that outlives the panel's memory calls nothing.
    Canvas::AddWillRenderCanvases(
        Handler::Bind<&SafeAreaPanel::Canvas_preWillRenderCanvases>(
            std::static_pointer_cast<SafeAreaPanel>(shared_from_this())));
}

void SafeAreaPanel::OnDisable() { Canvas::RemoveWillRenderCanvases(PreRenderHandler()); }

void SafeAreaPanel::DestroyNow() {
    Canvas::RemoveWillRenderCanvases(PreRenderHandler());
    Component::DestroyNow();
}

void SafeAreaPanel::InitInfo() {
    if (!mParentCanvesRT) {
        auto* go = gameObjectRaw();
        auto scaler = go ? go->GetComponentInParent<engine::CanvasScaler>() : nullptr;
        if (scaler) mParentCanvesRT = std::dynamic_pointer_cast<engine::RectTransform>(scaler->transform());
        if (!mParentCanvesRT) return;
    }
    if (!RT) {
        RT = std::dynamic_pointer_cast<engine::RectTransform>(transform());
        if (!RT) return;
        m_OlPos = RT->anchoredPosition;
    }
    if (m_SafeAreaType == SafeAreaType::RawImageAutoScale) {
        if (!Present(rawImage)) rawImage = GetComponent<engine::RawImage>();
        if (!Present(rawImage) || !Present(rawImage->texture())) return;
    }
    IsInited = true;
    AutoSetSafeArea();
}

void SafeAreaPanel::Canvas_preWillRenderCanvases() {
    if (!IsInited) {
        InitInfo();
        return;
    }
    const Vector2 canvasSize = mParentCanvesRT->sizeDelta;
    if (canvasSize.x != lastCanvasSize.x || canvasSize.y != lastCanvasSize.y) {
        lastCanvasSize = canvasSize;
        invokeRefreshFrame = false;
        AutoSetSafeArea();
    } else if (invokeRefreshFrame) {
        invokeRefreshFrame = false;
        AutoSetSafeArea();
    }
    const ScreenOrientation now = Screen::orientation();
    if (now != m_LastScreenOrientation) {
        invokeRefreshFrame = true;
        m_LastScreenOrientation = now;
    }
}

void SafeAreaPanel::GetAnSafe(float& safeYMin, float& safeYMax, float& safeXMin, float& safeXMax) const {
    const engine::Rect safe = Screen::safeArea();
    safeYMin = safe.y;
    safeYMax = safe.y + safe.height;
    safeXMin = safe.x;
    safeXMax = safe.x + safe.width;
    if (realHeight == 0 || realWidth == 0) return;
    // The remembered orientation, which changes one frame before the fit that follows it.
    switch (m_LastScreenOrientation) {
        case ScreenOrientation::LandscapeRight:
            safeYMin = 0;
            safeYMax = static_cast<float>(realHeight);
            safeXMin = 0;
            safeXMax = static_cast<float>(realWidth - notchHeight);
            break;
        case ScreenOrientation::LandscapeLeft:
            safeYMin = 0;
            safeYMax = static_cast<float>(realHeight);
            safeXMin = static_cast<float>(notchHeight);
            safeXMax = static_cast<float>(realWidth);
            break;
        default:
            break;
    }
}

void SafeAreaPanel::AutoSetSafeArea() {
    float safeYMin = 0, safeYMax = 0, safeXMin = 0, safeXMax = 0;
    GetAnSafe(safeYMin, safeYMax, safeXMin, safeXMax);
    const float L = safeXMin + static_cast<float>(SafeAreaPadding);
    const float R = safeXMax - static_cast<float>(SafeAreaPadding);
    const float B = safeYMin;
    const float T = safeYMax;
    const float W = static_cast<float>(Screen::width());
    const float H = static_cast<float>(Screen::height());
    const float Cw = mParentCanvesRT->sizeDelta.x;
    const float Ch = mParentCanvesRT->sizeDelta.y;
    engine::RectTransform& rt = *RT;

    // The shifts undo the offset of a parent fitted in AutoSize mode, which spans L..R and B..T
    // of the screen: a child anchored at fraction a moves by (W - R) * a - L * (1 - a) pixels
    // (likewise vertically), and Cw / W turns pixels into canvas units.
    switch (m_SafeAreaType) {
        case SafeAreaType::AutoSize:
            rt.anchorMin = Vector2{L / W, B / H};
            rt.anchorMax = Vector2{R / W, T / H};
            break;
        case SafeAreaType::FullScreen:
            rt.anchorMax = Vector2{0.5f, 0.5f};
            rt.anchorMin = Vector2{0.5f, 0.5f};
            rt.sizeDelta = Vector2{Cw, Ch};
            if (IsAlone) break;
            rt.anchoredPosition = Vector2{((W - R) * 0.5f - L * 0.5f) * Cw / W,
                                          Ch * ((H - T) * 0.5f - B * 0.5f) / H};
            break;
        case SafeAreaType::RawImageAutoScale: {
            float Tw = 1667, Th = 1024;  // the usual background picture, when the texture is gone
            if (Present(rawImage) && Present(rawImage->texture())) {
                Tw = static_cast<float>(rawImage->texture()->width());
                Th = static_cast<float>(rawImage->texture()->height());
            }
            const Vector2 size = Cw / Ch < Tw / Th ? Vector2{Tw * Ch / Th, Ch} : Vector2{Cw, Th * Cw / Tw};
            const float ax = rt.anchorMax.x;
            const float axMin = rt.anchorMin.x;
            const float ay = rt.anchorMax.y;
            rt.sizeDelta = size;
            if (IsAlone) break;
            // Anchor minimum and maximum coincide in this mode, so the vertical term uses the
            // maximum in both places.
            rt.anchoredPosition = Vector2{((W - R) * ax - L * (1 - axMin)) * Cw / W + m_OlPos.x,
                                          ((H - T) * ay - B * (1 - ay)) * Ch / H + m_OlPos.y};
            break;
        }
        case SafeAreaType::HorizontalFullScale:
            rt.anchorMin.x = 0.5f;
            rt.anchorMax.x = 0.5f;
            rt.sizeDelta = Vector2{Cw, rt.sizeDelta.y};
            if (IsAlone) break;
            rt.anchoredPosition = Vector2{((W - R) * 0.5f - L * 0.5f) * Cw / W + m_OlPos.x, m_OlPos.y};
            break;
        case SafeAreaType::VerticalFullScale:
            rt.anchorMin.y = 0.5f;
            rt.anchorMax.y = 0.5f;
            rt.sizeDelta = Vector2{rt.sizeDelta.x, Ch};
            if (IsAlone) break;
            rt.anchoredPosition = Vector2{m_OlPos.x, ((H - T) * 0.5f - B * 0.5f) * Ch / H + m_OlPos.y};
            break;
        default:
            break;
    }
}
