#include "Engine/UI/Render/Painter.h"

#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "Engine/Core/Utf8.h"

namespace engine::render {

namespace {

std::uint8_t Byte(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

void SetColor(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, std::clamp(c.a, 0.0f, 1.0f)); }

// A rectangle worth drawing: finite, not empty, and within a range the drawing library's fixed
// point coordinates hold (a layout gone wild must not wrap around onto the picture).
bool Drawable(const PixelRect& r) {
    // Position and size each stay below 2^20, so a far edge stays below 2^21, well within the 2^23
    // that cairo's 24.8 fixed point reaches.
    constexpr float kFar = 1 << 20;
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
           r.width > 0 && r.height > 0 && std::abs(r.x) < kFar && std::abs(r.y) < kFar && r.width < kFar &&
           r.height < kFar;
}

// Adds the outline to the current path without filling it. The radius is held to half the shorter
// side, so that arcs never overlap: 30 on a 100x20 rectangle becomes 10, giving round ends.
void RoundedRect(cairo_t* cr, const PixelRect& r, float radius) {
    radius = std::min({radius, r.width / 2, r.height / 2});
    if (radius <= 0) {
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        return;
    }
    const double d = std::numbers::pi / 180.0;
    // Without a fresh sub-path the first arc would be joined by a line to the current point, which
    // FillCorners leaves behind with its rectangle.
    cairo_new_sub_path(cr);
    // With y pointing down the angles run clockwise: top right, bottom right, bottom left, top
    // left. Cairo joins the arcs with the straight edges, and closing the path adds the last one.
    cairo_arc(cr, r.right() - radius, r.y + radius, radius, -90 * d, 0);
    cairo_arc(cr, r.right() - radius, r.bottom() - radius, radius, 0, 90 * d);
    cairo_arc(cr, r.x + radius, r.bottom() - radius, radius, 90 * d, 180 * d);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, 180 * d, 270 * d);
    cairo_close_path(cr);
}

}  // namespace

// Owns one reference each to the surface and the context drawing on it; the destructor gives them
// back.
struct Painter::Impl {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    int width = 0, height = 0;
};

Painter::Painter(int width, int height) : mImpl(std::make_unique<Impl>()) {
    if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide)
        throw std::invalid_argument("picture size out of range: " + std::to_string(width) + "x" + std::to_string(height));
    mImpl->width = width;
    mImpl->height = height;
    mImpl->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    mImpl->cr = cairo_create(mImpl->surface);
    // A context made on a failed surface carries that surface's error, so this one check covers
    // both creations. The destructor does not run when a constructor throws, hence the release by
    // hand.
    if (cairo_status(mImpl->cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(mImpl->cr);
        cairo_surface_destroy(mImpl->surface);
        throw std::bad_alloc();
    }
}

Painter::~Painter() {
    cairo_destroy(mImpl->cr);
    cairo_surface_destroy(mImpl->surface);
}

int Painter::width() const noexcept { return mImpl->width; }
int Painter::height() const noexcept { return mImpl->height; }

void Painter::Fill(Color color) {
    cairo_save(mImpl->cr);
    // SOURCE replaces pixels, alpha included, so a transparent colour really clears; the default
    // operator would leave the old picture showing. A pushed clip still bounds the fill.
    cairo_set_operator(mImpl->cr, CAIRO_OPERATOR_SOURCE);
    SetColor(mImpl->cr, color);
    cairo_paint(mImpl->cr);
    cairo_restore(mImpl->cr);
}

void Painter::FillRect(const PixelRect& r, Color color, float cornerRadius) {
    if (!Drawable(r) || color.a <= 0) return;
    SetColor(mImpl->cr, color);
    RoundedRect(mImpl->cr, r, cornerRadius);
    cairo_fill(mImpl->cr);
}

