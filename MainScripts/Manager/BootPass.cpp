// The boot pass: app info, configuration, the extra modules, the server's version, the launch
// guard, the code-version file, the download when the code is out of date, then load and enter.
#include "MainScripts/Manager/BootPassInternal.h"

#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Manager/CRelease.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ExtraModules.h"
#include "MainScripts/Update/LaunchGuard.h"

using engine::Log;
using engine::Unexpected;

engine::Unexpected<BootFailure> Failed(BootFailure failure) {
    if (!failure.line.empty()) Log::Error(failure.line);
    return Unexpected(std::move(failure));
}

void FailureSlot::ReportFailure(BootFailure failure) {
    if (mFailure) return;  // the first failure stopped the step
    if (!failure.line.empty()) Log::Error(failure.line);
    mFailure = std::move(failure);
}

BootFailure FailureSlot::Take(BootFailure otherwise) {
    if (!mFailure) {
        if (!otherwise.line.empty()) Log::Error(otherwise.line);
        return otherwise;
    }
    BootFailure failure = std::move(*mFailure);
    mFailure.reset();
    return failure;
}

engine::RoutineOf<PassResult> BootPass::Run() {
    mContext = {.app = &CAppInfo::Instance(),
                .config = &CServerConfig_Summary::Instance(),
                .folder = hotshell::DataFolderLayout(engine::Application::persistentDataPath()),
                .memo = &sMemo};
    // What the pass read ahead goes when the pass ends, however it ends: a failed pass must not
    // hold the modules while its error panel waits.
    struct ReleaseOnEnd {
        BootPass* pass;
        ~ReleaseOnEnd() { pass->ReleaseReadAhead(); }
    } releaseOnEnd{this};
    ReadAhead();
    // The packaged files are local and small: taken at once, so that the configuration request
    // leaves within the pass's first frame.
    if (auto step = co_await TakeAppInfo(); !step) co_return step;
    if (auto step = co_await TakeConfiguration(); !step) co_return step;
    ListExtraModules();
    if (auto step = CheckServerVersion(); !step) co_return step;
    StartGuard();
    if (auto step = ReadCodeVersion(); !step) co_return step;
    if (auto step = co_await UpdateIfOutOfDate(); !step) co_return step;
    co_return co_await LoadAndEnter();
}

void BootPass::ReadAhead() {
    // Everything the pass will read for certain is asked for before the first wait, so that it
    // has arrived when the pass takes it up.
    mPrefetched.clear();
    Prefetch(mMetadataModules);
    // The copy is only worth making when the pass is likely to get as far as loading: not again
    // and again while the server stays out of reach (each copy is the whole module).
    if (mContext.memo->failuresInRow == 0 || mContext.memo->configTaken) StageMainModuleAhead();
}

engine::RoutineOf<BootPass::Step> BootPass::TakeAppInfo() {
    if (mContext.memo->appInfoRead) co_return Step{};
    if (!mContext.app->InitAppInfoNow()) co_await mContext.app->InitAppInfo(CAppInfo::SendReads());
    mContext.memo->appInfoRead = mContext.app->ProcessSuccess;
    if (mContext.memo->appInfoRead) co_return Step{};
    // The loader has logged why; there is no retry.
    co_return Failed({.line = {}, .panel = std::nullopt,
                                     .cause = "the packaged app information (aarversion.json, appversion.json) gives "
                                              "no app version and configuration address"});
}

engine::RoutineOf<BootPass::Step> BootPass::TakeConfiguration() {
    if (mContext.memo->configTaken) co_return Step{};
    FailureSlot failure;
    co_await mContext.config->ReqServerConfig(&failure);
    mContext.memo->configTaken = mContext.config->ProcessSuccess;
    if (mContext.memo->configTaken) co_return Step{};
    co_return Unexpected(failure.Take({.line = {}, .panel = std::nullopt, .cause = "the server configuration could not be used"}));
}

void BootPass::ListExtraModules() {
    const auto& extra = mContext.config->DllList();
    if (!extra || mContext.memo->extrasListed) return;
    // The plan verify reports too: every listing gets a line, the main module and a module
    // loaded already are skipped, each module is listed once; a retry adds none again.
    mContext.memo->extrasListed = true;
    const hotshell::ExtraModulePlan plan = hotshell::PlanExtraModules(mMetadataModules, *extra);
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
    mMetadataModules.insert(mMetadataModules.end(), plan.extras.begin(), plan.extras.end());
    // Their names come with the configuration: the reads start now and have arrived, as a rule,
    // when the modules are taken up.
    Prefetch(plan.extras);
}

