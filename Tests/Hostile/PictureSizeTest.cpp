// A packaged picture whose header claims a huge size (a tampered device, or an app packed by hand)
// is refused from its header: the host logs why and goes on, and never takes the memory the
// header asks for. A whole picture still shows.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Tests/Hostile/HostRun.h"
#include "Tests/Support/LoopbackServer.h"
#include "Tests/Support/PackedApp.h"
#include "Tests/Support/PngFiles.h"

namespace {

using testing_support::PngClaiming;
using testing_support::SolidPng;

TEST(PictureSizeTest, AHugeClaimIsRefusedBeforeItsMemoryIsTaken) {
    const struct {
        const char* what;
        std::string png;
        const char* logged;  // empty: the picture shows
    } cases[] = {
        // 25000 x 25000 x 4 bytes is 2.5 GB.
        {"claims 25000x25000", PngClaiming(25000, 25000), "too large: 25000x25000"},
        {"claims a side past the limit", PngClaiming(100000, 1), "too large: 100000x1"},
        // Within the renderer's side limit (8192), but 256 MB of pixels.
        {"claims 8192x8192", PngClaiming(8192, 8192), "too large: 8192x8192"},
        // Within every limit, but its few bytes cannot hold the pixels it claims.
        {"claims 2000x2000 in a few bytes", PngClaiming(2000, 2000), "cannot hold"},
        {"a whole picture", SolidPng(96, 24), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::LoopbackServer server;
        testing_support::PackedApp packed(server);
        packed.PackApp("1.0.0", testing_support::TestModule("picture"));
        packed.ServeConfig("1.0.0", "1.0.0");
        std::ofstream(packed.AppDir() + "/versionnum.cn.png", std::ios::binary) << c.png;

        std::string out;
        long peakKiB = 0;
        const int status = testing_support::RunProgram(
            HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never", "--frames", "1800"},
            &out, &peakKiB);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("INFO entered module picture"), std::string::npos) << out;
        if (*c.logged) {
            EXPECT_NE(out.find("ERROR Failed to load image: cannot decode picture: "), std::string::npos) << out;
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
            EXPECT_NE(out.find("INFO no picture shown"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("INFO picture shown"), std::string::npos) << out;
        }
        // The host itself holds about 50 MB (more under the sanitizers); before the header was
        // checked, the first claim took 2.4 GB.
        EXPECT_LT(peakKiB, 512 * 1024) << "the host held " << peakKiB / 1024 << " MB at once";
    }
}

}  // namespace
