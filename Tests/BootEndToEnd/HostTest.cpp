// The host program's flags and exit statuses, run as a child process against a packed app.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Tests/BootEndToEnd/EndToEndFixture.h"

namespace fs = std::filesystem;
using namespace e2e_test;
using testing_support::RunProgram;
using testing_support::TestModule;

namespace {

using HostTest = EndToEndTest;

TEST_F(HostTest, DataAndLogFlagsAndTheEnteredStatus) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.ServeConfig("1.0.0", "1.0.0");
    const std::string data = packed.root.path().string() + "/fresh/nested/data";
    const std::string logFile = packed.root.path().string() + "/host.log";
    std::string out;
    ASSERT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", data, "--log", logFile, "--retry", "never",
                                       "--frames", "600"},
                         &out),
              0)
        << out;
    EXPECT_EQ(testing_support::ReadFile(data + "/desc.jpg"), "1.0.0");  // created, then used

    // One entry per line, "<UTC time> LEVEL text", the same entries as on standard error.
    std::ifstream in(logFile);
    std::string stamped;
    int lines = 0;
    bool entered = false;
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO|WARNING|ERROR) .*)");
    while (std::getline(in, stamped)) {
        ++lines;
        EXPECT_TRUE(std::regex_match(stamped, stamp)) << stamped;
        const std::string line = stamped.substr(std::min(stamped.size(), stamped.find(' ') + 1));
        EXPECT_NE(out.find(line), std::string::npos) << line;
        entered |= line == "INFO entered module 1.0.0";
    }
    EXPECT_GT(lines, 3);
    EXPECT_TRUE(entered);
}

TEST_F(HostTest, RetryModesAndTheNotEnteredStatus) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    server.Remove("/config.txt");
    const std::vector<std::string> base = {"--app", packed.AppDir(), "--data", packed.DataDir()};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), base.begin(), base.end());
        return extra;
    };

    // never: the first panel ends the run.
    std::string out;
    EXPECT_EQ(RunProgram(HS_HOST_EXE, with({"--retry", "never"}), &out), 3) << out;
    EXPECT_EQ(CountLines(out, "ERROR 请求配置文件失败ProtocolError  404"), 1) << out;
    EXPECT_NE(out.find("!! 更新资源失败！！"), std::string::npos) << out;
    EXPECT_EQ(server.RequestCount("/config.txt"), 1);

    // auto: the host clicks retry after its pause (1 s); within 5 s at least one more request.
    out.clear();
    EXPECT_EQ(RunProgram(HS_HOST_EXE, with({"--retry", "auto", "--frames", "300"}), &out), 3) << out;
    EXPECT_GE(CountLines(out, "ERROR 请求配置文件失败ProtocolError  404"), 2) << out;
    EXPECT_NE(out.find("-> 重试 (retry)"), std::string::npos) << out;

    // A boot that ends with log lines only (no app info) stops by itself, not entered.
    fs::remove(packed.AppDir() + "/aarversion.json");
    out.clear();
    EXPECT_EQ(RunProgram(HS_HOST_EXE, base, &out), 3) << out;
    EXPECT_NE(out.find("ERROR 加载AAR版本信息异常:"), std::string::npos) << out;
}

