// The host as a person runs it: command lines through the real binary, and on a terminal (a
// pseudo-terminal here) a progress line that fits and follows the width, Ctrl-C and SIGTERM that
// stop it cleanly, and the messages that say why it stopped.
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "Apps/hotshell/TerminalScreen.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "Tests/Support/LoopbackServer.h"
#include "Tests/Support/PackedApp.h"
#include "Tests/Support/TcpFaults.h"
#include "Tests/Support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LoopbackServer;
using testing_support::PackedApp;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::TestModule;

namespace {

std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
}

// A child on a pseudo-terminal of a given width; its output is what a person would see.
class PtyChild {
public:
    PtyChild(const std::string& exe, const std::vector<std::string>& args, int columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        mPid = ::forkpty(&mMaster, nullptr, nullptr, &size);
        if (mPid == 0) {
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~PtyChild() {
        if (mPid > 0 && !mExited) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mMaster >= 0) ::close(mMaster);
    }
    // Reads until the output holds `text` (true) or `limit` passes (false).
    bool ReadUntil(const std::string& text, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !ReadSome(50)) return output.find(text) != std::string::npos;
        }
        return true;
    }
    void Resize(int columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        ::ioctl(mMaster, TIOCSWINSZ, &size);  // the kernel tells the child with SIGWINCH
    }
    void Type(const std::string& keys) { ASSERT_EQ(::write(mMaster, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    void Signal(int sig) { ::kill(mPid, sig); }
    // Reads to the end and gives the exit status (-1 when it did not end within `limit`).
    int Wait(std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            ReadSome(20);
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mExited = true;
                while (ReadSome(20)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    std::string output;

private:
    bool ReadSome(int waitMs) {
        pollfd p{mMaster, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return !mExited;
        char buf[4096];
        const ssize_t n = ::read(mMaster, buf, sizeof buf);
        if (n <= 0) return false;
        output.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int mMaster = -1;
    pid_t mPid = -1;
    bool mExited = false;
};

// What stands on the terminal line after each redraw: the pieces between carriage returns and
// line ends, without the clear-line sequence.
std::vector<std::string> Redraws(const std::string& output, std::size_t from = 0) {
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t i = from; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\r' || c == '\n') {
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    for (auto& p : pieces)
        for (std::size_t at; (at = p.find("\033[2K")) != std::string::npos;) p.erase(at, 4);
    return pieces;
}

// An app 1.0.0 whose content offers 1.0.1 as a 2 MB download that takes about two seconds (and
// then fails its signature check: the bytes are not the module).
class HostTerminal : public testing::Test {
protected:
    HostTerminal() : packed(server) {
        packed.PackApp("1.0.0", TestModule("v1_0_0"));
        packed.PackContent("1.0.1", TestModule("v1_0_1"));
        packed.ServeConfig("1.0.0", "1.0.1");
        server.Serve(PackedApp::ModulePath("1.0.1"), SlowModule());
    }
    static LoopbackServer::Reply SlowModule() {
        LoopbackServer::Reply slow;
        slow.body.assign(2 << 20, 'x');
        slow.chunkDelayMs = 60;
        return slow;
    }
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    LoopbackServer server;
    PackedApp packed;
};

TEST_F(HostTerminal, TheProgressLineFitsTheTerminalFollowsResizesAndShowsTheTransfer) {
    PtyChild host(HS_HOST_EXE, Args(), 100);
    ASSERT_TRUE(host.ReadUntil(" left")) << host.output;  // the speed shows once the transfer runs
    const auto before = Redraws(host.output);
    for (const auto& line : before) EXPECT_LE(TerminalScreen::Columns(line), 99) << line;
    bool transfer = false;
    for (const auto& line : before)
        transfer |= std::regex_search(line, std::regex(R"(\] .*\d+ KB / 2\.0 MB  \d+ KB/s  \d+:\d\d left)"));
    EXPECT_TRUE(transfer) << host.output;

    // From the first redraw that fits the new width (without the time left, which the wider lines
    // all show), however long the host takes to see it.
    const std::size_t resizing = host.output.size();
    host.Resize(60);
    std::size_t resizedAt = std::string::npos;
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         resizedAt == std::string::npos && std::chrono::steady_clock::now() < end;) {
        host.ReadUntil("\x01", 20ms);
        for (std::size_t at = host.output.find("\r\033[2K[", resizing); at != std::string::npos;
             at = host.output.find("\r\033[2K[", at + 1)) {
            const std::size_t stop = host.output.find_first_of("\r\n", at + 1);
            if (stop == std::string::npos) break;  // still being written
            const std::string line = host.output.substr(at + 5, stop - at - 5);
            if (TerminalScreen::Columns(line) <= 59 && line.find(" left") == std::string::npos) {
                resizedAt = at;
                break;
            }
        }
    }
    ASSERT_NE(resizedAt, std::string::npos) << "no redraw at the new width\n" << host.output;
    EXPECT_EQ(host.Wait(), 3);
    const auto after = Redraws(host.output, resizedAt);
    ASSERT_FALSE(after.empty());
    // Narrower: the figures that do not fit are left out whole, the bytes last.
    bool bytesOnly = false;
    for (const auto& line : after) {
        if (line.rfind("[", 0) != 0) continue;
        EXPECT_LE(TerminalScreen::Columns(line), 59) << line;
        EXPECT_EQ(line.find(" left"), std::string::npos) << line;
        bytesOnly |= line.find(" / 2.0 MB") != std::string::npos;
    }
    EXPECT_TRUE(bytesOnly) << host.output;
}

TEST_F(HostTerminal, InterruptAndTerminateStopCleanly) {
    struct Case {
        const char* name;
        std::function<void(PtyChild&)> stop;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"Ctrl-C", [](PtyChild& h) { h.Type("\x03"); }, 130, "hotshell: interrupted"},
        {"SIGTERM", [](PtyChild& h) { h.Signal(SIGTERM); }, 143, "hotshell: terminated"},
    };
    for (const auto& c : cases) {
        fs::remove_all(packed.DataDir());
        // The second half of the module is held until the host has ended: it stops at the next
        // frame, not after the download, however slow the machine.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        LoopbackServer::Reply held = SlowModule();
        held.sendWhen = [ended](std::size_t offset) { return offset < (1u << 20) || ended->load(); };
        server.Serve(PackedApp::ModulePath("1.0.1"), held);
        PtyChild host(HS_HOST_EXE, Args(), 80);
        ASSERT_TRUE(host.ReadUntil(" KB / ")) << c.name << "\n" << host.output;
        c.stop(host);
        EXPECT_EQ(host.Wait(), c.status) << c.name << "\n" << host.output;
        ended->store(true);
        EXPECT_NE(host.output.find(c.says), std::string::npos) << c.name << "\n" << host.output;
        // The progress line was ended before the message: the message starts a line of its own.
        const std::size_t at = host.output.find(c.says);
        ASSERT_NE(at, std::string::npos);
        EXPECT_TRUE(at == 0 || host.output[at - 1] == '\n') << c.name << "\n" << host.output;
        // The data folder holds what a boot expects: the version file, no half module in its place.
        EXPECT_EQ(testing_support::ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.0") << c.name;
        EXPECT_FALSE(fs::exists(packed.DataDir() + "/table/vantrel.bytes")) << c.name;
    }
}

TEST_F(HostTerminal, APipeGetsWholeLines) {
    std::string out;
    EXPECT_EQ(RunProgram(HS_HOST_EXE, Args(), &out), 3) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    EXPECT_NE(out.find("[###"), std::string::npos) << out;
}

TEST(HostCommandLine, EachCaseGivesItsStatusAndSaysWhy) {
    LoopbackServer server;
    PackedApp packed(server);
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.ServeConfig("1.0.0", "1.0.0");
    const std::string app = packed.AppDir(), data = packed.DataDir();
    const std::string log = packed.root.str() + "/host.log";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
        std::string never = "";
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, "hotshell 0."},
        {{"--help"}, 0, "--retry MODE"},
        {{"--bogus"}, 2, "hotshell: unknown option --bogus"},
        {{"--fram", "3"}, 2, "unknown option --fram (did you mean --frames?)"},
        {{"--frames=abc"}, 2, "--frames: takes a number of frames (0 or more), not 'abc'"},
        {{"--frames", "-1"}, 2, "not '-1'"},
        {{"--frames"}, 2, "--frames needs a value"},
        {{"--retry=sometimes"}, 2, "--retry: takes prompt, auto or never, not 'sometimes'"},
        {{"--app=" + app + "/missing"}, 2, "the app folder '" + app + "/missing' does not exist"},
        // Both spellings of a value work.
        {{"--app=" + app, "--data=" + data, "--retry=never", "--frames=120"}, 0, "INFO entered module 1.0.0"},
        {{"--app", app, "--data", data, "--frames", "1"}, 3, "hotshell: stopped after 1 frames (--frames 1) before"},
        {{"--app", app, "--data", data, "--frames", "120", "-q", "--log", log}, 0, "", "INFO "},
        {{"--app", app, "--data", data, "--frames", "120", "-v"}, 0, "hotshell: exit status 0"},
        {{"help"}, 0, "Usage: hotshell [OPTIONS]", "not expected"},
        {{"--app", app, "--app", app}, 2, "hotshell: --app given twice", "At Most"},
        {{"--app", app, "--data", data, "--frames", "1", "--screenshot", packed.root.str() + "/shots/boot.png"}, 2,
         "cannot write the screenshot '" + packed.root.str() + "/shots/boot.png': there is no folder '" +
             packed.root.str() + "/shots'"},
        {{"--app", app, "--data", data, "--frames", "1", "--screenshot", data}, 2,
         "cannot write the screenshot '" + data + "': it is a folder"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(RunProgram(HS_HOST_EXE, c.args, &out), c.status) << Joined(c.args) << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << Joined(c.args) << "\n" << out;
        if (!c.never.empty()) {
            EXPECT_EQ(out.find(c.never), std::string::npos) << Joined(c.args) << "\n" << out;
        }
    }
    // -q keeps the terminal quiet, not the log file.
    EXPECT_NE(testing_support::ReadFile(log).find(" INFO entered module 1.0.0"), std::string::npos);
}

TEST(HostWithoutArguments, BootsTheBuiltSampleInAFolderThatGoesOrSaysHowToGiveAnApp) {
    std::string out;
    ASSERT_EQ(RunProgram(HS_HOST_EXE, {"--frames", "600"}, &out), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("with data folder (/tmp/hotshell-data\\.\\w+)"))) << out;
    EXPECT_FALSE(fs::exists(m[1].str())) << out;

    // A host without a sample beside it (installed), and one in a tree not built yet.
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::copy_file(HS_HOST_EXE, dir / "bin/hotshell");
    out.clear();
    EXPECT_EQ(RunProgram((dir / "bin/hotshell").string(), {}, &out), 2) << out;
    EXPECT_NE(out.find("hotshell: no app given: pack one with 'hotshell-pack app"), std::string::npos) << out;
    EXPECT_EQ(out.find("cmake"), std::string::npos) << out;
    dir.Write("CMakeCache.txt", "");
    out.clear();
    EXPECT_EQ(RunProgram((dir / "bin/hotshell").string(), {}, &out), 2) << out;
    EXPECT_NE(out.find("the sample app is not built yet (cmake --build"), std::string::npos) << out;
}

// --frames N runs exactly N frames: the check before the first frame is not one of them. The boot
// sends the packaged version-file reads in its first frame and takes them up, with their log
// lines, in its second.
TEST(HostFrames, TheFrameLimitCountsTheFramesThatRan) {
    const struct {
        const char* frames;
        bool firstFrameRan;  // the packaged files are read within the first frame
        bool mayHaveEntered;  // the offline sample can enter in its second frame
    } cases[] = {{"0", false, false}, {"1", true, false}, {"2", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--frames ") + c.frames);
        std::string out;
        RunProgram(HS_HOST_EXE, {"--frames", c.frames}, &out);
        const std::string stopped = std::string("hotshell: stopped after ") + c.frames + " frames (--frames " + c.frames + ")";
        EXPECT_TRUE(out.find(stopped + " before the game was entered\n") != std::string::npos ||
                    (c.mayHaveEntered && out.find(stopped + "\n") != std::string::npos))
            << out;
        EXPECT_EQ(out.find("INFO 加载appversion") != std::string::npos, c.firstFrameRan) << out;
    }
}

// Text from a server reaches the terminal and the log file as it reads: a version text of 21 kB
// is cut between characters with both its lines kept, and invisible controls that would show the
// rest of a line in another order (a reason phrase, a resource version) come out escaped.
TEST(HostOutsideText, ALongVersionIsCutBetweenCharactersAndReorderingControlsAreEscaped) {
    const std::string rlo = "\xe2\x80\xae", isolate = "\xe2\x81\xa6", mark = "\xe2\x80\x8f";
    auto hasRawControl = [&](const std::string& text) {
        for (const std::string& c : {rlo, isolate, mark, std::string("\xd8\x9c"), std::string("\xe2\x80\xa8")})
            if (text.find(c) != std::string::npos) return true;
        return false;
    };
    // The module host's reason phrase turns the rest of the log line around.
    testing_support::ScriptedHttpServer moduleHost([&](const std::string&) {
        return "HTTP/1.1 404 " + rlo + "Gone" + isolate + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    LoopbackServer server;
    PackedApp packed(server);
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    const std::string log = packed.root.str() + "/host.log";
    auto doc = packed.Document("1.0.0", "1.0.1");
    doc["modData"][0]["versionList"][0]["resUrl"] = moduleHost.BaseUrl();
    packed.ServeConfig(doc);
    std::string out;
    EXPECT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(), "--log", log, "--retry",
                                       "never", "--frames", "1800"},
                         &out),
              3)
        << out;
    const std::string logged = testing_support::ReadFile(log);
    EXPECT_NE(logged.find("HTTP/1.1 404 \\u202eGone\\u2066"), std::string::npos) << logged;
    EXPECT_NE(out.find("HTTP/1.1 404 \\u202eGone\\u2066"), std::string::npos) << out;
    EXPECT_FALSE(hasRawControl(out)) << out;
    EXPECT_FALSE(hasRawControl(logged)) << logged;

    // The game shows the versions; the resource version is the configuration's, 21 kB long.
    std::string longVersion;
    for (int i = 0; i < 7000; ++i) longVersion += "版";
    auto current = packed.Document("1.0.0", "1.0.0");
    current["modData"][0]["versionList"][0]["resVersions"] = {{"a", "1." + rlo + "gnp_exe" + mark},
                                                              {"b", "2." + longVersion}};
    packed.ServeConfig(current);
    out.clear();
    EXPECT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                       "--frames", "1800"},
                         &out),
              0)
        << out;
    // The value as it came: the override, "gnp_exe", the mark, ".", then the long run of 版. Its
    // first kMaxVersionValueBytes bytes end inside a 版, which goes whole.
    const std::size_t head = rlo.size() + std::string("gnp_exe").size() + mark.size() + 1;
    std::string shownRun;
    for (std::size_t i = 0; i < (UIFixSceneView::kMaxVersionValueBytes - head) / 3; ++i) shownRun += "版";
    const std::string line = "版本 | ResVersion: \\u202egnp_exe\\u200f." + shownRun + "… AppVersion: 1.0.0 - 1.0.0\n";
    EXPECT_NE(out.find(line), std::string::npos) << out.substr(0, 4000);
    EXPECT_FALSE(hasRawControl(out)) << out.substr(0, 4000);
}

TEST(TerminalText, ColumnsAndFitCountWideCharactersTwice) {
    EXPECT_EQ(TerminalScreen::Columns("abc"), 3);
    EXPECT_EQ(TerminalScreen::Columns("更新资源失败！！"), 16);
    EXPECT_EQ(TerminalScreen::Fit("更新资源", 5), "更新");
    EXPECT_EQ(TerminalScreen::Fit("ab更新", 3), "ab");
    EXPECT_EQ(TerminalScreen::Fit("abc", 10), "abc");
    EXPECT_EQ(TerminalScreen::Bytes(2 << 20), "2.0 MB");
    EXPECT_EQ(TerminalScreen::Bytes(1536), "2 KB");
}

}  // namespace
