// hotshell-pack preview, run as the team runs it: the fitted safe-area panel's outline sits where
// the panel's rule puts it in every orientation, the cut-out is drawn where the device has it,
// --all writes every shot and the sheet, and bad profile files are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Tests/Render/RenderFixture.h"
#include "Tests/Support/PackedApp.h"

namespace fs = std::filesystem;
using namespace render_test;
using testing_support::RunProgram;

namespace {

const engine::Color kOutline{1, 0.2f, 0.85f, 1};  // a fitted panel's outline

struct Device {
    std::string name;
    int width, height;    // portrait
    int insetTop, insetBottom;
};

// The panel's rectangle in screen pixels (top left origin) by the safe-area panel's rule for a
// panel in AutoSize mode armed with the real size (long side, short side) and the top inset as
// notch height: in the two landscape orientations the real size and notch decide, otherwise the
// screen's safe area (the insets turned with the device).
PixelRect Expected(const Device& d, const std::string& orientation) {
    const bool landscape = orientation.rfind("landscape", 0) == 0;
    const float W = landscape ? d.height : d.width, H = landscape ? d.width : d.height;
    float L = 0, R = W, B = 0, T = H;  // bottom left origin
    if (orientation == "landscape-left") L = d.insetTop;
    if (orientation == "landscape-right") R = W - d.insetTop;
    if (orientation == "portrait") B = d.insetBottom, T = H - d.insetTop;
    if (orientation == "portrait-upside-down") B = d.insetTop, T = H - d.insetBottom;
    return {L, H - T, R - L, T - B};
}

class PreviewTest : public RenderTest {
protected:
    PreviewTest() {
        fs::create_directories(app);
        std::ofstream(app / "appversion.json") << R"({"appversion": "2.3.4", "configurl": "http://127.0.0.1:1/c"})";
    }
    int Pack(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {"preview", "--app", app.string()});
        std::string sink;
        return RunProgram(HS_PACK_EXE, args, out ? out : &sink);
    }
    testing_support::TempDir root;
    fs::path app = root / "app";
};

TEST_F(PreviewTest, PanelOutlineAndCutOutSitWhereTheDeviceAndTheRulePutThemInEveryOrientation) {
    // A team device with a camera hole off centre, beside two shipped ones.
    const fs::path profiles = root / "team.json";
    std::ofstream(profiles) << R"({"devices": [{"name": "team-phone", "width": 1000, "height": 2000,
        "notch": {"width": 100, "height": 100, "offset": 300, "top": 20, "shape": "hole"},
        "safeInsets": {"top": 150, "bottom": 40}, "cornerRadius": 50}]})";
    struct Case {
        Device device;
        std::string orientation;
        int cutX, cutY;  // the cut-out's centre on the screen, worked out by hand
    };
    const Device iphoneX{"iphone-x", 1125, 2436, 132, 102}, team{"team-phone", 1000, 2000, 150, 40};
    const Case cases[] = {
        {iphoneX, "portrait", 562, 45},
        {iphoneX, "landscape-left", 45, 562},
        {iphoneX, "landscape-right", 2436 - 45, 562},
        {iphoneX, "portrait-upside-down", 562, 2436 - 45},
        // The hole's centre stands 300 px right of the top edge's centre, 70 px down.
        {team, "portrait", 800, 70},
        {team, "landscape-left", 70, 200},         // top to the left: the right side is on top
        {team, "landscape-right", 2000 - 70, 800},  // top to the right: the left side is on top
        {team, "portrait-upside-down", 200, 2000 - 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.name + " " + c.orientation);
        const fs::path out = root / (c.device.name + "-" + c.orientation + ".png");
        std::string log;
        ASSERT_EQ(Pack({"--device", c.device.name, "--orientation", c.orientation, "--out", out.string(), "--profiles",
                        profiles.string()},
                       &log),
                  0)
            << log;
        EXPECT_EQ(log.find("runs under the cut-out"), std::string::npos) << log;
        auto p = engine::render::ReadPng(out.string());
        ASSERT_TRUE(p);
        const bool landscape = c.orientation.rfind("landscape", 0) == 0;
        const int W = landscape ? c.device.height : c.device.width, H = landscape ? c.device.width : c.device.height;
        ASSERT_EQ(p->width, W);
        ASSERT_GT(p->height, H) << "the screen, then its caption";

        EXPECT_TRUE(Near(p->At(c.cutX, c.cutY), {0, 0, 0, 1}, 0)) << "the cut-out is black";
        const auto r = Expected(c.device, c.orientation);
        const int midX = static_cast<int>(r.x + r.width / 2), midY = static_cast<int>(r.y + r.height / 2);
        // Each edge of the outline lies just inside the panel's rectangle.
        const std::pair<int, int> edges[] = {{static_cast<int>(r.x) + 1, midY},
                                             {static_cast<int>(r.right()) - 2, midY},
                                             {midX, static_cast<int>(r.y) + 1},
                                             {midX, static_cast<int>(r.bottom()) - 2}};
        for (const auto& [x, y] : edges) EXPECT_TRUE(Near(p->At(x, y), kOutline, 4)) << "outline at " << x << "," << y;
        // And not a few pixels further in.
        EXPECT_FALSE(Near(p->At(static_cast<int>(r.x) + 8, midY), kOutline, 40));
        EXPECT_FALSE(Near(p->At(midX, static_cast<int>(r.y) + 8), kOutline, 40));
    }
}