void Painter::FillCorners(const PixelRect& r, float cornerRadius, Color color) {
    if (!Drawable(r) || color.a <= 0 || cornerRadius <= 0) return;
    cairo_t* cr = mImpl->cr;
    cairo_save(cr);
    // Under the even-odd rule the area inside both outlines counts twice and stays untouched,
    // while the corners between them count once and are painted. A radius of 10 colours about 21
    // pixels at each corner.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    RoundedRect(cr, r, cornerRadius);
    SetColor(cr, color);
    cairo_fill(cr);
    cairo_restore(cr);
}

void Painter::StrokeRect(const PixelRect& r, Color color, float lineWidth, bool dashed) {
    if (!Drawable(r) || color.a <= 0) return;
    cairo_t* cr = mImpl->cr;
    cairo_save(cr);
    SetColor(cr, color);
    cairo_set_line_width(cr, lineWidth);
    if (dashed) {
        const double dash[] = {lineWidth * 4.0, lineWidth * 3.0};
        cairo_set_dash(cr, dash, 2, 0);
    }
    // Inside the rectangle, so that the line marks its edge without spilling over.
    const float h = lineWidth / 2;
    // Cairo centres a line on its path, so the path moves in by half the width: a line of 2 on a
    // side of 100 follows a path of 98 and covers 0 to 2 and 98 to 100.
    cairo_rectangle(cr, r.x + h, r.y + h, std::max(0.0f, r.width - lineWidth), std::max(0.0f, r.height - lineWidth));
    cairo_stroke(cr);
    cairo_restore(cr);
}

void Painter::FillEllipse(const PixelRect& b, Color color) {
    if (!Drawable(b) || color.a <= 0) return;
    cairo_t* cr = mImpl->cr;
    cairo_save(cr);
    cairo_translate(cr, b.x + b.width / 2, b.y + b.height / 2);
    cairo_scale(cr, b.width / 2, b.height / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    // Path points are transformed as they are added and the path survives a restore, so the unit
    // circle is already an ellipse here and the fill runs without the scaling.
    cairo_restore(cr);
    SetColor(cr, color);
    cairo_fill(cr);
}

void Painter::DrawPixels(int width, int height, const std::vector<std::uint8_t>& rgba, const PixelRect& r,
                         Color tint) {
    if (!Drawable(r) || tint.a <= 0 || width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide)
        return;
    const bool hasPixels = rgba.size() == static_cast<std::size_t>(width) * height * 4;
    if (!hasPixels) {
        // A texture without pixel data shows as its tint alone.
        FillRect(r, tint);
        return;
    }
    cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(src) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(src);
        return;
    }
    // Cairo requires a flush before its pixels are touched directly, and the mark_dirty call after
    // the loop to notice the change.
    cairo_surface_flush(src);
    unsigned char* dst = cairo_image_surface_get_data(src);
    const int stride = cairo_image_surface_get_stride(src);
    const float tr = std::clamp(tint.r, 0.0f, 1.0f), tg = std::clamp(tint.g, 0.0f, 1.0f),
                tb = std::clamp(tint.b, 0.0f, 1.0f), ta = std::clamp(tint.a, 0.0f, 1.0f);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * stride);
        const std::uint8_t* s = &rgba[static_cast<std::size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x, s += 4) {
            // Premultiplied, in the surface's native word order.
            const float a = s[3] / 255.0f * ta;
            // A half-transparent pure red (255, 0, 0, 128) under a white tint becomes 0x80800000:
            // alpha 128, and red already multiplied down to 128.
            row[x] = (static_cast<std::uint32_t>(Byte(a)) << 24) | (static_cast<std::uint32_t>(Byte(s[0] / 255.0f * tr * a)) << 16) |
                     (static_cast<std::uint32_t>(Byte(s[1] / 255.0f * tg * a)) << 8) | Byte(s[2] / 255.0f * tb * a);
        }
    }
    cairo_surface_mark_dirty(src);

    cairo_t* cr = mImpl->cr;
    cairo_save(cr);
    // The clip is set before the scaling, while coordinates are still the target's. It also bounds
    // the paint below, which would otherwise spread the repeated edge pixels over the whole
    // surface.
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_clip(cr);
    cairo_translate(cr, r.x, r.y);
    cairo_scale(cr, r.width / width, r.height / height);
    cairo_set_source_surface(cr, src, 0, 0);
    // Edge pixels repeat rather than fade into transparency at the border.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(src);
}

