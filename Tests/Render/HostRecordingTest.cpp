// The host's pictures: a real boot against a loopback server, recorded, shows the download's
// progress rising; capture flags with bad values are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "Tests/Render/RenderFixture.h"
#include "Tests/Support/LoopbackServer.h"
#include "Tests/Support/PackedApp.h"

namespace fs = std::filesystem;
using namespace render_test;
using testing_support::RunProgram;

namespace {

// Both tests run the host as a separate process and judge it by its exit code and the files it
// leaves. The boot test sets up the replies, lets the host record, then reads the pictures back in
// frame order and turns each into one number, the filled share of the progress bar. The view and
// renderer inherited from RenderTest only tell where the bar lies and which colour fills it.
class HostRecordingTest : public RenderTest {
protected:
    testing_support::LoopbackServer server;
    // Built from the server, so it must stay declared after it: members are initialised in
    // declaration order and destroyed in reverse.
    testing_support::PackedApp packed{server};
};

// The fraction of the bar's middle row drawn in the fill colour.
float FilledFraction(const Picture& p, const PixelRect& bar, engine::Color fill) {
    const int row = static_cast<int>(bar.y + bar.height / 2);
    int filled = 0;
    // Columns outside the picture are skipped but still count in the divisor, so a bar reaching
    // past the screen's edge can't come out as 1.
    for (int x = static_cast<int>(bar.x); x < static_cast<int>(bar.right()); ++x)
        if (x >= 0 && x < p.width && Near(p.At(x, row), fill, 12)) ++filled;
    return filled / bar.width;
}

TEST_F(HostRecordingTest, ARecordedBootShowsTheDownloadsProgressRising) {
    packed.PackApp("1.0.0", testing_support::TestModule("v1_0_0"));
    packed.PackContent("1.0.1", testing_support::TestModule("v1_0_1"));
    // The module in 20 pieces, each sent once one more frame has been recorded: the download
    // spans twenty recorded frames or more whatever the build and however busy the machine, and
    // a recorded frame never shows a piece sent after it.
    const fs::path frames = packed.root / "frames";
    testing_support::LoopbackServer::Reply paced;
    paced.body = testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
    paced.chunkBytes = paced.body.size() / 20 + 1;
    // Its own copies: the server may still ask after this body has returned.
    paced.sendWhen = [frames, piece = paced.chunkBytes](std::size_t offset) {
        std::error_code ec;
        std::size_t recorded = 0;
        for (fs::directory_iterator it(frames, ec), end; !ec && it != end; it.increment(ec)) ++recorded;
        return recorded > offset / piece;
    };
    server.Serve(testing_support::PackedApp::ModulePath("1.0.1"), paced);
    packed.ServeConfig("1.0.0", "1.0.1");

    const fs::path shot = packed.root / "last.png";
    std::string out;
    ASSERT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                       "--frames", "400", "--screen", "960x540", "--record", frames.string(),
                                       "--record-every", "8", "--screenshot", shot.string()},
                         &out),
              0)
        << out;

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(frames)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    // Frames 8, 16, 24, ... 400.
    ASSERT_EQ(files.size(), 50u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%06zu.png", (i + 1) * 8);
        EXPECT_EQ(files[i].filename(), name);
    }

    const auto bar = *engine::render::UIRenderer::ScreenRect(*view->progressSlider->gameObject(), 960, 540);
    const auto fill = renderer.style().sliderFill;
    std::vector<float> fractions;
    for (const auto& f : files) {
        auto picture = engine::render::ReadPng(f.string());
        ASSERT_TRUE(picture) << f;
        ASSERT_EQ(picture->width, 960);
        ASSERT_EQ(picture->height, 540);
        fractions.push_back(FilledFraction(*picture, bar, fill));
    }
    // Never backwards, passing through several values on the way, full at the end.
    std::set<int> between;
    for (std::size_t i = 0; i < fractions.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(fractions[i], fractions[i - 1] - 0.01f) << "frame file " << files[i];
        }
        if (fractions[i] > 0.02f && fractions[i] < 0.98f) between.insert(static_cast<int>(fractions[i] * 100));
    }
    EXPECT_GE(between.size(), 4u) << testing::PrintToString(fractions);
    EXPECT_LT(fractions.front(), 0.1f);  // the first recorded frame comes as the download begins
    EXPECT_GT(fractions.back(), 0.98f);
    auto last = engine::render::ReadPng(shot.string());
    ASSERT_TRUE(last);
    EXPECT_GT(FilledFraction(*last, bar, fill), 0.98f);
}

TEST_F(HostRecordingTest, BadCaptureValuesAreRefused) {
    const std::string file = (packed.root / "plain-file").string();
    std::ofstream(file) << "x";
    // The link's target is not created here, so the link dangles.
    fs::create_symlink(packed.root / "elsewhere", packed.root / "link");
    const std::vector<std::vector<std::string>> cases = {
        {"--screen", "0x100"},        {"--screen", "1920"},           {"--screen", "99999x100"},
        {"--screen", "-5x100"},       {"--screen", "10x10x10"},       {"--record-every", "0"},
        {"--record-every", "x"},      {"--record", file},             {"--record", (packed.root / "link").string()},
        {"--screenshot"},             {"--screenshot", packed.root.path().string()},
        {"--screenshot", (packed.root / "missing/shot.png").string()},
        {"--screen", ""},             {"--screen", "x"},              {"--screen=0x0"},
        {"--record-every"},           {"--record-every", "99999999999999"}, {"--screenshot", ""},
        {"--screen", "1920x1080", "--screen"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> all = {"--app", packed.root.path().string()};
        all.insert(all.end(), args.begin(), args.end());
        std::string out;
        // Cases holding a lone flag have no second element, hence the size check before printing
        // it.
        EXPECT_EQ(RunProgram(HS_HOST_EXE, all, &out), 2) << args.front() << " " << (args.size() > 1 ? args[1] : "") << "\n" << out;
    }
}

}  // namespace