TEST_F(PreviewTest, AllWritesEveryDeviceAndOrientationAndASheet) {
    const fs::path out = root / "sheet";
    std::string log;
    ASSERT_EQ(Pack({"--all", "--out", out.string()}, &log), 0) << log;
    int shots = 0;
    for (const auto& e : fs::directory_iterator(out)) shots += e.path().filename() != "sheet.png";
    EXPECT_EQ(shots % 4, 0);
    EXPECT_GE(shots, 16);
    auto sheet = engine::render::ReadPng((out / "sheet.png").string());
    ASSERT_TRUE(sheet);
    EXPECT_GT(sheet->height, sheet->width) << "a row per device";
    EXPECT_TRUE(fs::exists(out / "iphone-x-landscape-left.png"));
}

TEST_F(PreviewTest, ShowPutsTheErrorOrAgeTipPanelOnTheScreen) {
    auto shoot = [&](const std::string& show) {
        const fs::path out = root / (show + ".png");
        EXPECT_EQ(Pack({"--device", "iphone-8", "--orientation", "landscape-left", "--show", show, "--out", out.string()}), 0);
        return *engine::render::ReadPng(out.string());
    };
    const Picture progress = shoot("progress"), error = shoot("error"), age = shoot("age-tip");
    const PixelRect centre{1334 / 2 - 100, 750 / 2 - 60, 200, 120};  // inside both panels
    EXPECT_GT(Differences(progress, error, centre), 200 * 120 / 2);
    EXPECT_GT(Differences(progress, age, centre), 200 * 120 / 2);
    EXPECT_GT(Differences(error, age, centre), 0);
}

