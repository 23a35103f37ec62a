#pragma once
// Draws shapes, pictures and text onto a picture, alpha blended, in screen pixels with the origin
// at the top left. The UI renderer draws a canvas with it; tools draw their overlays with it.
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "Engine/Core/Math.h"
#include "Engine/UI/Render/Picture.h"
#include "Engine/UI/Text.h"

namespace engine::render {

// A rectangle in screen pixels, origin at the top left, y down.
struct PixelRect {
    float x = 0, y = 0, width = 0, height = 0;
    float right() const noexcept { return x + width; }
    float bottom() const noexcept { return y + height; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The fonts asked for first; the system's fallback finds glyphs they lack.
inline constexpr const char* kDefaultFontFamily = "WenQuanYi Micro Hei, Noto Sans CJK SC, sans-serif";

class Painter {
public:
    // A clear picture of width x height pixels (each side 1 to kMaxPictureSide).
    Painter(int width, int height);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    int width() const noexcept;
    int height() const noexcept;

    void Fill(Color color);
    void FillRect(const PixelRect& r, Color color, float cornerRadius = 0);
    // Everything of `r` outside its rounded version: the corners a rounded screen hides.
    void FillCorners(const PixelRect& r, float cornerRadius, Color color);
    void StrokeRect(const PixelRect& r, Color color, float lineWidth, bool dashed = false);
    void FillEllipse(const PixelRect& bounds, Color color);
    // The picture stretched over `r`, each pixel multiplied by `tint`.
    void DrawPicture(const Picture& picture, const PixelRect& r, Color tint = Color::White()) {
        DrawPixels(picture.width, picture.height, picture.rgba, r, tint);
    }
    // The same for RGBA pixels held elsewhere (a texture's); pixels of the wrong count show the
    // tint alone.
    void DrawPixels(int width, int height, const std::vector<std::uint8_t>& rgba, const PixelRect& r, Color tint);
    // Text wrapped to the rectangle's width, placed by `anchor`, clipped to the rectangle; only
    // its first kMaxTextBytes, cut between characters. Gives how many of its glyphs no installed
    // font has (drawn as boxes).
    static constexpr std::size_t kMaxTextBytes = 16 * 1024;
    int DrawText(const std::string& text, const PixelRect& r, float pixelSize, Color color,
                 TextAnchor anchor = TextAnchor::UpperLeft, const std::string& fontFamily = kDefaultFontFamily);
    // Restricts drawing to `r` until the matching PopClip.
    void PushClip(const PixelRect& r);
    void PopClip();

    // The picture drawn so far.
    Picture ToPicture() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace engine::render
