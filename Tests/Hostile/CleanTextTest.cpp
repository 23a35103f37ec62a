// Text from a hostile server reaches the host's terminal and log file with its control characters
// escaped: no retitled terminal, no cleared screen, no forged log line.
#include <gtest/gtest.h>

#include <string>

#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Support/TcpFaults.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TestModule;

using CleanTextTest = e2e_test::EndToEndTest;

// Raw control bytes a terminal would act on.
bool HasRawControls(const std::string& text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
    return false;
}

TEST_F(CleanTextTest, ReasonPhraseAndResourceVersionsComeOutEscaped) {
    // The module host answers with a reason phrase that retitles the terminal, clears the screen
    // and starts a forged log line.
    testing_support::ScriptedHttpServer moduleHost([](const std::string&) {
        return std::string("HTTP/1.1 404 Gone\x1b]0;owned\x07\x1b[2J\rERROR forged\r\n"
                           "Content-Length: 0\r\nConnection: close\r\n\r\n");
    });
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    auto doc = packed.Document("1.0.0", "1.0.1");
    auto& entry = doc["modData"][0]["versionList"][0];
    entry["resUrl"] = moduleHost.BaseUrl();
    entry["resVersions"] = {{"a", "1.0.\x1b[2J\rforged"}, {"b", "2.\xc2\x9b" "31m红"}};
    packed.ServeConfig(doc);

    const std::string logFile = packed.root.path().string() + "/host.log";
    std::string out;
    EXPECT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(), "--log", logFile,
                                       "--retry", "never", "--frames", "1800"},
                         &out),
              3)
        << out;
    const std::string logged = ReadFile(logFile);
    EXPECT_NE(logged.find("ERROR 更新失败：signature not available: HTTP/1.1 404 Gone\\x1b]0;owned\\x07\\x1b[2J\\rERROR forged"), std::string::npos)
        << logged;
    for (const std::string& text : {out, logged}) {
        EXPECT_FALSE(HasRawControls(text)) << text;
        EXPECT_EQ(text.find("\nERROR forged"), std::string::npos) << text;
    }

    // The resource versions reach the terminal once the game shows them (the packaged code here).
    auto current = packed.Document("1.0.0", "1.0.0");
    current["modData"][0]["versionList"][0]["resVersions"] = entry["resVersions"];
    packed.ServeConfig(current);
    out.clear();
    EXPECT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                       "--frames", "1800"},
                         &out),
              0)
        << out;
    EXPECT_NE(out.find("版本 | ResVersion: \\x1b[2J\\rforged.\\u009b31m红 AppVersion: 1.0.0 - 1.0.0"),
              std::string::npos)
        << out;
    EXPECT_FALSE(HasRawControls(out)) << out;
}

}  // namespace