int Painter::DrawText(const std::string& text, const PixelRect& r, float pixelSize, Color color, TextAnchor anchor,
                      const std::string& fontFamily) {
    if (!Drawable(r) || text.empty() || !(pixelSize > 0) || !std::isfinite(pixelSize) || color.a <= 0) return 0;
    // Texts can come from outside (a server's error text): cut to a bound between characters
    // (nothing on a screen shows more, and layout time grows with it), made valid UTF-8.
    std::string bounded(Utf8Prefix(text, kMaxTextBytes));
    gchar* valid = g_utf8_make_valid(bounded.data(), static_cast<gssize>(bounded.size()));

    cairo_t* cr = mImpl->cr;
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(fontFamily.c_str());
    pango_font_description_set_absolute_size(font, std::min(pixelSize, 4096.0f) * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, static_cast<int>(r.width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    const int column = static_cast<int>(anchor) % 3;
    const int row = static_cast<int>(anchor) / 3;
    pango_layout_set_alignment(layout, column == 0 ? PANGO_ALIGN_LEFT : column == 1 ? PANGO_ALIGN_CENTER : PANGO_ALIGN_RIGHT);
    pango_layout_set_text(layout, valid, -1);
    g_free(valid);

    int textWidth = 0, textHeight = 0;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    const float top = row == 0 ? r.y : row == 1 ? r.y + (r.height - textHeight) / 2 : r.bottom() - textHeight;

    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_clip(cr);
    SetColor(cr, color);
    cairo_move_to(cr, r.x, top);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    const int unknown = pango_layout_get_unknown_glyphs_count(layout);
    g_object_unref(layout);
    return unknown;
}

// Narrows the clip in force, so nested clips intersect. A negative size counts as zero and hides
// everything until the matching PopClip.
void Painter::PushClip(const PixelRect& r) {
    cairo_save(mImpl->cr);
    cairo_rectangle(mImpl->cr, r.x, r.y, std::max(0.0f, r.width), std::max(0.0f, r.height));
    cairo_clip(mImpl->cr);
}

// Needs an earlier PushClip: an unmatched restore puts the cairo context into an error state, and
// later drawing has no effect.
void Painter::PopClip() { cairo_restore(mImpl->cr); }

Picture Painter::ToPicture() const {
    cairo_surface_flush(mImpl->surface);
    Picture out(mImpl->width, mImpl->height);
    const unsigned char* data = cairo_image_surface_get_data(mImpl->surface);
    const int stride = cairo_image_surface_get_stride(mImpl->surface);
    for (int y = 0; y < mImpl->height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        std::uint8_t* d = out.At(0, y);
        for (int x = 0; x < mImpl->width; ++x, d += 4) {
            const std::uint32_t p = row[x];
            const unsigned a = p >> 24;
            if (a == 255) {  // most of a screen: nothing to undo
                d[0] = static_cast<std::uint8_t>(p >> 16);
                d[1] = static_cast<std::uint8_t>(p >> 8);
                d[2] = static_cast<std::uint8_t>(p);
                d[3] = 255;
                continue;
            }
            // Undoes the premultiplication with rounding: colour 64 at alpha 128 gives (16320 +
            // 64) / 128 = 128. Alpha 0 holds no colour and would divide by zero, so it gives 0.
            auto un = [a](unsigned c) { return static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a)); };
            d[0] = un((p >> 16) & 0xFF);
            d[1] = un((p >> 8) & 0xFF);
            d[2] = un(p & 0xFF);
            d[3] = static_cast<std::uint8_t>(a);
        }
    }
    return out;
}

}  // namespace engine::render

// Under LeakSanitizer: fontconfig keeps the font configuration it loads for the life of the
// process, by design; that is no leak of ours. Only programs that draw carry this.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook by its fixed name and skips leaks whose stack matches the
    // pattern, here by library name.
    return "leak:libfontconfig.so\n";
}
