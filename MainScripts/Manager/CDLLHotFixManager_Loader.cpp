// The code module loader and the last steps of the boot routine: download an out-of-date main
// module, fetch every module, load the main one, give the runtime its metadata and enter the game.
#include <cstdio>

#include "Engine/Code/CodeRuntime.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "Engine/IO/Files.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Tools/EntryPoint.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"

using engine::Log;

namespace {
std::string SecondsSinceStartup() {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", engine::World::Get().RealtimeSinceStartup());
    return text;
}

using hotshell::kMainModule;

}  // namespace

engine::Routine CDLLHotFixManager::UpdateAndEnterGame() {
    CServerConfig_Summary& config = CServerConfig_Summary::Instance();
    const std::string server = config.ServerDllVersion.value_or("");
    // Exact, case-sensitive: a trailing line end in the file counts as a different version. The
    // guard turns a version that failed to start into "enter what runs instead".
    const CLaunchGuard::Plan plan = Guard() ? Guard()->PlanUpdate(server, mLocalDLLVersion)
                                           : (server == mLocalDLLVersion ? CLaunchGuard::Plan::EnterLocal
                                                                         : CLaunchGuard::Plan::Download);
    if (plan == CLaunchGuard::Plan::EnterPackaged) {
        // The guard has rewritten the code-version file with the app version.
        mLocalDLLVersion = CAppInfo::Instance().AppVersion().value_or("");
    } else if (plan == CLaunchGuard::Plan::EnterHeld) {
        // A version that ran well, still on the device: the guard has made it the kept module.
        mLocalDLLVersion = server;
    } else if (plan == CLaunchGuard::Plan::Download) {
        DropStaging();  // of the code being replaced: it must not sit in memory through the download
        if (!engine::Present(UIDownloadDllHandle::Instance())) UIDownloadDllHandle::CreateHandle();
        auto download = UIDownloadDllHandle::Instance();
        if (!download->ProcessSuccess())
            co_await download->StartDownLoadMission(config.GetDllURL(kMainModule), DLLSavePath(), *this);
        if (!download->ProcessSuccess()) co_return;  // reported through ReportFailure
        mLocalDLLVersion = server;
        if (!SaveLocalDLLVersion(mLocalDLLVersion)) co_return;
    }

    // Each round that cannot enter gives a version up, and the packaged code is the last resort,
    // so the rounds are few.
    for (;;) {
        Log::Info("====开始加载===" + SecondsSinceStartup());
        if (!co_await LoadCode()) co_return;  // reported
        const auto entered = EnterGame();
        if (entered) co_return;
        const auto next = FallBackAfterLoadFailure(entered.error());
        if (!next) co_return;  // reported
        mLocalDLLVersion = *next;
    }
}

std::optional<std::string> CDLLHotFixManager::FallBackAfterLoadFailure(const std::string& why) {
    std::optional<std::string> next;
    if (Guard() && mLocalDLLVersion != CAppInfo::Instance().AppVersion().value_or(""))
        next = Guard()->LoadFailed(mLocalDLLVersion, why);
    if (!next || *next == mLocalDLLVersion) {
        ReportFailure({.line = {}, .panel = std::nullopt, .cause = "code version " + mLocalDLLVersion + " cannot be entered: " + why});
        return std::nullopt;
    }
    if (auto download = UIDownloadDllHandle::Instance()) download->ForgetSuccess();
    return next;
}

hotshell::ModuleSource CDLLHotFixManager::SourceOf(const std::string& asset) const {
    if (asset == kMainModule && mLocalDLLVersion != CAppInfo::Instance().AppVersion().value_or(""))
        return hotshell::ModuleSource::KeptFile(DataFolder().Module(asset));
    return hotshell::ModuleSource::PackagedFile(engine::Application::streamingAssetsPath() + "/" +
                                                hotshell::ModuleFile(asset));
}

engine::RoutineOf<bool> CDLLHotFixManager::LoadCode() {
    // A copy: the list must not change under the walk, and a retry may append to it. The main
    // module is not in it (the boot's plan of the extra modules keeps it out): it is staged below.
    const std::vector<std::string> names = AOTMetaAssemblyNames;

    // All requests go out at once, so the reads overlap and cost no frame each; they are taken
    // in order, so the log reads as if they ran one after another. A read made ahead serves one
    // listing; a name that stands twice is read again.
    std::vector<std::shared_ptr<engine::WebRequest>> requests;
    requests.reserve(names.size());
    for (const auto& name : names) {
        const std::string location = SourceOf(name).path;
        if (auto ahead = mPrefetched.extract(location); ahead && ahead.mapped()) {
            requests.push_back(std::move(ahead.mapped()));
        } else {
            requests.push_back(engine::WebRequest::Get(location));
            requests.back()->Send();
        }
    }
    mPrefetched.clear();
    mMainImage.reset();
    if (!StageMainModule(SourceOf(kMainModule))) co_return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        auto& request = requests[i];
        co_await *request;
        if (request->result() != engine::WebRequestResult::Success) {
            Log::Info(request->error());
            continue;
        }
        std::vector<std::uint8_t> bytes = request->TakeData();
        request.reset();
        if (hotshell::IsDisguisedModule(name) && !hotshell::ApplyDisguise(bytes, -1)) {
            ReportFailure({.line = "代码文件过短：" + name, .panel = std::nullopt, .cause = "module " + name + " is shorter than two bytes"});
            mMainImage.reset();
            co_return false;
        }
        s_assetDatas[name] = std::move(bytes);
    }
    co_return true;
}

