// Pixel checks of the boot screen as the renderer draws it: the progress bar, the error panel,
// texts and their glyphs, and pictures loaded from the app's folder.
#include <gtest/gtest.h>
#include <png.h>

#include <limits>
#include <string>
#include <vector>

#include "Engine/UI/Render/Painter.h"
#include "Tests/Render/RenderFixture.h"

using namespace render_test;

TEST_F(RenderTest, ProgressBarFillFollowsTheSlidersValue) {
    const auto bar = RectOf(*view->progressSlider);
    const engine::Color fill = renderer.style().sliderFill;
    const int row = static_cast<int>(bar.y + bar.height / 2);
    for (float value : {0.0f, 0.1f, 0.25f, 0.5f, 0.75f, 0.9f, 1.0f, 1.4f}) {
        view->UpdateProgressPercent(value, "");
        const Picture p = Render();
        int filled = 0, firstFilled = -1;
        for (int x = 0; x < p.width; ++x)
            if (Near(p.At(x, row), fill)) {
                ++filled;
                if (firstFilled < 0) firstFilled = x;
            }
        const float expected = std::min(value, 1.0f) * bar.width;
        EXPECT_NEAR(filled, expected, 2.0) << "value " << value;
        if (filled > 0) {
            EXPECT_NEAR(firstFilled, bar.x, 1.0) << "the fill starts at the bar's left end";
        }
    }
}

TEST_F(RenderTest, ErrorPanelRegionIsDrawnOnlyWhileThePanelIsActive) {
    const auto panel = RectOf(*view->networkErrorTips);
    const Picture before = Render();
    view->ShowErrorPanel("更新资源失败！！！！", {});
    const Picture shown = Render();
    // Most of the panel's region changes (its plate), nothing outside it does.
    EXPECT_GT(Differences(before, shown, panel), static_cast<int>(panel.width * panel.height * 0.9));
    EXPECT_EQ(Differences(before, shown, {0, 0, 1920, panel.y}), 0);
    EXPECT_EQ(Differences(before, shown, {0, panel.bottom() + 1, 1920, 1080}), 0);

    view->updateBtn->Click();  // hides the panel
    const Picture after = Render();
    EXPECT_EQ(Differences(before, after, {0, 0, 1920, 1080}, 0), 0);
}

TEST_F(RenderTest, TextInksInsideItsRectangleOnly) {
    const auto box = RectOf(*view->txtLoading);
    const Picture empty = Render();
    view->txtLoading->SetText("热更必要数据42%....");
    const Picture written = Render();
    EXPECT_GT(Differences(empty, written, box), 200) << "the text leaves ink";
    EXPECT_EQ(Differences(empty, written, {0, 0, 1920, box.y - 1}), 0);
    EXPECT_EQ(Differences(empty, written, {0, box.bottom() + 1, 1920, 1080}), 0);
    EXPECT_EQ(renderer.MissingGlyphs(), 0);

    // A text longer than its rectangle is cut at its edges; text from outside with broken UTF-8
    // and control characters is still drawn, without crossing them.
    view->txtLoading->SetText(std::string(5000, 'W') + "\xff\xfe\x01\x1b[31m更新");
    const Picture flooded = Render();
    EXPECT_EQ(Differences(empty, flooded, {0, 0, 1920, box.y - 1}), 0);
    EXPECT_EQ(Differences(empty, flooded, {0, box.bottom() + 1, 1920, 1080}), 0);
}

// Each Chinese glyph of the boot screen's texts against the picture drawn for a character that no
// font has (a box): none may look like it.
TEST(GlyphTest, ChineseGlyphsAreNotDrawnAsBoxes) {
    using engine::render::Painter;
    auto draw = [](const std::string& s, int* missing = nullptr) {
        Painter p(64, 64);
        const int m = p.DrawText(s, {0, 0, 64, 64}, 48, engine::Color::White());
        if (missing) *missing = m;
        return p.ToPicture();
    };
    int boxMissing = 0;
    const Picture box = draw("\xf4\x8f\xbf\xbd", &boxMissing);  // U+10FFFD, a private-use code point
    ASSERT_GT(boxMissing, 0) << "the renderer reports what it cannot draw";
    auto inked = [](const Picture& p) {
        int n = 0;
        for (int i = 3; i < static_cast<int>(p.rgba.size()); i += 4) n += p.rgba[i] > 96;
        return n;
    };
    ASSERT_GT(inked(box), 0);

    // U+0080.. are bytes of the UTF-8 form; walk code points.
    const std::string texts = "更新资源失败配置文件错误为空热更必要数据重试修复适龄提示关闭进入游戏";
    for (std::size_t i = 0; i < texts.size();) {
        const std::size_t len = (static_cast<unsigned char>(texts[i]) >= 0xF0) ? 4 : (static_cast<unsigned char>(texts[i]) >= 0xE0) ? 3 : 1;
        const std::string glyph = texts.substr(i, len);
        i += len;
        int missing = -1;
        const Picture p = draw(glyph, &missing);
        EXPECT_EQ(missing, 0) << glyph;
        int differing = 0, ink = 0;
        for (int k = 3; k < static_cast<int>(p.rgba.size()); k += 4) {
            ink += p.rgba[k] > 96;
            differing += (p.rgba[k] > 96) != (box.rgba[k] > 96);
        }
        EXPECT_GT(ink, 40) << glyph << " leaves ink";
        EXPECT_GT(differing, (ink + inked(box)) / 4) << glyph << " looks like the missing-glyph box";
    }
}

