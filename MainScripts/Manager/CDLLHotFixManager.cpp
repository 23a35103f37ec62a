#include "MainScripts/Manager/CDLLHotFixManager.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/World.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Screen.h"
#include "Engine/Core/Time.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ExtraModules.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/RetryDelay.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"
#include "MainScripts/UI/UIFixSceneView.h"

#include "MainScripts/Manager/CStartupWarmup.h"

using engine::Log;

std::vector<std::string> CDLLHotFixManager::AOTMetaAssemblyNames = hotshell::BuiltInMetadataModules();

CLaunchGuard* CDLLHotFixManager::Guard() noexcept { return sGuard.get(); }

void CDLLHotFixManager::Start() {
    Instance = std::static_pointer_cast<CDLLHotFixManager>(shared_from_this());
    CStartupWarmup::Run();
    engine::Screen::SetSleepTimeout(engine::SleepTimeout::NeverSleep);
    engine::Application::SetTargetFrameRate(60);
    mBootRoutine = StartCoroutine(HotFixProcess());
}

void CDLLHotFixManager::ContinueProcess() {
    if (!CanStartPass()) return;
    mRestart.Stop();  // a click during the back-off retries at once, and only once
    StartPass();
}

bool CDLLHotFixManager::CanStartPass() const {
    // Once the game owns the process nothing runs the boot again.
    if (sOutcome.state == BootOutcome::State::Entered) {
        Log::Info("The game was entered; retry ignored");
        return false;
    }
    if (mBootRoutine.IsRunning()) {
        Log::Info("Boot routine still running; retry ignored");
        return false;
    }
    return true;
}

void CDLLHotFixManager::StartPass() {
    sOutcome.state = BootOutcome::State::Running;
    sOutcome.restartDue = false;
    mBootRoutine = StartCoroutine(HotFixProcess());
}

BootOutcome CDLLHotFixManager::Outcome() { return sOutcome; }

bool CDLLHotFixManager::IsBootRunning() { return Instance && Instance->mBootRoutine.IsRunning(); }

bool CDLLHotFixManager::RestartPending() { return Instance && Instance->mRestart.IsRunning(); }

engine::Delegate<void()> CDLLHotFixManager::RetryAction() {
    return engine::Delegate<void()>::Bind<&CDLLHotFixManager::ContinueProcess>(Instance);
}

void CDLLHotFixManager::ReportFailure(BootFailure failure) {
    if (!failure.line.empty()) Log::Error(failure.line);
    if (!failure.panel && !failure.restartByItself) {
        EndBoot(std::move(failure));
        return;
    }
    // One back-off for every retry: the pause grows with each failure in a row, so a server that
    // keeps failing is not hammered; the panel's button retries at once.
    const double wait = hotshell::RetryDelaySeconds(sFailuresInRow, failure.retryAfterSeconds, hotshell::RetryRandom(),
                                                     {BackoffFirstSeconds, BackoffMaxSeconds});  // Update/RetryDelay.h
    ++sFailuresInRow;
    sOutcome.state = BootOutcome::State::WaitingForRetry;
    sOutcome.reason = failure.line;
    sOutcome.cause = std::move(failure.cause);
    sOutcome.panel = failure.panel;
    sOutcome.retryAt = engine::World::Get().RealtimeSinceStartup() + wait;
    sOutcome.restartDue = failure.restartByItself;
    mRestart.Stop();
    if (failure.restartByItself) mRestart = StartCoroutine(RestartAfter(wait));
    if (failure.panel) {
        if (const auto& view = UIFixSceneView::Instance; engine::Present(view))
            view->ShowErrorPanel(*failure.panel, RetryAction());
        else
            Log::Error("No boot screen to show: " + *failure.panel);
    }
}

void CDLLHotFixManager::EndBoot(BootFailure failure) {
    mRestart.Stop();
    sOutcome.state = BootOutcome::State::Ended;
    sOutcome.reason = std::move(failure.line);
    sOutcome.cause = std::move(failure.cause);
    sOutcome.panel.reset();
    sOutcome.restartDue = false;
}

void CDLLHotFixManager::HidePanel() {
    const auto& view = UIFixSceneView::Instance;
    if (engine::Present(view) && engine::Present(view->networkErrorTips)) view->networkErrorTips->SetActive(false);
}

