// hotshell: boots an app headless and shows its boot screen in the terminal.
// Run `hotshell --help` for the options; the exit statuses are in HostOptions.h and kFooter.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include "Apps/Common/CommandLine.h"
#include "Apps/hotshell/HostOptions.h"
#include "Apps/hotshell/TerminalScreen.h"
#include "Apps/hotshell/Capture.h"
#include "Apps/hotshell/HostBoot.h"
#include "Engine/Assets/AssetService.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "Engine/Net/WebRequest.h"
#include "Engine/UI/Button.h"
#include "Engine/UI/Text.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "MainScripts/Update/Updates.h"
#include "hotshell/Version.h"

namespace fs = std::filesystem;

namespace {

const char* const kFooter =
    "Without --app it boots the sample app that the build prepared (build/sample), with a fresh data\n"
    "folder that goes at exit unless --data is given.\n"
    "Exit status: 0 when the game was entered (or the game's own quit code), 5 when it was entered\n"
    "after recovering from a code version that failed to start, 3 when the boot ended without\n"
    "entering (or the data folder's lock file cannot be made), 4 when another hotshell uses the data\n"
    "folder, 2 for bad arguments, 130 after Ctrl-C, 143 after SIGTERM.\n"
    "The guide: /usr/share/doc/hotshell-tools/GUIDE.md (docs/GUIDE.md in the source tree).";

// Set by the signal handlers, read by the frame loop.
std::atomic<int> gStopSignal{0};
std::atomic<bool> gResized{false};

void InstallSignals() {
    struct sigaction stop {};
    stop.sa_handler = [](int sig) { gStopSignal.store(sig); };
    // A second Ctrl-C while the first is being honoured ends the process at once.
    stop.sa_flags = SA_RESETHAND;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    struct sigaction winch {};
    winch.sa_handler = [](int) { gResized.store(true); };
    winch.sa_flags = SA_RESTART;
    sigemptyset(&winch.sa_mask);
    ::sigaction(SIGWINCH, &winch, nullptr);
}

bool EnterPressed() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return false;
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    return n > 0;
}

// "2026-12-24T13:20:01.123Z"
std::string UtcNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
    return buf;
}

fs::path ExecutableFolder() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// The sample bundle the build prepares beside the binaries (<build>/sample). Gives false, with
// what to do instead, when there is none (an installed host, or a tree not built yet).
bool UseBuiltSample(HostOptions& o, std::string& why) {
    const fs::path tree = ExecutableFolder().parent_path();
    const fs::path sample = tree / "sample";
    if (!fs::is_directory(sample / "app")) {
        why = fs::exists(tree / "CMakeCache.txt")
                  ? "the sample app is not built yet (cmake --build " + tree.string() + ")"
                  : "no app given: pack one with 'hotshell-pack app --out DIR ...' and run 'hotshell --app DIR' "
                    "(hotshell --help lists the options)";
        return false;
    }
    o.app = (sample / "app").string();
    if (o.assets.empty()) o.assets = (sample / "assets").string();
    return true;
}

// The bytes of the running code download, if any.
bool CurrentTransfer(TerminalScreen::Transfer& t) {
    const auto& handle = UIDownloadDllHandle::Instance();
    if (!handle || !handle->Request() || handle->Request()->isDone()) return false;
    const auto& req = *handle->Request();
    t.done = req.downloadedBytes();
    const float progress = req.downloadProgress();
    t.total = progress > 0.0f && progress < 1.0f ? static_cast<std::uint64_t>(static_cast<double>(t.done) / progress)
                                                 : 0;
    return t.done > 0;
}