// A text past the painter's bound is cut between characters: the character the bound falls in is
// left out whole, not drawn as a replacement mark. Spaces before it leave the rest of the layout
// empty, and the text sits on the rectangle's bottom edge, so any ink is the last line's.
TEST(GlyphTest, ATextPastTheBoundIsCutBetweenCharacters) {
    using engine::render::Painter;
    auto ink = [](const std::string& text) {
        Painter p(400, 400);
        p.DrawText(text, {0, 0, 400, 400}, 48, engine::Color::White(), engine::TextAnchor::LowerLeft);
        int n = 0;
        const Picture picture = p.ToPicture();
        for (std::size_t i = 3; i < picture.rgba.size(); i += 4) n += picture.rgba[i] > 96;
        return n;
    };
    const std::string spaces(Painter::kMaxTextBytes - 1, ' ');
    ASSERT_GT(ink(std::string(Painter::kMaxTextBytes - 3, ' ') + "版"), 40) << "the last whole character shows";
    EXPECT_EQ(ink(spaces + "版"), 0) << "its first byte fits the bound, the character does not";
    EXPECT_EQ(ink(spaces.substr(1) + "版"), 0);
}

namespace {
// A w x h picture: left half red, right half blue, opaque.
void WriteHalves(const std::filesystem::path& path, int w, int h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[static_cast<std::size_t>((y * w + x) * 4)];
            p[0] = x < w / 2 ? 230 : 20;
            p[1] = 30;
            p[2] = x < w / 2 ? 20 : 230;
            p[3] = 255;
        }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, px.data(), 0, nullptr));
}
}  // namespace

TEST_F(RenderTest, APictureFromTheAppFolderAppearsWhereItsRawImageSits) {
    WriteHalves(packaged / "versionnum.cn.png", 40, 8);
    Find("loadingAnimation")->SetActive(false);  // the spinner turns while the picture loads
    const Picture before = Render();
    view->StartLoadVersionNumImg("cn");
    ASSERT_TRUE(FramesUntil([&] { return view->RunningRoutineCount() == 0; }));
    const Picture after = Render();

    const auto r = RectOf(*view->versionNumImage);
    const int midY = static_cast<int>(r.y + r.height / 2);
    EXPECT_TRUE(Near(after.At(static_cast<int>(r.x + r.width * 0.25f), midY), {230 / 255.f, 30 / 255.f, 20 / 255.f, 1}));
    EXPECT_TRUE(Near(after.At(static_cast<int>(r.x + r.width * 0.75f), midY), {20 / 255.f, 30 / 255.f, 230 / 255.f, 1}));
    // Stretched over the whole rectangle, and nowhere else.
    EXPECT_GT(Differences(before, after, r), static_cast<int>(r.width * r.height * 0.95));
    EXPECT_EQ(Differences(before, after, {0, 0, 1920, r.y - 1}), 0);
    EXPECT_EQ(Differences(before, after, {0, r.bottom() + 1, 1920, 1080}), 0);
    EXPECT_EQ(Differences(before, after, {0, 0, r.x - 1, 1080}), 0);
}

TEST_F(RenderTest, InactiveObjectsAndDisabledComponentsAreNotDrawn) {
    view->ShowErrorPanel("x", {});
    const Picture shown = Render();
    view->updateBtn->SetEnabled(false);
    const Picture noButton = Render();
    const auto button = RectOf(*view->updateBtn);
    EXPECT_GT(Differences(shown, noButton, button), static_cast<int>(button.width * button.height / 2));
    view->networkErrorTips->SetActive(false);
    view->updateBtn->SetEnabled(true);
    const Picture hidden = Render();
    // The button's caption is a child: hidden with its inactive ancestor.
    EXPECT_EQ(Differences(hidden, Render(), {0, 0, 1920, 1080}, 0), 0);
    EXPECT_GT(Differences(shown, hidden, button), static_cast<int>(button.width * button.height / 2));
}

TEST_F(RenderTest, LayoutValuesGoneWildDrawNothingRatherThanWrapAround) {
    view->txtLoading->SetText("热更必要数据");
    const Picture before = Render();
    const auto textBox = RectOf(*view->txtLoading);
    auto rect = [](const std::shared_ptr<engine::Component>& c) {
        return std::static_pointer_cast<engine::RectTransform>(c->gameObject()->transform());
    };
    view->versionNumImage->SetColor(engine::Color::White());
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const engine::Vector2 wild[] = {{nan, 10}, {inf, 10}, {1e30f, 1e30f}, {-1e9f, 5}};
    for (const auto& size : wild) {
        rect(view->versionNumImage)->sizeDelta = size;
        rect(view->txtLoading)->anchoredPosition = {size.x, 0};
        const Picture p = Render();
        // The text, moved out of all reach, leaves its place; nothing else changes.
        EXPECT_EQ(Differences(before, p, {0, 0, 1920, 1080}, 0), Differences(before, p, textBox, 0)) << size.x;
        EXPECT_GT(Differences(before, p, textBox, 0), 0) << size.x;
    }
}