BootPass::Step BootPass::CheckServerVersion() const {
    const auto& server = mContext.config->ServerDllVersion;
    if (!server || server->empty())
        return Failed({.line = "获取配置失败！！",
                                      .panel = "更新资源失败！！！",
                                      .cause = "the configuration's entry for app version " +
                                               mContext.app->AppVersion().value_or("") + " gives no \"dllVersion\" text"});
    // The version goes into the kept module's trailer and the code-version file: one the load
    // check would refuse is refused before anything is downloaded.
    if (const std::string why = hotshell::CodeVersionProblem(*server); !why.empty())
        return Failed({.line = "获取配置失败！！",
                                      .panel = "更新资源失败！！！",
                                      .cause = "the configuration's \"dllVersion\" cannot be used: " + why});
    return {};
}

void BootPass::StartGuard() {
    auto& guard = mContext.memo->guard;
    if (guard) return;
    const CAppInfo& app = *mContext.app;
    guard = std::make_shared<CLaunchGuard>(CLaunchGuard::Settings{mContext.folder.Root(), app.AppVersion().value_or(""),
                                                                  app.CodeKeys(), app.ConfirmSeconds(),
                                                                  app.MaxFailedLaunches()});
    CLaunchGuard::SetActive(guard.get());
    guard->Begin();
    // The version the configuration's rollout gives this device, as the guard's records stand.
    hotshell::ChooseCodeVersion(*mContext.config, *guard);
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
void RemovePlantedLinks(const hotshell::DataFolderLayout& folder) {
    const bool moduleGone = IsPlantedLink(folder.ModuleFolder()) | IsPlantedLink(folder.KeptModule());
    if (!IsPlantedLink(folder.VersionFile()) && moduleGone) engine::files::DeleteFile(folder.VersionFile());
}
}  // namespace

BootPass::Step BootPass::ReadCodeVersion() {
    const std::string versionPath = mContext.folder.VersionFile();
    RemovePlantedLinks(mContext.folder);
    if (engine::files::FileExists(versionPath)) {
        std::string error;
        auto text = engine::files::ReadAllText(versionPath, &error);
        if (!text)
            return Failed({.line = "Cannot read " + versionPath + ": " + error,
                                          .panel = std::nullopt, .cause = "the code-version file cannot be read"});
        mLocalVersion = std::move(*text);
    } else {
        mLocalVersion = mContext.app->AppVersion().value_or("");
        if (auto saved = SaveLocalVersion(mLocalVersion); !saved) return saved;
    }
    return RecoverCutOffVersionWrite();
}

BootPass::Step BootPass::SaveLocalVersion(const std::string& version) {
    // Atomic replace: a crash mid-write leaves the old version, never a torn file.
    std::string error;
    const std::string path = mContext.folder.VersionFile();
    if (engine::files::ReplaceAtomically(path, std::string_view(version), &error)) return {};
    return Failed({.line = "Cannot write " + path + ": " + error,
                                  .panel = std::nullopt, .cause = "the data folder cannot be written"});
}

BootPass::Step BootPass::RecoverCutOffVersionWrite() {
    // A download becomes the module by one rename and only then is the code-version file
    // rewritten, so a process killed between the two leaves a new, verified module beside the old
    // version. The module is the commit point: when it verifies for another version than the
    // file names, that update did finish, and the file is brought up to it. Anything that does
    // not verify is left to the loader's own check.
    const std::string kept = mContext.folder.KeptModule();
    const auto tail = hotshell::ReadFileTrailer(kept);
    if (!tail || tail->version == mLocalVersion) return {};
    const auto key = mContext.app->CodeKeys();  // the release code keys, or the app's one key
    const auto bytes = engine::files::ReadAllBytes(kept);
    if (!key || !bytes) return {};
    const auto trailer = hotshell::ReadTrailer(bytes->data(), bytes->size());
    if (!trailer || !hotshell::VerifyTrailer(*key, engine::Sha256::Of(bytes->data(), trailer->moduleSize), *trailer))
        return {};
    Log::Info("Kept module is verified as code version " + trailer->version + " but " + mContext.folder.VersionFile() +
              " named " + mLocalVersion + ": finishing the update that was cut off");
    if (auto saved = SaveLocalVersion(trailer->version); !saved) return saved;
    mLocalVersion = trailer->version;
    return {};
}