// What the host sees of the boot for --report: read from the outcome, the log lines and the
// download request, frame by frame; nothing inside the boot is reached into.
class ReportWatch {
public:
    void OnLog(std::string_view text, double now) {
        NoteConfiguration(now);  // the entry's own lines come after it, within one frame
        if (text.starts_with("====启动游戏======") && !mReport.entrySeconds) mReport.entrySeconds = now;
        // Loading begins only once the download is over; a frame may notice its end only later.
        if (text.starts_with("====开始加载===") && !mLoadStart) mLoadStart = now;
        // The launch guard's line is all that says why the boot recovered.
        if (text.starts_with("Code version ") && text.find(" failed to start ") != std::string_view::npos)
            mRecoveryLine = text;
        // "Built code version V from W with a patch of N bytes": a patch fetched with the
        // signature may be over before any frame shows its request, so its size comes from here.
        constexpr std::string_view kPatchOf = " with a patch of ";
        if (const auto at = text.find(kPatchOf); text.starts_with("Built code version ") && at != std::string_view::npos) {
            mPatched = true;
            mPatchBytes = std::strtoull(std::string(text.substr(at + kPatchOf.size())).c_str(), nullptr, 10);
        }
    }
    void OnFrame(double now) {
        NoteConfiguration(now);
        // The request seen last is held, so that its figures stay readable once the download's
        // handle has let it go (it may do so in the frame the transfer ends).
        const auto& handle = UIDownloadDllHandle::Instance();
        const std::shared_ptr<engine::WebRequest> req = handle ? handle->Request() : nullptr;
        if (req && req != mRequest) {
            Settle();
            mRequest = req;
            if (!mDownloadStart) mDownloadStart = now;
        }
        if (!mRequest) return;
        mRequestBytes = std::max(mRequestBytes, mRequest->downloadedBytes());
        if (mRequest->isDone() && !mRequestEnded) {
            mRequestEnded = true;
            mDownloadEnd = now;
        }
    }
    hostboot::RunReport Finish(const BootOutcome& outcome, int exitStatus) {
        Settle();
        mReport.outcome = outcome;
        if (outcome.recoveredFrom && outcome.reason.empty()) mReport.outcome.reason = mRecoveryLine;
        mReport.exitStatus = exitStatus;
        if (outcome.state == BootOutcome::State::Entered && CDLLHotFixManager::Instance)
            mReport.codeVersion = CDLLHotFixManager::Instance->LocalDLLVersion();
        // A patch may be over before any frame shows its request: its time is not known.
        if (mDownloadStart && mDownloadEnd && !mPatched) {
            const double end = mLoadStart && *mLoadStart >= *mDownloadStart ? std::min(*mDownloadEnd, *mLoadStart)
                                                                             : *mDownloadEnd;
            mReport.downloadSeconds = end - *mDownloadStart;
        }
        if (mDownloadStart || mPatched) {
            if (!mResumed) mReport.bytesFetched = mBytes + mPatchBytes;
            mReport.fetchedBy = mPatched ? "patch" : mResumed ? "resume" : "whole";
        }
        return mReport;
    }

private:
    // The configuration's code version read: the server's configuration was accepted.
    void NoteConfiguration(double now) {
        if (!mReport.configurationSeconds && CServerConfig_Summary::Instance().ServerDllVersion)
            mReport.configurationSeconds = now;
    }
    static bool IsPatchRequest(const engine::WebRequest& req) {
        const std::string& url = req.url();
        return std::string_view(url).substr(0, url.find_first_of("?#")).ends_with(".patch");
    }
    // The request seen last is over (or replaced): its bytes count, and a 206 answer resumed.
    void Settle() {
        if (!mRequest) return;
        // A resumed request counts the part kept from before with what arrived: what this run
        // fetched is not told apart, so the report says null rather than a wrong figure.
        if (mRequest->responseCode() == 206) mResumed = true;
        // A patch's size comes from its log line once it built the module; an error answer (a
        // server without the patch) brought no module bytes.
        else if (mRequest->responseCode() == 200 && !IsPatchRequest(*mRequest))
            mBytes += std::max(mRequestBytes, mRequest->downloadedBytes());
        mRequest.reset();
        mRequestBytes = 0;
        mRequestEnded = false;
    }
    hostboot::RunReport mReport;
    std::shared_ptr<engine::WebRequest> mRequest;
    std::uint64_t mRequestBytes = 0, mBytes = 0, mPatchBytes = 0;
    std::optional<double> mDownloadStart, mDownloadEnd, mLoadStart;
    bool mPatched = false, mResumed = false, mRequestEnded = false;
    std::string mRecoveryLine;
};

