// hotshell: boots an app headless and shows its boot screen in the terminal.
//
//   hotshell [--app DIR] [--data DIR] [--assets DIR] [--retry prompt|auto|never] [--frames N] [--log FILE]
//            [--screen WxH] [--screenshot FILE.png] [--record DIR [--record-every N]]
//
// Exit status: 0 once the game's entry point ran (or the game's own quit code), 5 when it ran after
// giving up a code version that failed to start, 3 when the boot ended without entering the game,
// 4 when another host holds the data folder, 2 for bad arguments (Apps/hotshell/HostBoot.h).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "Apps/hotshell/Capture.h"
#include "Apps/hotshell/HostBoot.h"
#include "Engine/Assets/AssetService.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "Engine/UI/Button.h"
#include "Engine/UI/Slider.h"
#include "Engine/UI/Text.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/UI/UIFixSceneView.h"

namespace fs = std::filesystem;

namespace {

enum class RetryMode { Prompt, Auto, Never };

struct Options {
    std::string app, data, assets, logFile;
    RetryMode retry = isatty(STDIN_FILENO) ? RetryMode::Prompt : RetryMode::Never;
    long long frames = -1;
    CaptureOptions capture;  // --screen, --screenshot, --record, --record-every
};

constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: hotshell [--app DIR] [--data DIR] [--assets DIR] [--retry prompt|auto|never]\n"
    "                [--frames N] [--log FILE]\n"
    "  --app DIR      the app's packaged data folder (version files, table/, pictures)\n"
    "  --data DIR     the persistent data folder (created if missing)\n"
    "  --assets DIR   the folder of audio assets the game loads by name\n"
    "  --retry MODE   what to do when the boot screen offers a retry: prompt (Enter retries; the\n"
    "                 default on a terminal), auto (retry after a growing pause), never (stop; the\n"
    "                 default otherwise)\n"
    "  --frames N     stop after N frames\n"
    "  --log FILE     also write the log to FILE, one entry per line\n"
    "Without --app it boots the sample app that the build prepared (build/sample), with a fresh\n"
    "data folder unless --data is given.\n"
    "Exit status: 0 when the game was entered, 5 when it was entered after recovering from a code\n"
    "version that failed to start, 3 when the boot ended without entering, 4 when another hotshell\n"
    "uses the data folder, 2 for bad arguments.\n";

std::optional<Options> Parse(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage << kCaptureUsage;  // capture flags
            std::exit(0);
        }
        // Capture flags: Apps/hotshell/Capture.h.
        if (IsCaptureFlag(a)) {
            if (i + 1 >= argc) {
                error = "missing value for " + a;
                return std::nullopt;
            }
            if (!SetCaptureOption(a, argv[++i], o.capture, error)) return std::nullopt;
            continue;
        }
        static const char* const kFlags[] = {"--app", "--data", "--assets", "--log", "--retry", "--frames"};
        if (std::find(std::begin(kFlags), std::end(kFlags), a) == std::end(kFlags)) {
            error = "unknown argument: " + a;
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            error = "missing value for " + a;
            return std::nullopt;
        }
        const std::string v = argv[++i];
        if (a == "--app") o.app = v;
        else if (a == "--data") o.data = v;
        else if (a == "--assets") o.assets = v;
        else if (a == "--log") o.logFile = v;
        else if (a == "--retry") {
            if (v == "prompt") o.retry = RetryMode::Prompt;
            else if (v == "auto") o.retry = RetryMode::Auto;
            else if (v == "never") o.retry = RetryMode::Never;
            else {
                error = "--retry takes prompt, auto or never";
                return std::nullopt;
            }
        } else if (a == "--frames") {
            char* end = nullptr;
            o.frames = std::strtoll(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || o.frames < 0) {
                error = "--frames takes a number of frames";
                return std::nullopt;
            }
        } else {
            error = "unknown argument: " + a;
            return std::nullopt;
        }
    }
    return o;
}