engine::Routine CDLLHotFixManager::RestartAfter(double seconds) {
    co_await engine::WaitSeconds(seconds);
    // Not through ContinueProcess: that stops this very routine.
    if (CanStartPass()) StartPass();
}

hotshell::DataFolderLayout CDLLHotFixManager::DataFolder() {
    return hotshell::DataFolderLayout(engine::Application::persistentDataPath());
}
std::string CDLLHotFixManager::DLLVersionPath() const { return DataFolder().VersionFile(); }
std::string CDLLHotFixManager::DLLSavePath() const { return DataFolder().KeptModule(); }
std::string CDLLHotFixManager::DLLPathInAPP() const {
    return engine::Application::streamingAssetsPath() + "/" + hotshell::ModuleFile(hotshell::kMainModule);
}

bool CDLLHotFixManager::SaveLocalDLLVersion(const std::string& version) {
    // Atomic replace: a crash mid-write leaves the old version, never a torn file.
    std::string error;
    if (engine::files::ReplaceAtomically(DLLVersionPath(), std::string_view(version), &error)) return true;
    ReportFailure({.line = "Cannot write " + DLLVersionPath() + ": " + error,
                   .panel = std::nullopt, .cause = "the data folder cannot be written"});
    return false;
}

namespace {
// A link where the module, its folder or the code-version file go is refused: it goes, and the
// pass carries on as if the file were missing, so it is rebuilt or fetched again. A module that
// goes takes the version file with it, as a discarded module does, so that the next step starts
// from the packaged code and downloads a fresh copy.
bool IsPlantedLink(const std::string& path) {
    if (!engine::files::IsLink(path)) return false;
    Log::Error("Refused a link in the data folder: " + path + " (removed)");
    engine::files::DeleteFile(path);
    return true;
}
void RemovePlantedLinks(const std::string& moduleFolder, const std::string& module, const std::string& versionFile) {
    const bool moduleGone = IsPlantedLink(moduleFolder) | IsPlantedLink(module);
    if (!IsPlantedLink(versionFile) && moduleGone) engine::files::DeleteFile(versionFile);
}

}  // namespace

bool CDLLHotFixManager::RecoverCutOffVersionWrite() {
    // A download becomes the module by one rename and only then is the code-version file
    // rewritten, so a process killed between the two leaves a new, verified module beside the old
    // version. The module is the commit point: when it verifies for another version than the
    // file names, that update did finish, and the file is brought up to it. Anything that does
    // not verify is left to the loader's own check.
    const auto tail = hotshell::ReadFileTrailer(DLLSavePath());
    if (!tail || tail->version == mLocalDLLVersion) return true;
    const auto& key = CAppInfo::Instance().CodeKeyValue();
    const auto bytes = engine::files::ReadAllBytes(DLLSavePath());
    if (!key || !bytes) return true;
    const auto trailer = hotshell::ReadTrailer(bytes->data(), bytes->size());
    if (!trailer || !hotshell::VerifySignature(bytes->data(), trailer->moduleSize, trailer->version,
                                               trailer->signature, *key))
        return true;
    Log::Info("Kept module is verified as code version " + trailer->version + " but " + DLLVersionPath() +
              " named " + mLocalDLLVersion + ": finishing the update that was cut off");
    if (!SaveLocalDLLVersion(trailer->version)) return false;
    mLocalDLLVersion = trailer->version;
    return true;
}