std::uint64_t CDLLHotFixManager::KeptModuleBytesLimit() {
    return CAppInfo::Instance().ModuleBytesLimit() + hotshell::kMaxTrailerBytes;
}

void CDLLHotFixManager::DropStaging() {
    mStaging.reset();
    mStagedDigest.reset();
}

void CDLLHotFixManager::StageMainModuleAhead() {
    DropStaging();
    // The kept download when the code-version file names the version it is signed for, else the
    // packaged module. Only a guess, read before the pass has checked the data folder: the copy
    // is taken only when it is of the very file LoadCode stages, which it checks then.
    const auto named = engine::files::ReadSmallText(DLLVersionPath(), 4096);
    const auto tail = named ? hotshell::ReadFileTrailer(DLLSavePath()) : std::nullopt;
    if (!tail || tail->version != *named) {
        mStaging = std::make_unique<engine::code::ModulePrefetch>(DLLPathInAPP());
        return;
    }
    // The signature check hashes the whole module: that can be done ahead too. Only the digest
    // is taken there; the check itself, for the version the pass means to load, is LoadCode's.
    auto digest = std::make_shared<std::optional<StagedDigest>>();
    mStagedDigest = digest;
    mStaging = std::make_unique<engine::code::ModulePrefetch>(
        DLLSavePath(),
        [digest](const engine::code::ModuleImage& image) {
            const auto bytes = image.Bytes();
            if (const auto trailer = hotshell::ReadTrailer(bytes.data(), bytes.size()))
                *digest = StagedDigest{trailer->moduleSize, engine::Sha256::Of(bytes.data(), trailer->moduleSize)};
        },
        KeptModuleBytesLimit());
}

void CDLLHotFixManager::PrefetchPackagedModules() {
    mPrefetched.clear();
    for (const auto& name : AOTMetaAssemblyNames) {
        const hotshell::ModuleSource source = SourceOf(name);
        if (source.IsKept() || mPrefetched.count(source.path)) continue;  // only packaged files
        auto request = engine::WebRequest::Get(source.path);
        request->Send();
        mPrefetched.emplace(source.path, std::move(request));
    }
}

bool CDLLHotFixManager::StageMainModule(const hotshell::ModuleSource& source) {
    // Both of its sources are local files. Read into the memory file the runtime loads from, its
    // bytes are copied once, in the kernel, and never held a second time.
    const bool kept = source.IsKept();
    const std::string& path = source.path;
    // A kept module was downloaded under the size limit: one larger than that is not ours, and is
    // never copied into memory.
    if (const auto identity = engine::code::IdentityOf(path); kept && identity && identity->size > KeptModuleBytesLimit()) {
        DropStaging();
        const std::string why = "over " + std::to_string(KeptModuleBytesLimit()) + " bytes";
        Log::Error("本地代码校验失败：" + why);
        DiscardPersistentModule("the kept module failed its check: " + why);
        return false;
    }
    std::optional<engine::code::ModuleImage> image;
    std::optional<StagedDigest> digest;
    if (mStaging && mStaging->path() == path) image = mStaging->Take();
    if (image && mStagedDigest) digest = *mStagedDigest;
    DropStaging();  // a copy of another file goes before this one is made
    std::string error;
    if (!image) image = engine::code::ModuleImage::FromFile(path, &error);
    if (!image) {
        Log::Info(error);  // as any module that cannot be fetched: nothing is kept, the fetch goes on
        return true;
    }
    if (kept) {
        const auto bytes = image->Bytes();
        if (bytes.empty() && image->size() > 0) {  // out of address space: no verdict on the file
            EndBoot({.line = "本地代码校验失败：cannot map the module to check it",
                     .panel = std::nullopt,
                     .cause = "the kept module could not be mapped to check its signature"});
            return false;
        }
        std::string why;
        const auto size = CheckPersistentModule(bytes, why, digest ? &*digest : nullptr);
        if (!size || !image->Truncate(*size)) {
            DiscardPersistentModule("the kept module failed its check: " + (why.empty() ? "its trailer cannot be cut" : why));
            return false;
        }
    }
    if (!hotshell::ApplyDisguise(*image, -1)) {
        ReportFailure({.line = std::string("代码文件过短：") + kMainModule,
                       .panel = std::nullopt,
                       .cause = std::string("module ") + kMainModule + " is shorter than two bytes"});
        return false;
    }
    mMainImage = std::move(image);
    return true;
}

