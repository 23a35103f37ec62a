#include "MainScripts/UI/Utility/SafeAreaPanel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Engine/Core/Delegate.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/World.h"
#include "Engine/UI/Canvas.h"
#include "Engine/UI/CanvasScaler.h"

using engine::Canvas;
using engine::Present;
using engine::Screen;
using engine::ScreenOrientation;
using engine::Vector2;

namespace {
using Handler = engine::Delegate<void()>;

// What the steps of a panel's pre-render handler would do now. The handler runs the steps it
// names and the shared walk calls a panel only when one would act, so both ask this one question.
struct PreRenderSteps {
    bool init;     // not initialised yet: try to
    bool resize;   // the canvas size differs from the one of the last fit (NaN always differs)
    bool refresh;  // no resize, but a fit is due
    bool turn;     // the orientation differs from the remembered one
    bool Any() const noexcept { return init || resize || refresh || turn; }
};
PreRenderSteps StepsOf(bool inited, bool refreshDue, Vector2 canvasSize, Vector2 lastCanvasSize,
                       ScreenOrientation last, ScreenOrientation now) noexcept {
    if (!inited) return {true, false, false, false};
    const bool resize = canvasSize.x != lastCanvasSize.x || canvasSize.y != lastCanvasSize.y;
    return {false, resize, !resize && refreshDue, last != now};
}
}  // namespace

// One run of panels armed one after another, holding one handler in the notification. Its walk
// reads only this dense array; a panel is called when its entry shows that a step of its handler
// would act (not yet initialised, canvas size changed, refresh due, orientation changed), which
// in a quiet frame is never. Each entry mirrors the panel's fields as they were after the panel
// last ran or was armed; nothing else writes them.
struct SafeAreaPanel::PreRenderGroup {
    // One 64-bit word each for the canvas size and for (orientation, quiet), so that an entry is
    // tested with two exclusive ors: the word of a quiet entry is the current orientation alone.
    struct Entry {
        const Vector2* canvasSize = &kNoCanvas;  // the canvas rectangle's size, once initialised
        std::uint64_t lastCanvasSize = 0;        // bits of the panel's lastCanvasSize
        std::uint64_t state = kNotQuiet;         // m_LastScreenOrientation, plus kNotQuiet
        SafeAreaPanel* panel = nullptr;          // null once the panel has left
    };
    static constexpr Vector2 kNoCanvas{};
    // Not initialised, a refresh due, or a last size that no reading can equal (NaN).
    static constexpr std::uint64_t kNotQuiet = std::uint64_t{1} << 32;

    std::vector<Entry> entries;  // hot: read every frame
    // Beside each entry, the canvas rectangle its size pointer reads, held so that it stays valid.
    std::vector<std::shared_ptr<engine::RectTransform>> canvases;
    std::size_t live = 0;
    std::size_t dead = 0;
    unsigned walking = 0;
    // Bound weakly: an invocation already under way that still lists a released group calls nothing.
    Handler handler;

    static std::uint64_t Word(ScreenOrientation o) noexcept {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(o));
    }
    // Non-zero when the panel's handler may have something to do: the canvas size's bits or the
    // orientation differ, or the entry is not quiet. Bits can differ where the values compare
    // equal (0 and -0); Acts tells those apart.
    static std::uint64_t Busy(const Entry& e, std::uint64_t now) noexcept {
        return (std::bit_cast<std::uint64_t>(*e.canvasSize) ^ e.lastCanvasSize) | (e.state ^ now);
    }
    static ScreenOrientation OrientationOf(std::uint64_t word) noexcept {
        return static_cast<ScreenOrientation>(static_cast<std::int32_t>(static_cast<std::uint32_t>(word)));
    }
    // Whether one of the handler's steps acts. An entry that is not quiet always has one (it is
    // not initialised, a refresh is due, or its last size is NaN), so it counts as not initialised.
    static bool Acts(const Entry& e, std::uint64_t now) noexcept {
        const bool quiet = (e.state & kNotQuiet) == 0;
        return StepsOf(quiet, !quiet, *e.canvasSize, std::bit_cast<Vector2>(e.lastCanvasSize),
                       OrientationOf(e.state), OrientationOf(now))
            .Any();
    }

    void Sync(std::size_t i, const SafeAreaPanel& p) {
        Entry& e = entries[i];
        if (p.IsInited && canvases[i] != p.mParentCanvesRT) {
            canvases[i] = p.mParentCanvesRT;
            e.canvasSize = canvases[i] ? &canvases[i]->sizeDelta : &kNoCanvas;
        }
        const Vector2 last = p.lastCanvasSize;
        const bool quiet = p.IsInited && !p.invokeRefreshFrame && canvases[i] && !std::isnan(last.x) &&
                           !std::isnan(last.y);
        e.lastCanvasSize = std::bit_cast<std::uint64_t>(last);
        e.state = Word(p.m_LastScreenOrientation) | (quiet ? 0 : kNotQuiet);
    }

    void Append(SafeAreaPanel& p) {
        if (walking == 0 && dead > live) Compact();
        entries.emplace_back().panel = &p;
        canvases.emplace_back();
        Sync(entries.size() - 1, p);
        p.mPreRenderGroup = this;
        p.mPreRenderSlot = static_cast<std::uint32_t>(entries.size() - 1);
        ++live;
    }

    void Drop(SafeAreaPanel& p) {
        entries[p.mPreRenderSlot] = Entry{};
        canvases[p.mPreRenderSlot].reset();
        p.mPreRenderGroup = nullptr;
        --live;
        ++dead;
    }

    // Keeps the order; only ever outside a walk, so that indices stay put while it runs.
    void Compact() {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].panel) continue;
            if (kept != i) {
                entries[kept] = entries[i];
                canvases[kept] = std::move(canvases[i]);
            }
            entries[kept].panel->mPreRenderSlot = static_cast<std::uint32_t>(kept);
            ++kept;
        }
        entries.resize(kept);
        canvases.resize(kept);
        dead = 0;
    }

    // Runs the panel of entry i if it has something to do. Reads afresh: an earlier panel's fit
    // may have resized a rectangle that this one watches.
    void Visit(std::size_t i, std::uint64_t& now) {
        SafeAreaPanel* panel = entries[i].panel;
        if (!panel || !Busy(entries[i], now) || !Acts(entries[i], now)) return;
        panel->Canvas_preWillRenderCanvases();
        if (entries[i].panel == panel) Sync(i, *panel);
        now = Word(Screen::orientation());
    }

    void Walk();
};

