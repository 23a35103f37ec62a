/*
 * Lays out trees of UI objects and paints them into a picture. RenderScene hands each live root to
 * Draw, which settles the canvas size and scale, and DrawObject then recurses through the
 * children, passing each its laid out rectangle. Rectangles stay in canvas units with y up until
 * Frame turns them into pixels. ScreenRect takes the same layout steps for a single element
 * without painting, so a change to the layout rules has to reach both paths.
 */
#include "Engine/UI/Render/UIRenderer.h"

#include <algorithm>
#include <vector>

#include "Engine/Core/Screen.h"
#include "Engine/Core/World.h"
#include "Engine/UI/Button.h"
#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/Image.h"
#include "Engine/UI/RawImage.h"
#include "Engine/UI/RectTransform.h"
#include "Engine/UI/Slider.h"
#include "Engine/UI/Text.h"

namespace engine::render {

namespace {

// A rectangle in canvas units, origin at the bottom left, y up.
Rect Layout(const Rect& parent, const RectTransform& rt) {
    const float minX = parent.x + rt.anchorMin.x * parent.width;
    const float minY = parent.y + rt.anchorMin.y * parent.height;
    const float maxX = parent.x + rt.anchorMax.x * parent.width;
    const float maxY = parent.y + rt.anchorMax.y * parent.height;
    // The size delta is added to the span between the anchors: with both anchors at one point it
    // is the size itself, with anchors apart it grows or shrinks the stretched size.
    const float w = maxX - minX + rt.sizeDelta.x;
    const float h = maxY - minY + rt.sizeDelta.y;
    // The anchor point sits between the anchors at the pivot's fractions; the position moves the
    // pivot from there.
    const float pivotX = minX + (maxX - minX) * rt.pivot.x + rt.anchoredPosition.x;
    const float pivotY = minY + (maxY - minY) * rt.pivot.y + rt.anchoredPosition.y;
    // Steps back from the pivot to the lower left corner. For a parent 800 wide at x 0, anchors 0
    // and 1, size delta -40, pivot 0.5 and position 0, the width is 760, the pivot lies at 400 and
    // x becomes 20.
    return Rect{pivotX - w * rt.pivot.x, pivotY - h * rt.pivot.y, w, h};
}

// The canvas rectangle of a root object.
Rect CanvasRect(const GameObject& root, int width, int height) {
    // A scaler on a root without a rectangle transform has no size to give, so the pixel size is
    // used.
    if (root.GetComponent<CanvasScaler>())
        if (auto rt = std::dynamic_pointer_cast<RectTransform>(root.transform()))
            return Rect{0, 0, rt->sizeDelta.x, rt->sizeDelta.y};
    return Rect{0, 0, static_cast<float>(width), static_cast<float>(height)};
}

// A rectangle of the root itself, when it has one and is not a canvas, is laid out on the screen.
Rect RootRect(const GameObject& root, const Rect& canvas) {
    // The scaler's canvas already took its size from this transform; Layout would apply the size
    // delta a second time.
    if (root.GetComponent<CanvasScaler>()) return canvas;
    if (auto rt = std::dynamic_pointer_cast<RectTransform>(root.transform())) return Layout(canvas, *rt);
    return canvas;
}

}  // namespace

// Canvas units to screen pixels for one canvas.
struct UIRenderer::Frame {
    float canvasHeight;
    float sx, sy;
    PixelRect ToPixels(const Rect& r) const {
        // Flips y by measuring from the canvas top to the rectangle's upper edge. With canvas
        // height 600, y 500, height 50 and sy 2, the top lands at pixel (600 - 500 - 50) * 2 =
        // 100.
        return PixelRect{r.x * sx, (canvasHeight - r.y - r.height) * sy, r.width * sx, r.height * sy};
    }
};

Picture UIRenderer::RenderScene() {
    // Painter takes sides from 1 to kMaxPictureSide, so a screen of size zero still gives a
    // picture one pixel wide or high.
    Painter painter(std::clamp(Screen::width(), 1, kMaxPictureSide), std::clamp(Screen::height(), 1, kMaxPictureSide));
    painter.Fill(mStyle.background);
    mMissingGlyphs = 0;
    // A copy: nothing here changes the scene, but the list must not move under the walk.
    const auto roots = World::Get().roots();
    for (const auto& root : roots)
        if (root && !root->IsDestroyed()) Draw(*root, painter);
    return painter.ToPicture();
}

void UIRenderer::Draw(const GameObject& canvas, Painter& painter) {
    if (!canvas.activeInHierarchy()) return;
    const Rect c = CanvasRect(canvas, painter.width(), painter.height());
    // Written as a negation so that NaN is turned away along with zero and negative sizes, before
    // the divisions below.
    if (!(c.width > 0) || !(c.height > 0)) return;
    const Frame frame{c.height, painter.width() / c.width, painter.height() / c.height};
    const Rect root = RootRect(canvas, c);
    DrawObject(canvas, root, frame, painter);
}

void UIRenderer::DrawObject(const GameObject& go, const Rect& rect, const Frame& frame, Painter& painter) {
    const PixelRect px = frame.ToPixels(rect);
    // Corner radius and font size follow the vertical scale alone, even when the canvas is
    // stretched unevenly.
    const float radius = mStyle.cornerRadius * frame.sy;
    for (const auto& c : go.components()) {
        if (!c->enabled() || c->IsDestroyed()) continue;
        Component* comp = c.get();
        if (auto* image = dynamic_cast<Image*>(comp)) {
            const auto& sprite = image->sprite();
            const auto* texture = sprite && !sprite->IsDestroyed() ? sprite->texture().get() : nullptr;
            // The plain colour is only for an image with no sprite at all; one whose sprite has no
            // live texture paints nothing.
            if (texture && !texture->IsDestroyed())
                painter.DrawPixels(texture->width(), texture->height(), texture->pixels(), px, image->color);
            else if (!sprite)
                painter.FillRect(px, image->color);
        } else if (auto* raw = dynamic_cast<RawImage*>(comp)) {
            const auto& texture = raw->texture();
            if (texture && !texture->IsDestroyed())
                painter.DrawPixels(texture->width(), texture->height(), texture->pixels(), px, raw->color());
            else
                painter.FillRect(px, raw->color());
        } else if (auto* slider = dynamic_cast<Slider*>(comp)) {
            painter.FillRect(px, mStyle.sliderTrack, radius);
            const float range = slider->maxValue() - slider->minValue();
            // An empty range counts as fraction 0, which avoids dividing by zero. A value of 50 in
            // 0 to 200 gives 0.25, so a bar 400 pixels wide is filled for 100.
            const float fraction = range > 0 ? std::clamp((slider->value() - slider->minValue()) / range, 0.0f, 1.0f) : 0.0f;
            if (fraction > 0) {
                // The fill is cut from the full plate, so its rounded ends stay those of the bar.
                painter.PushClip(PixelRect{px.x, px.y, px.width * fraction, px.height});
                painter.FillRect(px, mStyle.sliderFill, radius);
                painter.PopClip();
            }
        } else if (auto* button = dynamic_cast<Button*>(comp)) {
            // Only the plate is painted here; a label comes from a Text later in the component
            // order or in a child, and so lands on top.
            painter.FillRect(px, button->interactable ? mStyle.button : mStyle.buttonDisabled, radius);
        } else if (auto* text = dynamic_cast<Text*>(comp)) {
            mMissingGlyphs += painter.DrawText(text->text(), px, text->fontSize * frame.sy, text->color, text->alignment,
                                               mStyle.fontFamily);
        }
    }
    for (const auto& child : go.children()) {
        // The object's own flag is enough, since Draw checked the root's whole hierarchy and
        // inactive parents are never descended into.
        if (!child || child->IsDestroyed() || !child->activeSelf()) continue;
        const auto rt = std::dynamic_pointer_cast<RectTransform>(child->transform());
        // A child without a rectangle transform passes its parent's rectangle on unchanged to its
        // own children.
        DrawObject(*child, rt ? Layout(rect, *rt) : rect, frame, painter);
    }
}

std::optional<PixelRect> UIRenderer::ScreenRect(const GameObject& element, int width, int height) {
    if (!std::dynamic_pointer_cast<RectTransform>(element.transform())) return std::nullopt;
    // Runs from the element up to its root, so the root is at the back.
    std::vector<const GameObject*> chain{&element};
    std::vector<std::shared_ptr<GameObject>> held;  // keeps the ancestors while the walk reads them
    for (auto up = element.parent(); up; up = up->parent()) {
        chain.push_back(up.get());
        held.push_back(up);
    }
    const GameObject& root = *chain.back();
    const Rect c = CanvasRect(root, width, height);
    if (!(c.width > 0) || !(c.height > 0)) return std::nullopt;
    Rect rect = RootRect(root, c);
    // Goes from the root down, as each rectangle needs its parent's first. The root is skipped
    // because RootRect has placed it; when the element is the root, the loop does not run.
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it)
        if (auto rt = std::dynamic_pointer_cast<RectTransform>((*it)->transform())) rect = Layout(rect, *rt);
    const Frame frame{c.height, width / c.width, height / c.height};
    return frame.ToPixels(rect);
}

}  // namespace engine::render