// The folders of the run. The sample runs with a fresh data folder, so that every run shows the
// whole road; it goes again at exit.
class HostFolders {
public:
    ~HostFolders() {
        std::error_code ec;
        if (!mTemporaryData.empty()) fs::remove_all(mTemporaryData, ec);
    }
    // Settles the app, data and assets folders in `o`; an exit status when the run cannot start.
    std::optional<int> Prepare(HostOptions& o) {
        const bool sample = o.app.empty();
        std::string why;
        if (sample && !UseBuiltSample(o, why)) return Usage(why);
        if (!fs::is_directory(o.app)) return Usage("the app folder '" + o.app + "' does not exist");
        // A packed app carries its audio in audio/ (hotshell-pack app --audio).
        if (o.assets.empty() && fs::is_directory(fs::path(o.app) / "audio")) o.assets = (fs::path(o.app) / "audio").string();
        if (sample && o.data.empty()) {
            char folder[] = "/tmp/hotshell-data.XXXXXX";
            if (::mkdtemp(folder)) mTemporaryData = o.data = folder;
        }
        if (sample) std::cout << "hotshell: booting the sample app " << o.app << " with data folder " << o.data << std::endl;
        if (o.data.empty()) o.data = (fs::path(o.app).parent_path() / "data").string();
        std::error_code ec;
        fs::create_directories(o.data, ec);
        if (ec) return Usage("cannot create the data folder '" + o.data + "': " + ec.message());
        if (!o.reportFile.empty()) {
            const fs::path folder = fs::absolute(o.reportFile).parent_path();
            const bool isFolder = fs::is_directory(o.reportFile, ec);
            if (!fs::is_directory(folder, ec) || isFolder)
                return Usage("cannot write the report '" + o.reportFile + "': " + (isFolder ? "it is a folder" : "no such folder"));
        }
        return std::nullopt;
    }
    // Whether the data folder is one made for this run (it goes at exit).
    bool Temporary() const noexcept { return !mTemporaryData.empty(); }

private:
    static int Usage(const std::string& why) {
        std::cerr << "hotshell: " << why << "\n";
        return hotshell::cli::kExitUsage;
    }
    std::string mTemporaryData;
};

// One host per data folder; a file-size limit fails the write instead of killing the process.
std::optional<int> LockTheDataFolder(const std::string& data) {
    std::string lockError;
    if (const auto lock = hostboot::LockDataFolder(data, 2.0, lockError); lock != hostboot::FolderLock::Taken) {
        std::cerr << "hotshell: " << lockError << "\n";
        return lock == hostboot::FolderLock::InUse ? kExitFolderInUse : kExitNotEntered;
    }
    hostboot::IgnoreFileSizeSignal();
    return std::nullopt;
}

// Where the log goes: the terminal (as verbose as asked), the log file, and the report's watch.
void SendTheLogTo(const HostOptions& o, TerminalScreen& screen, std::ofstream& logFile, ReportWatch& watch) {
    engine::Log::SetSink([&o, &screen, &logFile, &watch](engine::LogLevel level, std::string_view text) {
        const std::string clean = engine::EscapeControlCharacters(text);  // server text reaches both
        watch.OnLog(text, engine::World::Get().RealtimeSinceStartup());
        if (logFile) logFile << UtcNow() << ' ' << engine::LogLevelName(level) << ' ' << clean << std::endl;
        if (o.verbosity == Verbosity::Quiet && level == engine::LogLevel::Info) return;
        screen.Finish();
        std::cerr << engine::LogLevelName(level) << ' ' << clean << std::endl;
    });
}

// The frames of the run: the boot scene's, with the terminal screen drawn, panels shown and
// retried as --retry says, until the boot is over, the frames run out or a signal comes.
class HostFrames {
public:
    HostFrames(const HostOptions& o, TerminalScreen& screen, Capture& capture, ReportWatch& watch)
        : mOptions(o), mScreen(screen), mCapture(capture), mWatch(watch), mFramesBefore(engine::Time::frameCount()) {}