TEST_F(PreviewTest, APanelUnderTheCutOutIsNamedAndOutlinedInRed) {
    // The system keeps 40 px clear at the top, but the notch reaches 100 px down.
    const fs::path profiles = root / "deep.json";
    std::ofstream(profiles) << R"({"devices": [{"name": "deep-notch", "width": 800, "height": 1600,
        "notch": {"width": 300, "height": 100}, "safeInsets": {"top": 40, "bottom": 0}}]})";
    const fs::path out = root / "deep.png";
    std::string log;
    ASSERT_EQ(Pack({"--device", "deep-notch", "--orientation", "portrait", "--out", out.string(), "--profiles",
                    profiles.string()},
                   &log),
              0)
        << log;
    EXPECT_NE(log.find("safeArea runs under the cut-out"), std::string::npos) << log;
    const auto p = engine::render::ReadPng(out.string());
    ASSERT_TRUE(p);
    EXPECT_TRUE(Near(p->At(1, 800), {1, 0.15f, 0.1f, 1}, 4)) << "the panel's left edge, in red";
    // In landscape the panel keeps the notch height clear (40, the top inset the game passes),
    // and the notch is 100 deep: red again.
    log.clear();
    ASSERT_EQ(Pack({"--device", "deep-notch", "--orientation", "landscape-left", "--out", out.string(), "--profiles",
                    profiles.string()},
                   &log),
              0);
    EXPECT_NE(log.find("runs under the cut-out"), std::string::npos) << log;
}

TEST_F(PreviewTest, ABrokenPictureInTheAppFolderIsReportedAndThePreviewGoesOn) {
    std::ofstream(app / "versionnum.cn.png") << "\x89PNG\r\n\x1a\n cut short";
    const fs::path out = root / "broken.png";
    std::string log;
    ASSERT_EQ(Pack({"--device", "iphone-8", "--orientation", "portrait", "--out", out.string()}, &log), 0) << log;
    EXPECT_NE(log.find("Failed to load image: "), std::string::npos) << log;
    EXPECT_TRUE(engine::render::ReadPng(out.string()));
}

TEST_F(PreviewTest, BadArgumentsAndProfileFilesAreRefused) {
    auto file = [&](const std::string& name, const std::string& text) {
        std::ofstream(root / name) << text;
        return (root / name).string();
    };
    const std::string out = (root / "x.png").string();
    const std::vector<std::string> one = {"--orientation", "portrait", "--out", out};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), one.begin(), one.end());
        return extra;
    };
    ::mkfifo((root / "fifo").c_str(), 0600);
    const std::vector<std::vector<std::string>> cases = {
        with({"--device", "no-such-phone"}),
        with({"--device", "x", "--profiles", file("a.json", "[1, 2]")}),
        with({"--device", "x", "--profiles", file("b.json", "not json")}),
        with({"--device", "x", "--profiles", file("c.json", R"({"devices": [{"name": "../up", "width": 10, "height": 10}]})")}),
        with({"--device", "x", "--profiles", file("d.json", R"({"devices": [{"name": "x", "width": 99999, "height": 10}]})")}),
        with({"--device", "x", "--profiles", file("e.json", R"({"devices": [{"name": "x", "width": 100, "height": 100,
              "safeInsets": {"top": 90}}]})")}),
        with({"--device", "x", "--profiles", file("f.json", R"({"devices": [{"name": "x", "width": "wide", "height": 10}]})")}),
        with({"--device", "x", "--profiles", (root / "fifo").string()}),  // would never end
        with({"--device", "x", "--profiles", root.path().string()}),
    };
    for (const auto& args : cases) {
        std::string log;
        EXPECT_EQ(Pack(args, &log), 1) << testing::PrintToString(args) << "\n" << log;
        EXPECT_NE(log.find("hotshell-pack preview: "), std::string::npos) << log;
    }
    EXPECT_FALSE(fs::exists(out));
    // A command line it cannot take at all, a value none of the listed ones among them: a usage error.
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
        {{"--device", "iphone-x", "--orientation", "portrait"}, "--out is required"},
        {{"--device", "iphone-x", "--orientation", "sideways", "--out", out}, "--orientation: takes portrait"},
        {with({"--device", "iphone-x", "--show", "everything"}), "--show: takes progress, error or age-tip"},
    };
    for (const auto& [args, says] : usage) {
        std::string log;
        EXPECT_EQ(Pack(args, &log), 2) << testing::PrintToString(args) << "\n" << log;
        EXPECT_NE(log.find(says), std::string::npos) << log;
    }
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
