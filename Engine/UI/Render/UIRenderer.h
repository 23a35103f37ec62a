#pragma once
// Draws the UI tree into pictures, when asked (a screenshot, a recording, a preview); nothing of
// it runs in the frame loop. Each root object of the scene is a canvas: with a canvas scaler its
// rectangle's size delta is the canvas size in canvas units, stretched over the screen; without
// one, one canvas unit is one pixel. Below it, every rectangle is laid out from its parent's by its
// anchors, size delta, anchored position and pivot. Drawn, parents before children and each
// object's components in order: images (sprite or plain colour) and raw images (texture tinted by
// colour), sliders as a filled bar, buttons as a rounded plate, texts. Inactive objects and their
// children, and disabled components, are not drawn.
#include <optional>
#include <string>

#include "Engine/Core/GameObject.h"
#include "Engine/UI/Render/Painter.h"
#include "Engine/UI/Render/Picture.h"

namespace engine::render {

// What the widgets without a look of their own are drawn with.
struct RenderStyle {
    Color background{0.07f, 0.08f, 0.11f, 1};
    Color sliderTrack{1, 1, 1, 0.16f};
    Color sliderFill{0.27f, 0.68f, 1, 1};
    Color button{0.2f, 0.45f, 0.85f, 1};
    Color buttonDisabled{0.35f, 0.37f, 0.42f, 1};
    float cornerRadius = 10;  // canvas units, for buttons and the slider
    std::string fontFamily = kDefaultFontFamily;
};

class UIRenderer {
public:
    explicit UIRenderer(RenderStyle style = {}) : mStyle(std::move(style)) {}

    // Every canvas of the scene, in scene order, over the background, at the screen's size.
    Picture RenderScene();
    // Draws the tree of `canvas` (a root object) onto `painter`, which has the screen's size.
    void Draw(const GameObject& canvas, Painter& painter);

    // Where an element's rectangle lands on a screen of width x height pixels, laid out from the
    // root above it; nullopt for an object without a rectangle transform.
    static std::optional<PixelRect> ScreenRect(const GameObject& element, int width, int height);

    // Glyphs that no installed font has, in the texts of the last picture (drawn as boxes).
    int MissingGlyphs() const noexcept { return mMissingGlyphs; }
    const RenderStyle& style() const noexcept { return mStyle; }

private:
    struct Frame;
    void DrawObject(const GameObject& go, const Rect& parent, const Frame& frame, Painter& painter);

    RenderStyle mStyle;
    int mMissingGlyphs = 0;
};

}  // namespace engine::render