// An overloaded server says when to come back: a 503's Retry-After sets the host's next attempt
// (with up to a fifth more, so a fleet spreads out), not its own back-off of about a second.
TEST_F(HostTest, A503WithRetryAfterSetsTheNextAttempt) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    const struct {
        const char* retryAfter;  // none: the answer has no Retry-After
        double atLeast, atMost;   // seconds between the two requests
    } cases[] = {{"5", 5.0, 6.0 + 0.8}, {nullptr, 0.8, 1.2 + 0.8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retryAfter ? c.retryAfter : "no Retry-After");
        fs::remove_all(packed.DataDir());
        testing_support::LoopbackServer::Reply busy;
        busy.status = 503;
        busy.body = "busy";
        if (c.retryAfter) busy.headers["Retry-After"] = c.retryAfter;
        server.Serve("/config.txt", busy);
        const std::size_t before = server.RequestTimes("/config.txt").size();
        std::string out;
        int status = -1;
        std::thread host([&] {
            status = RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "auto",
                                              "--frames", "1200"},
                                &out);
        });
        // Once the first attempt has been turned away, the server is back.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.RequestTimes("/config.txt").size() == before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        packed.ServeConfig("1.0.0", "1.0.0");
        host.join();
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("INFO entered module 1.0.0"), std::string::npos) << out;
        const auto times = server.RequestTimes("/config.txt");
        ASSERT_EQ(times.size(), before + 2) << out;
        const double gap = std::chrono::duration<double>(times[before + 1] - times[before]).count();
        EXPECT_GE(gap, c.atLeast) << out;
        EXPECT_LE(gap, c.atMost) << out;
    }
}

// A player whose locale is French sees the panel of the app's strings table; the log and the
// report keep the design's texts, so they read the same in every language.
TEST_F(HostTest, ThePanelSpeaksThePlayersLanguageAndTheLogTheDesigns) {
    const std::string table = packed.root.path().string() + "/strings.json";
    std::ofstream(table) << R"({"fr": {"configFailed": "La mise à jour a échoué", "retry": "Réessayer"}})";
    packed.PackApp("1.0.0", TestModule("v1_0_0"), {"--strings", table});
    server.Remove("/config.txt");
    const std::string logFile = packed.root.path().string() + "/host.log";
    const std::string report = packed.root.path().string() + "/report.json";
    const auto run = [&](const char* lang, std::string& out) {
        out.clear();
        return RunProgram("/usr/bin/env", {"-u", "LC_ALL", "-u", "LC_MESSAGES", std::string("LANG=") + lang, HS_HOST_EXE,
                                           "--app", packed.AppDir(), "--data", packed.DataDir(), "--log", logFile,
                                           "--report", report, "--retry", "never"},
                          &out);
    };
    std::string out;
    EXPECT_EQ(run("fr_FR.UTF-8", out), 3) << out;
    EXPECT_NE(out.find("!! La mise à jour a échoué\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("更新资源失败"), std::string::npos) << out;
    const std::string log = testing_support::ReadFile(logFile);
    EXPECT_NE(log.find(" ERROR 请求配置文件失败ProtocolError  404\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("La mise à jour"), std::string::npos) << log;
    EXPECT_EQ(nlohmann::json::parse(testing_support::ReadFile(report)).at("panel"), "更新资源失败！！");

    // A language the table lacks sees the design's panel.
    EXPECT_EQ(run("de_DE.UTF-8", out), 3) << out;
    EXPECT_NE(out.find("!! 更新资源失败！！\n"), std::string::npos) << out;
}

TEST_F(HostTest, BadArgumentsGiveStatusTwo) {
    const std::string file = packed.root.path().string() + "/plain-file";
    std::ofstream(file) << "x";
    const std::vector<std::vector<std::string>> cases = {
        {"--frames", "x"},
        {"--frames", "-1"},
        {"--frames"},
        {"--retry", "sometimes"},
        {"--bogus"},
        {"--app", packed.root.path().string() + "/missing"},
        {"--app", packed.root.path().string(), "--data", file + "/data"},  // data folder cannot be made
        {"--app", packed.root.path().string(), "--log", file + "/log"},
    };
    for (const auto& args : cases) {
        std::string out;
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(RunProgram(HS_HOST_EXE, args, &out), 2) << joined << "\n" << out;
        EXPECT_NE(out.find("hotshell: "), std::string::npos) << joined << "\n" << out;
    }
    std::string help;
    EXPECT_EQ(RunProgram(HS_HOST_EXE, {"--help"}, &help), 0);
    for (const char* shown : {"--retry MODE", "--screen WxH", "--screenshot FILE.png", "--record DIR", "--record-every N"})
        EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
}

}  // namespace
