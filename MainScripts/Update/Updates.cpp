#include "MainScripts/Update/Updates.h"

#include <algorithm>
#include <memory>
#include <random>
#include <utility>

#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "Engine/IO/Files.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/EventModule/CEventHandlerMgr.h"
#include "MainScripts/EventModule/Constant/EMHotUpdateID.h"
#include "MainScripts/Manager/CRelease.h"
#include "MainScripts/Manager/CServerConfig_SummaryInternal.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/DataFolderLayout.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Update/ModuleDownload.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/ModulePatch.h"

namespace hotshell {

struct Updates::Service {
    Updates::Phase phase = Updates::Phase::Idle;
    Updates::CheckResult last;
    std::string moduleUrl;                 // of the version last found
    std::optional<std::string> readyVersion;  // staged and verified in this run
    std::optional<std::uint64_t> bytesPerSecond;  // set by the game
    std::shared_ptr<ModuleDownload> download;
    engine::RoutineHandle downloadRoutine;
    engine::RoutineHandle progressRoutine;
    engine::RoutineHandle periodicRoutine;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    bool restart = false;
};

Updates::Service& Updates::The() {
    if (!sInstance) sInstance = std::make_shared<Service>();
    return *sInstance;
}

using engine::Log;
namespace files = engine::files;

namespace {

constexpr std::uint64_t kLeastShare = 256 << 10;     // bytes per second
constexpr std::uint64_t kUnmeasured = 1 << 20;       // when the link was never measured
constexpr double kProgressSeconds = 0.25;            // between two progress events

void Send(std::int32_t id, EventData data) {
    CEventHandlerMgr(CEventHandlerMgr::DispatchType::ClientEvent).ProcessEvent(id, &data);
}

Updates::CheckResult Failed(Updates::Service& s, Updates::CheckResult result, std::string why) {
    result.available = false;
    result.failure = std::move(why);
    Log::Warning("Update check failed: " + result.failure);
    s.phase = Updates::Phase::Failed;
    s.last = result;
    Send(EMHotUpdateID::UpdateFailed, {std::any(result.version), std::any(result.failure)});
    return result;
}

// A HEAD request within the configuration's limits, sent; none for a local location (the
// offline sample), which would be read whole.
std::shared_ptr<engine::WebRequest> SendHead(const std::string& url, bool remoteOnly) {
    if (engine::IsLocalLocation(url)) return nullptr;
    auto req = engine::WebRequest::Get(url);
    req->SetHeadOnly();
    req->SetTimeout(ConfigRequestLimits::TimeoutSeconds);
    if (remoteOnly) req->SetRemoteOnly();
    req->Send();
    return req;
}

// The length the server announced for it, once it has answered.
std::optional<std::uint64_t> Announced(const engine::WebRequest& req) {
    if (req.result() != engine::WebRequestResult::Success || req.announcedLength() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(req.announcedLength());
}

bool RemoteOnly() {
    // As at the boot: a local location only when the configuration itself was read from one.
    const auto& configUrl = CAppInfo::Instance().ServerConfigURL();
    return !configUrl || !engine::IsLocalLocation(*configUrl);
}

engine::Routine WatchProgress(Updates::Service& s) {
    double lastSent = -kProgressSeconds;
    std::uint64_t sentBytes = 0;
    while (s.phase == Updates::Phase::Downloading && s.download) {
        co_await engine::NextFrame{};
        if (!s.download) break;
        const auto& current = s.download->Current();
        if (!current) continue;
        s.bytes = current->downloadedBytes();
        const bool patch = current->url().ends_with(".patch");
        s.total = (patch ? s.last.patchBytes : s.last.moduleBytes).value_or(0);
        const double now = engine::World::Get().RealtimeSinceStartup();
        if (s.bytes != sentBytes && now - lastSent >= kProgressSeconds) {
            lastSent = now;
            sentBytes = s.bytes;
            Send(EMHotUpdateID::UpdateProgress, {std::any(s.bytes), std::any(s.total)});
        }
    }
}

engine::Routine RunDownload(Updates::Service& s, ModuleDownloadRequest request) {
    const std::string version = request.version;
    auto download = std::make_shared<ModuleDownload>(std::move(request), nullptr);
    s.download = download;
    s.progressRoutine = engine::StartDetachedRoutine(WatchProgress(s));
    const ModuleDownloadResult result = co_await download->Run();
    s.download.reset();
    s.progressRoutine.Stop();
    if (result.outcome == ModuleDownloadResult::Outcome::Kept) {
        s.readyVersion = version;
        s.last.ready = true;
        s.phase = Updates::Phase::Ready;
        Log::Info("Code version " + version + " is downloaded and verified: the next start enters it");
        Send(EMHotUpdateID::UpdateReady, {std::any(version)});
        co_return;
    }
    s.phase = Updates::Phase::Failed;
    Log::Warning("The update to code version " + version + " failed: " + result.failure);
    Send(EMHotUpdateID::UpdateFailed, {std::any(version), std::any(result.failure)});
}

engine::Routine RunPeriodicChecks(Updates::Service& s, double seconds) {
    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.9, 1.1);
    for (;;) {
        co_await engine::WaitSeconds(seconds * jitter(random));
        const Updates::Phase phase = s.phase;
        if (phase == Updates::Phase::Checking || phase == Updates::Phase::Downloading) continue;
        co_await Updates::Check();
    }
}

}  // namespace

engine::RoutineOf<Updates::CheckResult> Updates::Check() {
    Service& s = The();
    CheckResult result;
    if (s.phase == Phase::Checking || s.phase == Phase::Downloading) co_return s.last;  // one at a time
    CLaunchGuard* guard = CLaunchGuard::Active();
    const auto& configUrl = CAppInfo::Instance().ServerConfigURL();
    if (!guard || !guard->EnteredVersion() || !configUrl || configUrl->empty())
        co_return Failed(s, result, "no code has been entered yet (the boot looks for updates itself)");
    s.phase = Phase::Checking;

    // The boot's road: the same request, signature and sequence floor, and the same decoder, into
    // a configuration of its own so the entry the game reads stays as the boot took it.
    auto fetched = co_await FetchConfig(*configUrl);
    if (!fetched) {
        const ConfigFetchFailure& f = fetched.error();
        co_return Failed(s, result, f.failure.line + (f.detail.empty() ? "" : ": " + f.detail));
    }
    auto config = CServerConfig_Summary::TextDecoder::Detached();
    CServerConfig_Summary::TextDecoder::DecodeServerConfig(*config, fetched->text);
    if (!config->ProcessSuccess) co_return Failed(s, result, "the configuration cannot be used");
    if (fetched->taken) KeepConfigSequence(*fetched->taken);
    // As the next start would take it: an expired configuration gives no update, and the
    // release fields (rollout, halt, withdrawn versions) choose the version for this device.
    if (!fetched->frozen.empty()) {
        Log::Info("The configuration is not taken for an update: " + fetched->frozen);
        s.last = result;
        s.phase = Phase::UpToDate;
        co_return result;
    }
    result.version = CRelease::Instance().Preview(*config, *guard).version;
    if (const std::string why = CodeVersionProblem(result.version); !why.empty())
        co_return Failed(s, result, "the configuration's \"dllVersion\" cannot be used: " + why);

    if (s.readyVersion == result.version) {
        result.available = true;
        result.ready = true;
        s.last = result;
        s.phase = Phase::Ready;
        Send(EMHotUpdateID::UpdateReady, {std::any(result.version)});
        co_return result;
    }
    // The launch guard's rules: nothing given up, nothing already running or held.
    if (!guard->MayStage(result.version)) {
        s.last = result;
        s.phase = Phase::UpToDate;
        co_return result;
    }

    const bool remoteOnly = RemoteOnly();
    s.moduleUrl = config->GetDllURL(kMainModule);
    const std::string moduleFile = VersionedModuleFile(kMainModule, result.version);
    const auto patchPath = ModulePatchPath(kMainModule, *guard->EnteredVersion(), result.version);
    // Both heads at once: one wait.
    auto moduleHead = SendHead(s.moduleUrl, remoteOnly);
    std::shared_ptr<engine::WebRequest> patchHead;
    if (patchPath && s.moduleUrl.ends_with("/" + moduleFile))
        patchHead = SendHead(s.moduleUrl.substr(0, s.moduleUrl.size() - moduleFile.size()) + *patchPath, remoteOnly);
    if (moduleHead) {
        co_await *moduleHead;
        result.moduleBytes = Announced(*moduleHead);
    }
    if (patchHead) {
        co_await *patchHead;
        result.patchBytes = Announced(*patchHead);
        result.patch = result.patchBytes.has_value();
    }
    result.available = true;
    s.last = result;
    s.phase = Phase::Found;
    Log::Info("Code version " + result.version + " is available (" +
              (result.moduleBytes ? std::to_string(*result.moduleBytes) + " bytes" : std::string("size not announced")) +
              (result.patch ? ", a patch of " + std::to_string(*result.patchBytes) + " bytes applies" : "") + ")");
    Send(EMHotUpdateID::UpdateFound, {std::any(result.version), std::any(result.moduleBytes.value_or(0)),
                                      std::any(result.patch)});
    co_return result;
}

bool Updates::Download() {
    Service& s = The();
    CLaunchGuard* guard = CLaunchGuard::Active();
    if (s.phase != Phase::Found && s.phase != Phase::Failed) return false;
    if (!s.last.available || s.last.ready || s.moduleUrl.empty() || !guard || !guard->MayStage(s.last.version))
        return false;
    const CAppInfo& app = CAppInfo::Instance();
    const DataFolderLayout layout(engine::Application::persistentDataPath());
    // No whole-request limit: a capped download of a large module takes its time. The stall
    // limit still ends one that stops.
    ModuleDownloadLimits limits;
    limits.timeoutSeconds = 0;
    limits.moduleBytesLimit = app.ModuleBytesLimit();
    limits.patchSeconds = app.PatchSeconds();
    limits.bytesPerSecond = BytesPerSecond();
    ModuleDownloadRequest request{
        .url = s.moduleUrl,
        .savePath = layout.StagedModule(),
        .version = s.last.version,
        .key = app.CodeKeyValue(),
        .packagedModule = engine::Application::streamingAssetsPath() + "/" + ModuleFile(kMainModule),
        .appVersion = app.AppVersion(),
        .remoteOnly = RemoteOnly(),
        .guard = nullptr,  // the kept module, the code that runs, is not replaced
        .heldModule = layout.KeptModule(),
        .background = true,
        .limits = limits,
    };
    // A module staged for another version is not what a patch applies to.
    if (const auto staged = ReadFileTrailer(request.savePath); staged && staged->version != request.version)
        files::DeleteFile(request.savePath);
    s.phase = Phase::Downloading;
    s.bytes = 0;
    s.total = s.last.moduleBytes.value_or(0);
    Log::Info("Downloading code version " + request.version + " in the background (at most " +
              std::to_string(request.limits.bytesPerSecond) + " bytes per second)");
    s.downloadRoutine = engine::StartDetachedRoutine(RunDownload(s, std::move(request)));
    return true;
}

void Updates::Cancel() {
    Service& s = The();
    if (s.phase != Phase::Downloading) return;
    s.downloadRoutine.Stop();  // the download's request goes with it; its part stays to resume
    s.progressRoutine.Stop();
    s.download.reset();
    s.phase = Phase::Found;
    Log::Info("The update to code version " + s.last.version + " was cancelled");
}

Updates::Phase Updates::State() noexcept { return The().phase; }
const Updates::CheckResult& Updates::LastCheck() noexcept { return The().last; }
std::uint64_t Updates::DownloadedBytes() noexcept { return The().bytes; }
std::uint64_t Updates::TotalBytes() noexcept { return The().total; }

std::uint64_t Updates::BytesPerSecond() noexcept {
    const Service& s = The();
    if (s.bytesPerSecond) return *s.bytesPerSecond;
    if (const std::uint64_t app = CAppInfo::Instance().UpdateBytesPerSecond(); app > 0) return app;
    // A modest share of what the link gave this process (the boot's download, when it had one).
    const std::uint64_t fastest = engine::WebRequest::FastestBytesPerSecond();
    return fastest > 0 ? std::max(kLeastShare, fastest / 4) : kUnmeasured;
}

void Updates::SetBytesPerSecond(std::uint64_t bytesPerSecond) noexcept {
    The().bytesPerSecond = bytesPerSecond > 0 ? std::optional(bytesPerSecond) : std::nullopt;
}

void Updates::StartPeriodicChecks(double seconds) {
    Service& s = The();
    if (seconds <= 0.0) seconds = CAppInfo::Instance().UpdateCheckSeconds();
    if (seconds <= 0.0) return;  // off: the app asks for none
    seconds = std::max(seconds, CAppInfo::kLeastUpdateCheckSeconds);
    s.periodicRoutine.Stop();
    s.periodicRoutine = engine::StartDetachedRoutine(RunPeriodicChecks(s, seconds));
}

void Updates::StopPeriodicChecks() { The().periodicRoutine.Stop(); }
bool Updates::PeriodicChecks() noexcept { return The().periodicRoutine.IsRunning(); }

bool Updates::RequestRestart() {
    Service& s = The();
    if (s.phase != Phase::Ready) return false;
    s.restart = true;
    Log::Info("Restarting to enter code version " + s.last.version);
    engine::Application::Quit(0);
    return true;
}

bool Updates::RestartRequested() noexcept { return The().restart; }

void Updates::Reset() {
    if (!sInstance) return;
    // Its routines first: they hold the state by reference.
    sInstance->downloadRoutine.Stop();
    sInstance->progressRoutine.Stop();
    sInstance->periodicRoutine.Stop();
    sInstance.reset();
}

}  // namespace hotshell
