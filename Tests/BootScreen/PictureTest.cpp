/*
 * Checks how the boot screen view loads its version number and age tip pictures from the packaged
 * folder. A test writes small PNG files there or leaves them out, starts a load directly or
 * through button clicks, and steps frames until no routine runs. It then reads the image's texture
 * and colour and the captured log. Version number loads start afresh on each call, while the age
 * tip loads only until a texture is shown.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Engine/Net/WebRequest.h"
#include "Engine/UI/Texture.h"
#include "Tests/BootScreen/BootScreenFixture.h"

namespace {

// A w x h picture of one colour.
void WritePng(const std::filesystem::path& path, int w, int h) {
    std::filesystem::create_directories(path.parent_path());
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    // The alpha byte is 0x7F as well, so an opaque white image colour in a test cannot come from
    // these pixels. The size is multiplied as int before the cast: 3 x 2 x 4 gives 24 bytes.
    const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w * h * 4), 0x7F);
    // A row stride of 0 lets libpng work it out from the width. A failed assertion leaves only
    // this helper, and the calling test runs on.
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

}  // namespace

class PictureTest : public BootScreenTest {
protected:
    // A failed or refused load counts as finished too, so callers must check the texture or the
    // log to learn the outcome.
    bool LoadsFinish() {
        return FramesUntil([&] { return view->RunningRoutineCount() == 0; });
    }
    // The error text the HTTP client gives for a location, asked the way the view asks.
    static std::string ErrorFor(const std::string& location) {
        auto request = engine::WebRequest::GetTexture(location);
        request->Send();
        // EXPECT is used because ASSERT cannot return from a function that has a result.
        EXPECT_TRUE(FramesUntil([&] { return request->isDone(); }));
        return request->error();
    }
    // Read while the fixture is constructed, before a load can change the colour.
    const engine::Color sceneColour = view->versionNumImage->color();
};

TEST_F(PictureTest, VersionNumberPictureLoadsAsOpaqueWhite) {
    WritePng(packaged / "versionnum.cn.png", 3, 2);
    ASSERT_NE(sceneColour, engine::Color::White()) << "the scene starts the picture hidden";

    view->StartLoadVersionNumImg("cn");
    ASSERT_TRUE(LoadsFinish());
    const auto& texture = view->versionNumImage->texture();
    ASSERT_TRUE(engine::Present(texture));
    EXPECT_EQ(texture->width(), 3);
    EXPECT_EQ(texture->height(), 2);
    EXPECT_EQ(view->versionNumImage->color(), engine::Color::White());
    EXPECT_TRUE(log.Lines().empty()) << testing::PrintToString(log.Lines());

    // Every call loads again.
    WritePng(packaged / "versionnum.en.png", 5, 5);
    view->StartLoadVersionNumImg("en");
    view->StartLoadVersionNumImg("en");
    EXPECT_EQ(view->RunningRoutineCount(), 2u);
    ASSERT_TRUE(LoadsFinish());
    EXPECT_EQ(view->versionNumImage->texture()->width(), 5);
}

TEST_F(PictureTest, MissingPictureLogsTheRequestErrorAndKeepsTheImage) {
    const std::string error = ErrorFor(packaged.str() + "/versionnum.kr.png");
    ASSERT_FALSE(error.empty());
    // Drops whatever the probing request logged, so the comparison below sees only the view's own
    // line.
    log.Clear();

    view->StartLoadVersionNumImg("kr");
    ASSERT_TRUE(LoadsFinish());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR Failed to load image: " + error});
    EXPECT_FALSE(view->versionNumImage->texture());
    EXPECT_EQ(view->versionNumImage->color(), sceneColour);

    // An empty name piece is a file name like any other: "agetip..png".
    const std::string emptyError = ErrorFor(packaged.str() + "/agetip..png");
    log.Clear();
    view->StartLoadAgeTipImg("");
    ASSERT_TRUE(LoadsFinish());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR Failed to load image: " + emptyError});
}

TEST_F(PictureTest, NamePiecesThatLeaveThePackagedFolderAreRefused) {
    WritePng(packaged / "agetip.x.png", 1, 1);
    // The explicit length keeps the zero byte inside the last name, where a plain C string would
    // end at "x". The piece ".." is refused even though it holds no separator.
    const std::vector<std::string> refused{"../agetip.x", "sub/x", "x\\y", "..", "x\ny", std::string("x\0y", 3)};
    for (const std::string& end : refused) {
        log.Clear();
        view->StartLoadAgeTipImg(end);
        EXPECT_TRUE(LoadsFinish());
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR Failed to load image: refused picture name " + end});
        EXPECT_FALSE(view->ageTipImage->texture()) << end;
    }
}

// Spaces and non-ASCII letters are ordinary picture names.
TEST_F(PictureTest, NamePiecesWithSpacesAndOtherScriptsLoad) {
    for (const std::string end : {"中文", "a b", "版本 1.2"}) {
        WritePng(packaged / ("versionnum." + end + ".png"), 3, 2);
        log.Clear();
        // Each picture is 3 wide, so without this reset the previous round's texture could pass
        // for a new one.
        view->versionNumImage->SetTexture(nullptr);
        view->StartLoadVersionNumImg(end);
        ASSERT_TRUE(LoadsFinish());
        EXPECT_TRUE(log.Lines().empty()) << end;
        ASSERT_TRUE(engine::Present(view->versionNumImage->texture())) << end;
        EXPECT_EQ(view->versionNumImage->texture()->width(), 3);
    }
}

TEST_F(PictureTest, AgeTipLoadsUntilAPictureIsShown) {
    WritePng(packaged / "agetip.1.0.0.png", 4, 4);  // the name piece before any configuration

    // Two clicks while the first load runs: no texture yet, so both load.
    view->btShiLing->Click();
    // Closing the panel leaves the running load alone, which is why two routines are counted
    // below.
    view->btnCloseAge->Click();
    view->btShiLing->Click();
    EXPECT_TRUE(view->uiAgeTipPanel->activeSelf());
    EXPECT_EQ(view->RunningRoutineCount(), 2u);
    ASSERT_TRUE(LoadsFinish());
    const auto loaded = view->ageTipImage->texture();
    ASSERT_TRUE(engine::Present(loaded));
    EXPECT_EQ(view->ageTipImage->color(), engine::Color::White());

    // Once shown, later openings keep it.
    view->btnCloseAge->Click();
    view->btShiLing->Click();
    EXPECT_TRUE(view->uiAgeTipPanel->activeSelf());
    EXPECT_EQ(view->RunningRoutineCount(), 0u);
    view->StartLoadAgeTipImg("1.0.0");
    EXPECT_EQ(view->RunningRoutineCount(), 0u);
    EXPECT_EQ(view->ageTipImage->texture(), loaded);
}

TEST_F(PictureTest, FailedAgeTipIsTriedAgainOnTheNextOpening) {
    view->btShiLing->Click();
    ASSERT_TRUE(LoadsFinish());
    EXPECT_EQ(log.Texts(engine::LogLevel::Error).size(), 1u);
    EXPECT_FALSE(view->ageTipImage->texture());

    // The failure left no texture behind, so the next click starts another load, which now finds
    // the file.
    WritePng(packaged / "agetip.1.0.0.png", 2, 2);
    view->btnCloseAge->Click();
    view->btShiLing->Click();
    ASSERT_TRUE(LoadsFinish());
    EXPECT_TRUE(engine::Present(view->ageTipImage->texture()));
}