engine::Routine CDLLHotFixManager::HotFixProcess() {
    // Everything the pass will read for certain is asked for before the first wait, so that it
    // has arrived when the pass takes it up, and no step waits a frame for a read of its own.
    PrefetchPackagedModules();
    // The copy is only worth making when the pass is likely to get as far as loading: not again
    // and again while the server stays out of reach (each copy is the whole module).
    if (sFailuresInRow == 0 || CServerConfig_Summary::Instance().ProcessSuccess) StageMainModuleAhead();
    CAppInfo::Reads appInfoReads;  // a local: they go with the pass, however it ends
    if (!CAppInfo::Instance().ProcessSuccess) appInfoReads = CAppInfo::SendReads();
    // What the pass read ahead goes when the pass ends, however it ends: a failed pass must not
    // hold the modules while its error panel waits. (A manager being destroyed frees them itself.)
    struct ReleasePrefetch {
        std::weak_ptr<engine::Object> self;
        ~ReleasePrefetch() {
            if (auto manager = std::static_pointer_cast<CDLLHotFixManager>(self.lock())) {
                manager->mPrefetched.clear();
                manager->DropStaging();
            }
        }
    } releasePrefetch{weak_from_this()};
    sOutcome.state = BootOutcome::State::Running;
    // The boot screen view starts within this frame and sets its Instance.
    co_await engine::NextFrame{};

    CAppInfo& app = CAppInfo::Instance();
    if (!app.ProcessSuccess) {
        co_await app.InitAppInfo(std::move(appInfoReads));  // InitAppInfo holds them from here on
        if (!app.ProcessSuccess) {
            // The loader has logged why; there is no retry.
            EndBoot({.line = {}, .panel = std::nullopt, .cause = "the packaged app information (aarversion.json, appversion.json) gives no app "
                              "version and configuration address"});
            co_return;
        }
    }

    CServerConfig_Summary& config = CServerConfig_Summary::Instance();
    if (!config.ProcessSuccess) {
        co_await config.ReqServerConfig(this);
        if (!config.ProcessSuccess) {
            // Every failure of the request reports itself; this only keeps the outcome known.
            if (sOutcome.state == BootOutcome::State::Running)
                EndBoot({.line = {}, .panel = std::nullopt, .cause = "the server configuration could not be used"});
            co_return;
        }
    }

    if (const auto& extra = config.DllList(); extra && !sExtrasListed) {
        // The plan verify reports too: every listing gets a line, the main module and a module
        // loaded already are skipped, each module is listed once; a retry adds none again.
        sExtrasListed = true;
        const hotshell::ExtraModulePlan plan = hotshell::PlanExtraModules(AOTMetaAssemblyNames, *extra);
        for (const auto& listing : plan.listings) {
            using Action = hotshell::ExtraModuleListing::Action;
            if (listing.action == Action::Load) {
                Log::Info("加载额外code:" + listing.name);
            } else if (listing.action == Action::Refused) {
                // It would pick the file "table/<name>.bytes".
                Log::Error("Refused module name from the server: " +
                           engine::json::Value(listing.name).dump(-1, ' ', false, engine::json::Value::error_handler_t::replace));
            } else {
                Log::Warning("Extra module " + listing.name + " skipped: " + hotshell::SkipReason(listing));
            }
        }
        AOTMetaAssemblyNames.insert(AOTMetaAssemblyNames.end(), plan.extras.begin(), plan.extras.end());
    }

    if (!config.ServerDllVersion || config.ServerDllVersion->empty()) {
        ReportFailure({.line = "获取配置失败！！",
                       .panel = "更新资源失败！！！",
                       .cause = "the configuration's entry for app version " + app.AppVersion().value_or("") +
                                " gives no \"dllVersion\" text"});
        co_return;
    }
    // The version goes into the kept module's trailer and the code-version file: one the load
    // check would refuse is refused before anything is downloaded.
    if (const std::string why = hotshell::CodeVersionProblem(*config.ServerDllVersion); !why.empty()) {
        ReportFailure({.line = "获取配置失败！！",
                       .panel = "更新资源失败！！！",
                       .cause = "the configuration's \"dllVersion\" cannot be used: " + why});
        co_return;
    }

    if (!sGuard) {
        sGuard = std::make_unique<CLaunchGuard>(CLaunchGuard::Settings{
            engine::Application::persistentDataPath(), app.AppVersion().value_or(""),
            app.CodeKeyValue(), app.ConfirmSeconds(), app.MaxFailedLaunches()});
        CLaunchGuard::SetActive(sGuard.get());
        sGuard->Begin();
    }

    const std::string versionPath = DLLVersionPath();
    RemovePlantedLinks(DataFolder().ModuleFolder(), DLLSavePath(), versionPath);
    if (engine::files::FileExists(versionPath)) {
        std::string error;
        auto text = engine::files::ReadAllText(versionPath, &error);
        if (!text) {
            ReportFailure({.line = "Cannot read " + versionPath + ": " + error,
                           .panel = std::nullopt, .cause = "the code-version file cannot be read"});
            co_return;
        }
        mLocalDLLVersion = std::move(*text);
    } else {
        mLocalDLLVersion = app.AppVersion().value_or("");
        if (!SaveLocalDLLVersion(mLocalDLLVersion)) co_return;
    }
    if (!RecoverCutOffVersionWrite()) co_return;

    co_await UpdateAndEnterGame();
}