// The sample bundle the build prepares beside the binaries (<build>/sample), booted with a fresh
// data folder so that every run shows the whole road: download, check, load, game.
void UseBuiltSample(Options& o, bool freshData, bool sampleAssets) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path sample = exe.parent_path().parent_path() / "sample";
    o.app = (sample / "app").string();
    if (sampleAssets) o.assets = (sample / "assets").string();
    char folder[] = "/tmp/hotshell-data.XXXXXX";
    if (freshData && ::mkdtemp(folder)) o.data = folder;
}

// Draws the boot screen as a few terminal lines: the progress bar and its text, the version text,
// and the error panel with its prompt.
class TerminalScreen {
public:
    explicit TerminalScreen(RetryMode retry) : mRetry(retry), mTty(isatty(STDOUT_FILENO)) {}

    void Draw(const UIFixSceneView& view) {
        if (view.txtVersion && view.txtVersion->text() != mVersion) {
            mVersion = view.txtVersion->text();
            if (!mVersion.empty()) Line(std::string("版本 | ").append(Flatten(mVersion)));
        }
        const float value = view.progressSlider ? view.progressSlider->value() : 0.0f;
        const std::string text = view.txtLoading ? view.txtLoading->text() : std::string{};
        const int percent = static_cast<int>(std::lround(value * 100));
        // On a terminal the bar redraws in place; in a pipe a line per 10 percent, or when the
        // text says something new beyond its numbers, is enough.
        const bool changed = mTty ? (text != mText || percent != mPercent)
                                  : (Label(text) != Label(mText) || percent / 10 != mPercent / 10);
        if (changed && (!text.empty() || percent > 0)) {
            mText = text;
            mPercent = percent;
            const int width = 30;
            const int filled = std::clamp(percent * width / 100, 0, width);
            std::string bar(width + 3, ' ');
            bar[0] = '[';
            bar.replace(1, filled, filled, '#');
            bar[width + 1] = ']';
            if (mTty) {
                std::cout << "\r\033[2K" << bar << engine::EscapeControlCharacters(text) << std::flush;
                mOpenLine = true;
            } else {
                Line(bar + text);
            }
        }
    }

    void ShowPanel(const std::string& message) {
        Line("!! " + message);
        if (mRetry == RetryMode::Prompt) {
            std::cout << "   按回车重试 (press Enter to retry)" << std::endl;
        }
    }

    void Line(const std::string& s) {
        if (mOpenLine) std::cout << "\n";
        mOpenLine = false;
        std::cout << engine::EscapeControlCharacters(s) << std::endl;
    }
    void Finish() {
        if (mOpenLine) std::cout << std::endl;
        mOpenLine = false;
    }

private:
    // A progress text without its numbers.
    static std::string Label(const std::string& s) {
        std::string out;
        for (char c : s)
            if (!(c >= '0' && c <= '9') && c != '.') out += c;
        return out;
    }
    static std::string Flatten(std::string s) {
        for (auto& c : s)
            if (c == '\n') c = ' ';
        return s;
    }
    RetryMode mRetry;
    bool mTty;
    bool mOpenLine = false;
    std::string mVersion, mText;
    int mPercent = -1;
};