    void Run() {
        auto& world = engine::World::Get();
        world.RunPaced([&] {
            if (gStopSignal.load()) return false;
            // Asked once before the first frame as well: only the frames that ran are counted.
            mFrame = engine::Time::frameCount() - mFramesBefore;
            mWatch.OnFrame(world.RealtimeSinceStartup());
            if (mFrame > 0 && !AfterFrame()) return false;
            if (mOptions.frames >= 0 && mFrame >= mOptions.frames) {
                mFramesRanOut = true;
                return false;
            }
            return !hostboot::BootOver(CDLLHotFixManager::Outcome());  // boot outcome
        });
    }
    long long Frames() const noexcept { return mFrame; }
    bool FramesRanOut() const noexcept { return mFramesRanOut; }

    void Note(const std::string& text) const {
        if (mOptions.verbosity != Verbosity::Verbose) return;
        mScreen.Finish();
        std::cerr << "hotshell: " << text << std::endl;
    }

private:
    // What the host does after each frame; false ends the run.
    bool AfterFrame() {
        if (gResized.exchange(false)) mScreen.Resized();
        mCapture.AfterFrame(mFrame);
        auto& view = UIFixSceneView::Instance;
        if (engine::Present(view) && !ShowTheScreen(*view)) return false;
        return !engine::Application::IsQuitRequested();
    }

    // Draws the boot screen and its panel; false when the run stops at the panel.
    bool ShowTheScreen(UIFixSceneView& view) {
        const double now = engine::World::Get().RealtimeSinceStartup();
        TerminalScreen::Transfer transfer;
        mScreen.Draw(view, CurrentTransfer(transfer) ? &transfer : nullptr, now);
        const bool shown = view.networkErrorTips && view.networkErrorTips->activeSelf();
        const BootOutcome outcome = CDLLHotFixManager::Outcome();  // boot outcome
        if (shown && !mPanelShown) {
            mScreen.ShowPanel(view.txtErrorInfo ? view.txtErrorInfo->text() : std::string{});
            if (const auto why = hostboot::CauseLine(outcome); !why.empty()) mScreen.Line(why);  // boot outcome
            if (mOptions.retry == RetryMode::Never) {
                Note("stopping at the error panel (--retry never)");
                return false;
            }
        }
        mPanelShown = shown;
        if (shown && view.updateBtn && RetryNow(outcome, now)) {
            mScreen.Line("-> 重试 (retry)");
            view.updateBtn->Click();
        }
        return true;
    }

    // auto: the boot's own back-off decides when; a restart it has due runs by itself.
    bool RetryNow(const BootOutcome& outcome, double now) const {
        if (mOptions.retry == RetryMode::Prompt) return EnterPressed();
        return mOptions.retry == RetryMode::Auto && outcome.state == BootOutcome::State::WaitingForRetry &&
               !outcome.restartDue && now >= outcome.retryAt;
    }

    const HostOptions& mOptions;
    TerminalScreen& mScreen;
    Capture& mCapture;
    ReportWatch& mWatch;
    const std::int64_t mFramesBefore;
    long long mFrame = 0;
    bool mPanelShown = false;
    bool mFramesRanOut = false;
};