// Process-wide, like the notification. Made once and never destroyed, so that panels dropped
// during process teardown can still sign off.
struct SafeAreaPanel::PreRenderRegistry {
    std::vector<std::shared_ptr<PreRenderGroup>> groups;

    static PreRenderRegistry& Get() {
        static auto* registry = new PreRenderRegistry;
        return *registry;
    }

    // The group that is the notification's last handler, which a newly armed panel may join
    // without changing any order. While the notification is being raised there is none: a
    // handler added then runs from the next notification, and so must a panel armed then.
    PreRenderGroup* LastGroup() const {
        const auto& notification = engine::World::Get().PreRender();
        const Handler* last = notification.Last();
        if (notification.IsInvoking() || !last) return nullptr;
        for (const auto& g : groups)
            if (g->handler == *last) return g.get();
        return nullptr;
    }

    void Arm(SafeAreaPanel& p) {
        PreRenderGroup* old = p.mPreRenderGroup;
        if (old) old->Drop(p);
        PreRenderGroup* group = LastGroup();
        if (!group) {
            auto made = std::make_shared<PreRenderGroup>();
            made->handler = Handler::Bind<&PreRenderGroup::Walk>(made);
            groups.push_back(made);
            Canvas::AddWillRenderCanvases(made->handler);
            group = made.get();
        }
        group->Append(p);
        if (old && old != group) ReleaseIfEmpty(*old);
    }

    void Disarm(SafeAreaPanel& p) {
        PreRenderGroup* group = p.mPreRenderGroup;
        if (!group) return;
        group->Drop(p);
        ReleaseIfEmpty(*group);
    }

    // A walking group is released when its walk ends.
    void ReleaseIfEmpty(PreRenderGroup& group) {
        if (group.live > 0 || group.walking > 0) return;
        Canvas::RemoveWillRenderCanvases(group.handler);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.get() == &group; });
        if (it != groups.end()) groups.erase(it);
    }
};

void SafeAreaPanel::PreRenderGroup::Walk() {
    // The handler is bound weakly and holds the group for the call, so it stays valid should its
    // last panel leave during the walk.
    ++walking;
    // Panels armed during this walk joined another group; the end is fixed anyway.
    const std::size_t end = entries.size();
    std::uint64_t now = Word(Screen::orientation());
    constexpr std::size_t kBlock = 8;
    std::size_t i = 0;
    for (; i + kBlock <= end; i += kBlock) {
        const Entry* block = entries.data() + i;
        std::uint64_t busy = 0;
        for (std::size_t k = 0; k < kBlock; ++k) busy |= Busy(block[k], now);
        if (!busy) [[likely]] continue;
        for (std::size_t k = 0; k < kBlock; ++k) Visit(i + k, now);
    }
    for (; i < end; ++i) Visit(i, now);
    --walking;
    if (walking == 0 && dead > 0) Compact();
    if (live == 0) PreRenderRegistry::Get().ReleaseIfEmpty(*this);
}

SafeAreaPanel::~SafeAreaPanel() { PreRenderRegistry::Get().Disarm(*this); }

void SafeAreaPanel::SetAnInfo(std::int32_t _realWidth, std::int32_t _realHeight, std::int32_t _notchHeight) {
    if (IsDestroyed() || !Present(gameObjectRaw())) return;
    m_LastScreenOrientation = Screen::orientation();
    realWidth = _realWidth;
    realHeight = _realHeight;
    notchHeight = _notchHeight;
    // Removed and added again: registered once however often armed, behind the handlers added since.
    PreRenderRegistry::Get().Arm(*this);
}

void SafeAreaPanel::OnDisable() { PreRenderRegistry::Get().Disarm(*this); }

void SafeAreaPanel::DestroyNow() {
    PreRenderRegistry::Get().Disarm(*this);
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
    const Vector2 canvasSize = IsInited ? mParentCanvesRT->sizeDelta : Vector2{};
    const ScreenOrientation now = Screen::orientation();
    const PreRenderSteps steps =
        StepsOf(IsInited, invokeRefreshFrame, canvasSize, lastCanvasSize, m_LastScreenOrientation, now);
    if (steps.init) {
        InitInfo();
        return;
    }
    if (steps.resize) lastCanvasSize = canvasSize;
    if (steps.resize || steps.refresh) {
        invokeRefreshFrame = false;
        AutoSetSafeArea();
    }
    if (steps.turn) {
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
            // In 64 bits: game code may hand over any 32-bit sizes, and their difference may not fit.
            safeXMax = static_cast<float>(std::int64_t{realWidth} - notchHeight);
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