bool EnterPressed() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return false;
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    return n > 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto parsed = Parse(argc, argv, error);
    if (!parsed) {
        std::cerr << "hotshell: " << error << "\n" << kUsage << kCaptureUsage;  // capture flags
        return kExitUsage;
    }
    Options o = *parsed;
    const bool sample = o.app.empty();
    if (sample) UseBuiltSample(o, parsed->data.empty(), parsed->assets.empty());
    if (o.app.empty() || !fs::is_directory(o.app)) {
        std::cerr << "hotshell: the app folder '" << o.app << "' does not exist"
                  << (sample ? " (build it first: cmake --build build)" : "") << "\n";
        return kExitUsage;
    }
    if (sample) std::cout << "hotshell: booting the sample app " << o.app << " with data folder " << o.data << std::endl;
    if (o.data.empty()) o.data = (fs::path(o.app).parent_path() / "data").string();
    std::error_code ec;
    fs::create_directories(o.data, ec);
    if (ec) {
        std::cerr << "hotshell: cannot create the data folder '" << o.data << "': " << ec.message() << "\n";
        return kExitUsage;
    }

    // boot outcome: one host per data folder, and a file-size limit fails the write
    std::string lockError;
    if (!hostboot::LockDataFolder(o.data, 2.0, lockError)) {
        std::cerr << "hotshell: " << lockError << "\n";
        return hostboot::kExitFolderInUse;
    }
    hostboot::IgnoreFileSizeSignal();

    std::ofstream logFile;
    if (!o.logFile.empty()) {
        logFile.open(o.logFile, std::ios::app);
        if (!logFile) {
            std::cerr << "hotshell: cannot write the log file '" << o.logFile << "'\n";
            return kExitUsage;
        }
    }
    TerminalScreen screen(o.retry);
    engine::Log::SetSink([&](engine::LogLevel level, std::string_view text) {
        screen.Finish();
        const std::string clean = engine::EscapeControlCharacters(text);  // server text reaches both
        std::cerr << engine::LogLevelName(level) << ' ' << clean << std::endl;
        if (logFile) logFile << engine::LogLevelName(level) << ' ' << clean << std::endl;
    });

    engine::Application::SetStreamingAssetsPath(fs::absolute(o.app).string());
    engine::Application::SetPersistentDataPath(fs::absolute(o.data).string());
    if (!o.assets.empty()) engine::AssetService::Get().SetRoot(fs::absolute(o.assets).string());

    // Capture: the screen size before the scene is built; pictures only when asked for.
    Capture capture(o.capture);
    if (!capture.Prepare(error)) {
        std::cerr << "hotshell: " << error << "\n";
        return kExitUsage;
    }

    auto& world = engine::World::Get();
    world.SetClockMode(engine::ClockMode::Real);
    BuildBootScene();

    long long frame = 0;
    bool panelShown = false;

    world.RunPaced([&] {
        ++frame;
        capture.AfterFrame(frame);  // capture
        auto& view = UIFixSceneView::Instance;
        if (engine::Present(view)) {
            screen.Draw(*view);
            const bool shown = view->networkErrorTips && view->networkErrorTips->activeSelf();
            const BootOutcome outcome = CDLLHotFixManager::Outcome();  // boot outcome
            if (shown && !panelShown) {
                screen.ShowPanel(view->txtErrorInfo ? view->txtErrorInfo->text() : std::string{});
                if (const auto why = hostboot::CauseLine(outcome); !why.empty()) screen.Line(why);  // boot outcome
                if (o.retry == RetryMode::Never) return false;
            }
            panelShown = shown;
            if (shown && view->updateBtn) {
                // auto: the boot's own back-off decides when; a restart it has due runs by itself.
                const bool click = (o.retry == RetryMode::Prompt && EnterPressed()) ||
                                   (o.retry == RetryMode::Auto &&
                                    outcome.state == BootOutcome::State::WaitingForRetry && !outcome.restartDue &&
                                    world.RealtimeSinceStartup() >= outcome.retryAt);
                if (click) {
                    screen.Line("-> 重试 (retry)");
                    view->updateBtn->Click();
                }
            }
        }
        if (engine::Application::IsQuitRequested() || (o.frames >= 0 && frame >= o.frames)) return false;
        return !hostboot::BootOver(CDLLHotFixManager::Outcome());  // boot outcome
    });
    // boot outcome: the status and the last line say how the boot came out
    const BootOutcome outcome = CDLLHotFixManager::Outcome();
    const int exitCode =
        hostboot::ExitStatus(outcome, engine::Application::IsQuitRequested(), engine::Application::ExitCode());
    capture.Finish();  // capture: the last frame, before the scene goes
    screen.Line(hostboot::LastLine(outcome));  // boot outcome
    screen.Finish();
    world.Reset();
    engine::Log::SetSink(&engine::Log::StderrSink);
    return exitCode;
}