// How the run ended, on the terminal, in the report and as the exit status.
int FinishTheRun(const HostOptions& o, const HostFrames& frames, TerminalScreen& screen, Capture& capture,
                 ReportWatch& watch) {
    // boot outcome: the status and the last line say how the boot came out
    const BootOutcome outcome = CDLLHotFixManager::Outcome();
    const int signal = gStopSignal.load();
    const int exitCode =
        signal ? kExitInterrupted + signal
               : hostboot::ExitStatus(outcome, engine::Application::IsQuitRequested(), engine::Application::ExitCode());
    capture.Finish();  // the last frame, before the scene goes
    if (!o.reportFile.empty()) {
        std::string error;
        if (!hostboot::WriteReport(o.reportFile, watch.Finish(outcome, exitCode), error))
            std::cerr << "hotshell: cannot write the report '" << o.reportFile << "': " << error << "\n";
    }
    if (const auto held = hostboot::HeldLine(outcome); !held.empty()) screen.Line(held);
    screen.Line(hostboot::LastLine(outcome));
    screen.Finish();
    if (signal) {
        std::cerr << "hotshell: " << (signal == SIGINT ? "interrupted" : "terminated") << "; stopping\n";
    } else if (frames.FramesRanOut()) {
        std::cerr << "hotshell: stopped after " << frames.Frames() << " frames (--frames " << o.frames << ")"
                  << (CDLLHotFixManager::EntryCalled() ? "" : " before the game was entered") << "\n";
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli("Boots an app headless and shows its boot screen in the terminal.", "hotshell");
    cli.set_version_flag("--version", std::string("hotshell ") + HOTSHELL_VERSION_STRING);
    cli.footer(kFooter);
    HostOptions o;
    AddHostOptions(cli, o);
    // The host has no commands: "hotshell help" asks for what --help prints.
    if (argc == 2 && std::string_view(argv[1]) == "help") {
        std::cout << cli.help();
        return 0;
    }
    if (const int status = hotshell::cli::Parse(cli, argc, argv); status >= 0) return status;

    HostFolders folders;
    if (const auto status = folders.Prepare(o)) return *status;
    if (const auto status = LockTheDataFolder(o.data)) return *status;  // boot outcome
    ReportWatch watch;
    std::ofstream logFile;
    if (!o.logFile.empty()) {
        logFile.open(o.logFile, std::ios::app);
        if (!logFile) {
            std::cerr << "hotshell: cannot write the log file '" << o.logFile << "'\n";
            return hotshell::cli::kExitUsage;
        }
    }
    TerminalScreen screen(o.retry == RetryMode::Prompt, isatty(STDOUT_FILENO));
    SendTheLogTo(o, screen, logFile, watch);

    engine::Application::SetStreamingAssetsPath(fs::absolute(o.app).string());
    engine::Application::SetPersistentDataPath(fs::absolute(o.data).string());
    if (!o.assets.empty()) engine::AssetService::Get().SetRoot(fs::absolute(o.assets).string());
    InstallSignals();

    // The screen size before the scene is built; pictures only when asked for.
    Capture capture(o.capture);
    if (std::string error; !capture.Prepare(error)) {
        std::cerr << "hotshell: " << error << "\n";
        return hotshell::cli::kExitUsage;
    }
    HostFrames frames(o, screen, capture, watch);
    frames.Note("app " + fs::absolute(o.app).string() + ", data " + fs::absolute(o.data).string() +
                (o.assets.empty() ? "" : ", assets " + fs::absolute(o.assets).string()));

    auto& world = engine::World::Get();
    world.SetClockMode(engine::ClockMode::Real);
    BuildBootScene();
    frames.Run();
    const int exitCode = FinishTheRun(o, frames, screen, capture, watch);
    // Destroying the scene ends the routines and disposes their requests, which cancels transfers
    // in flight; what the boot wrote so far stays as its own atomic steps left it.
    world.Reset();
    engine::Log::SetSink(&engine::Log::StderrSink);
    // The game asked to enter the update it staged: the host starts itself again with the same
    // command line; the data folder's lock goes with this image (its descriptor closes on exec).
    if (!gStopSignal.load() && hotshell::Updates::RestartRequested()) {
        if (folders.Temporary()) {
            std::cerr << "hotshell: no restart with a data folder that goes at exit (give --data)\n";
        } else {
            frames.Note("restarting to enter the staged code");
            std::cout.flush();
            std::cerr.flush();
            ::execv("/proc/self/exe", argv);
            std::cerr << "hotshell: cannot restart: " << std::strerror(errno) << "\n";
        }
    }
    frames.Note("exit status " + std::to_string(exitCode));
    return exitCode;
}