std::optional<std::size_t> CDLLHotFixManager::CheckPersistentModule(std::span<const std::uint8_t> bytes,
                                                                     std::string& why,
                                                                     const StagedDigest* ahead) const {
    const auto trailer = hotshell::ReadTrailer(bytes.data(), bytes.size());
    const auto& key = CAppInfo::Instance().CodeKeyValue();
    if (!trailer) why = "no signature";
    else if (!key) why = "the app carries no valid code key";
    else if (trailer->version != mLocalDLLVersion) why = "signed for version " + trailer->version;
    else if (!hotshell::VerifyDigestSignature(ahead && ahead->moduleSize == trailer->moduleSize
                                                  ? ahead->value
                                                  : engine::Sha256::Of(bytes.data(), trailer->moduleSize),
                                              trailer->version, trailer->signature, *key))
        why = "signature does not match";
    if (!why.empty()) {
        Log::Error("本地代码校验失败：" + why);
        return std::nullopt;
    }
    return trailer->moduleSize;
}

void CDLLHotFixManager::DiscardPersistentModule(const std::string& why) {
    if (CLaunchGuard::OnLaunchEvent) CLaunchGuard::OnLaunchEvent({"failed", mLocalDLLVersion, {}, "verify_failure"});  // release: launch report
    // Module and version file go together, so the next pass starts from the packaged code and
    // downloads a fresh copy. The version file goes first: cut off between the two, the next
    // start writes the app version and uses the packaged module, where the other order would
    // leave a version file naming a module that is gone.
    engine::files::DeleteFile(DLLVersionPath());
    engine::files::DeleteFile(DLLSavePath());
    if (auto download = UIDownloadDllHandle::Instance()) download->ForgetSuccess();
    // The next pass fetches it again, after the back-off: a module that keeps failing its
    // check must not turn into a download loop.
    ReportFailure({.line = {}, .panel = std::nullopt, .cause = why + "; it is fetched again", .restartByItself = true});
}

const std::vector<std::uint8_t>* CDLLHotFixManager::GetAssetData(const std::string& dllName) {
    if (auto it = s_assetDatas.find(dllName); it != s_assetDatas.end()) return &it->second;
    Log::Error("没有对应数据：" + dllName);
    return nullptr;
}

void CDLLHotFixManager::LoadMetadataForAOTAssemblies() {
    for (const auto& name : AOTMetaAssemblyNames) {
        // A module that could not be fetched is skipped; GetAssetData has said so.
        if (const auto* bytes = GetAssetData(name))
            engine::code::LoadSupplementaryMetadata(*bytes, engine::code::MetadataMode::Superset);
    }
}

engine::Expected<void, std::string> CDLLHotFixManager::EnterGame() {
    using engine::Unexpected;
    // Once the entry sequence has run, the fetched bytes have served: the runtime holds what the
    // loaded code needs, and a later fetch reads them again.
    // (Bodies this large have mappings of their own, so the memory goes back to the system here.)
    struct ReleaseFetched {
        ~ReleaseFetched() { s_assetDatas.clear(); }
    } releaseFetched;
    if (!mMainImage) {
        Log::Error(std::string("没有对应数据：") + kMainModule);
        return Unexpected(std::string("no bytes of the main module"));
    }
    auto image = std::move(*mMainImage);
    mMainImage.reset();
    if (Guard()) Guard()->BeforeLaunch(mLocalDLLVersion);
    std::string error;
    auto module = engine::code::LoadModule(std::move(image), kMainModule, &error);
    if (!module) {
        Log::Error("加载代码失败：" + error);
        return Unexpected("the module does not load: " + error);
    }
    LoadMetadataForAOTAssemblies();
    Log::Info("====启动游戏======" + SecondsSinceStartup());

    const engine::code::Type* type = module->GetType("CHotFixManager");
    if (!type) {
        Log::Error("入口类型不存在：CHotFixManager");
        return Unexpected("the module has no type CHotFixManager" + hotshell::ExportHint(*module));
    }
    const engine::code::Method* method = type->GetMethod("OpenNewChapter");
    if (!method) {
        Log::Error("入口方法不存在：CHotFixManager.OpenNewChapter");
        return Unexpected("CHotFixManager has no method OpenNewChapter" + hotshell::ExportHint(*module));
    }
    sEntryCalled = true;
    sOutcome.state = BootOutcome::State::Entered;
    sOutcome.restartDue = false;
    sOutcome.panel.reset();
    if (Guard()) sOutcome.recoveredFrom = Guard()->RecoveredFrom();
    mRestart.Stop();
    sFailuresInRow = 0;
    HidePanel();  // whatever failed before has been recovered from
    if (Guard()) Guard()->WatchFrames();
    try {
        method->Invoke();
    } catch (const std::exception& e) {
        Log::Error(std::string("入口方法出错：") + e.what());
    }
    return {};
}
