// The last steps of the pass: download an out-of-date main module, fetch every module, load the
// main one, give the runtime its metadata and enter the game, falling back to older code when the
// module cannot be entered.
#include <cstdio>

#include "Engine/Code/CodeRuntime.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/World.h"
#include "Engine/IO/Files.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Manager/BootPassInternal.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/Tools/EntryPoint.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "MainScripts/Update/BuiltModule.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Update/ModuleFiles.h"

using engine::Log;
using engine::Unexpected;
using hotshell::kMainModule;

namespace {
std::string SecondsSinceStartup() {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", engine::World::Get().RealtimeSinceStartup());
    return text;
}
}  // namespace

engine::RoutineOf<BootPass::Step> BootPass::UpdateIfOutOfDate() {
    // An expired configuration (or key list) is not taken for an update: the code held is the
    // target, still through the guard's rules.
    const std::string& frozen = mContext.config->FrozenReason();
    if (!frozen.empty()) mContext.memo->outcome.heldBecause = frozen;
    const std::string server = frozen.empty() ? mContext.config->ServerDllVersion.value_or("") : mLocalVersion;
    // Exact, case-sensitive: a trailing line end in the file counts as a different version. The
    // guard turns a version that failed to start into "enter what runs instead".
    // The guard is made by the step before this one; its plan follows hotshell::ChooseCode, the
    // rule the packer's verify uses too.
    const CLaunchGuard::Plan plan = Guard()->PlanUpdate(server, mLocalVersion);
    switch (plan) {
        case CLaunchGuard::Plan::EnterLocal:
            break;
        case CLaunchGuard::Plan::EnterPackaged:
            // The guard has rewritten the code-version file with the app version.
            mLocalVersion = mContext.app->AppVersion().value_or("");
            break;
        case CLaunchGuard::Plan::EnterHeld:
            // A version that ran well, still on the device: the guard has made it the kept module.
            mLocalVersion = server;
            break;
        case CLaunchGuard::Plan::Download:
            if (auto downloaded = co_await Download(); !downloaded) co_return downloaded;
            mLocalVersion = server;
            co_return SaveLocalVersion(mLocalVersion);
    }
    co_return Step{};
}

engine::RoutineOf<BootPass::Step> BootPass::Download() {
    DropStaging();  // of the code being replaced: it must not sit in memory through the download
    if (mContext.memo->downloaded) co_return Step{};
    if (!engine::Present(UIDownloadDllHandle::Instance())) UIDownloadDllHandle::CreateHandle();
    FailureSlot failure;
    co_await UIDownloadDllHandle::Instance()->StartDownLoadMission(
        mContext.config->GetDllURL(kMainModule), mContext.folder.KeptModule(), failure);
    mContext.memo->downloaded = UIDownloadDllHandle::Instance() && UIDownloadDllHandle::Instance()->ProcessSuccess();
    if (mContext.memo->downloaded) co_return Step{};
    co_return Unexpected(failure.Take({.line = {}, .panel = std::nullopt, .cause = "the download did not finish"}));
}

engine::RoutineOf<PassResult> BootPass::LoadAndEnter() {
    // Each round that cannot enter gives a version up, and the packaged code is the last resort,
    // so the rounds are few.
    for (;;) {
        Log::Info("====开始加载===" + SecondsSinceStartup());
        if (auto loaded = co_await LoadCode(); !loaded) co_return loaded;
        const auto entered = EnterGame();
        if (entered) co_return PassResult{};
        auto next = FallBackAfterLoadFailure(entered.error());
        if (!next) co_return Unexpected(std::move(next).error());
        mLocalVersion = std::move(*next);
    }
}

engine::Expected<std::string, BootFailure> BootPass::FallBackAfterLoadFailure(const std::string& why) {
    std::optional<std::string> next;
    if (Guard() && mLocalVersion != mContext.app->AppVersion().value_or(""))
        next = Guard()->LoadFailed(mLocalVersion, why);
    if (!next || *next == mLocalVersion)
        return Failed({.line = {}, .panel = std::nullopt,
                       .cause = "code version " + mLocalVersion + " cannot be entered: " + why});
    mContext.memo->downloaded = false;
    if (auto download = UIDownloadDllHandle::Instance()) download->ForgetSuccess();
    return std::move(*next);
}

std::string BootPass::PackagedMainModule() const {
    return engine::Application::streamingAssetsPath() + "/" + hotshell::ModuleFile(kMainModule);
}

hotshell::ModuleSource BootPass::SourceOf(const std::string& asset) const {
    if (asset == kMainModule && mLocalVersion != mContext.app->AppVersion().value_or(""))
        return hotshell::ModuleSource::KeptFile(mContext.folder.Module(asset));
    return hotshell::ModuleSource::PackagedFile(engine::Application::streamingAssetsPath() + "/" +
                                                hotshell::ModuleFile(asset));
}

engine::RoutineOf<BootPass::Step> BootPass::LoadCode() {
    // A copy: the list must not change under the walk, and a retry may append to it. The main
    // module is not in it (the boot's plan of the extra modules keeps it out): it is staged below.
    const std::vector<std::string> names = mMetadataModules;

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
    if (auto staged = StageMainModule(SourceOf(kMainModule)); !staged) co_return staged;
    auto& fetched = mContext.memo->fetched;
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
            mMainImage.reset();
            co_return Failed({.line = "代码文件过短：" + name, .panel = std::nullopt,
                              .cause = "module " + name + " is shorter than two bytes"});
        }
        fetched[name] = std::move(bytes);
    }
    co_return Step{};
}

std::uint64_t BootPass::KeptModuleBytesLimit() const {
    return mContext.app->ModuleBytesLimit() + hotshell::kMaxTrailerBytes;
}

void BootPass::DropStaging() { mStaging.reset(); }

void BootPass::ReleaseReadAhead() {
    mPrefetched.clear();
    DropStaging();
}

void BootPass::StageMainModuleAhead() {
    DropStaging();
    // The kept download when the code-version file names the version it is signed for, else the
    // packaged module. Only a guess, read before the pass has checked the data folder: the copy
    // is taken only when it is of the very file LoadCode stages, which it checks then.
    const auto named = engine::files::ReadSmallText(mContext.folder.VersionFile(), 4096);
    const std::string kept = mContext.folder.KeptModule();
    const auto tail = named ? hotshell::ReadFileTrailer(kept) : std::nullopt;
    if (!tail || tail->version != *named) {
        mStaging = std::make_unique<engine::code::ModulePrefetch>(PackagedMainModule());
        return;
    }
    // The signature check hashes the signed part, which the trailer just read names: it is hashed
    // as it is copied. Only the digest is taken there; the check itself, for the version the pass
    // means to load, is LoadCode's, against the trailer the copy holds.
    mStaging = std::make_unique<engine::code::ModulePrefetch>(kept, tail->moduleSize, KeptModuleBytesLimit());
}

void BootPass::Prefetch(std::span<const std::string> names) {
    for (const auto& name : names) {
        const hotshell::ModuleSource source = SourceOf(name);
        if (source.IsKept() || mPrefetched.count(source.path)) continue;  // only packaged files
        auto request = engine::WebRequest::Get(source.path);
        request->Send();
        mPrefetched.emplace(source.path, std::move(request));
    }
}

BootPass::Step BootPass::StageMainModule(const hotshell::ModuleSource& source) {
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
        return Unexpected(DiscardPersistentModule("the kept module failed its check: " + why));
    }
    std::optional<engine::code::ModuleImage> image;
    // Built from a patch in this run: already in its memory file, its digest known; still the
    // kept file's own bytes (the same file, or it is not taken), checked below as any.
    if (auto built = hotshell::TakeBuiltModule(path); built && kept) {
        Log::Info("Loading the kept module from the memory file its patch was built into");
        image = std::move(built->image);
        image->NoteDigest(static_cast<std::size_t>(built->moduleSize), built->digest);
    }
    if (!image && mStaging && mStaging->path() == path) image = mStaging->Take();
    DropStaging();  // a copy of another file goes before this one is made
    std::string error;
    if (!image && kept) {
        // Not copied ahead (this process has just downloaded it, or the copy was refused): hashed
        // as it is copied all the same, and never copied over the limit.
        const auto tail = hotshell::ReadFileTrailer(path);
        image = engine::code::ModuleImage::FromFile(path, &error, {}, KeptModuleBytesLimit(),
                                                    tail ? std::optional<std::uint64_t>(tail->moduleSize) : std::nullopt);
    } else if (!image) {
        image = engine::code::ModuleImage::FromFile(path, &error);
    }
    if (!image) {
        Log::Info(error);  // as any module that cannot be fetched: nothing is kept, the fetch goes on
        return {};
    }
    if (kept) {
        if (auto checked = CheckKeptImage(*image); !checked) return checked;
    }
    if (!hotshell::ApplyDisguise(*image, -1))
        return Failed({.line = std::string("代码文件过短：") + kMainModule, .panel = std::nullopt,
                       .cause = std::string("module ") + kMainModule + " is shorter than two bytes"});
    mMainImage = std::move(image);
    return {};
}

BootPass::Step BootPass::CheckKeptImage(engine::code::ModuleImage& image) {
    const auto bytes = image.Bytes();
    if (bytes.empty() && image.size() > 0)  // out of address space: no verdict on the file
        return Failed({.line = "本地代码校验失败：cannot map the module to check it",
                       .panel = std::nullopt,
                       .cause = "the kept module could not be mapped to check its signature"});
    const auto size = CheckPersistentModule(bytes, image);
    if (!size) return Unexpected(DiscardPersistentModule("the kept module failed its check: " + size.error()));
    if (!image.Truncate(*size))
        return Unexpected(DiscardPersistentModule("the kept module failed its check: its trailer cannot be cut"));
    return {};
}

engine::Expected<std::size_t, std::string> BootPass::CheckPersistentModule(std::span<const std::uint8_t> bytes,
                                                                           const engine::code::ModuleImage& image) const {
    const auto trailer = hotshell::ReadTrailer(bytes.data(), bytes.size());
    const auto key = mContext.app->CodeKeys();  // the release code keys, or the app's one key
    // The digest taken while copying serves only when it is of exactly the part this trailer
    // signs and nothing has written to those bytes since; else the part is hashed now.
    const auto digestOfSigned = [&] {
        const auto copied = image.DigestOf(trailer->moduleSize);
        return copied ? *copied : engine::Sha256::Of(bytes.data(), trailer->moduleSize);
    };
    std::string why;
    if (!trailer) why = "no signature";
    else if (!key) why = "the app carries no valid code key";
    else if (trailer->version != mLocalVersion) why = "signed for version " + trailer->version;
    else if (!hotshell::VerifyTrailer(*key, digestOfSigned(), *trailer)) why = "signature does not match";
    if (!why.empty()) {
        Log::Error("本地代码校验失败：" + why);
        return Unexpected(std::move(why));
    }
    return trailer->moduleSize;
}

BootFailure BootPass::DiscardPersistentModule(const std::string& why) {
    if (CLaunchGuard::OnLaunchEvent) CLaunchGuard::OnLaunchEvent({"failed", mLocalVersion, {}, "verify_failure"});
    // Module and version file go together, so the next pass starts from the packaged code and
    // downloads a fresh copy. The version file goes first: cut off between the two, the next
    // start writes the app version and uses the packaged module, where the other order would
    // leave a version file naming a module that is gone.
    engine::files::DeleteFile(mContext.folder.VersionFile());
    engine::files::DeleteFile(mContext.folder.KeptModule());
    mContext.memo->downloaded = false;
    if (auto download = UIDownloadDllHandle::Instance()) download->ForgetSuccess();
    // The next pass fetches it again, after the back-off: a module that keeps failing its
    // check must not turn into a download loop.
    return {.line = {}, .panel = std::nullopt, .cause = why + "; it is fetched again", .restartByItself = true};
}

void BootPass::LoadMetadataForAOTAssemblies() const {
    const auto& fetched = mContext.memo->fetched;
    for (const auto& name : mMetadataModules) {
        // A module that could not be fetched is skipped, with the same line as GetAssetData's.
        const auto it = fetched.find(name);
        if (it == fetched.end()) {
            Log::Error("没有对应数据：" + name);
            continue;
        }
        engine::code::LoadSupplementaryMetadata(it->second, engine::code::MetadataMode::Superset);
    }
}

engine::Expected<void, std::string> BootPass::EnterGame() {
    // Once the entry sequence has run, the fetched bytes have served: the runtime holds what the
    // loaded code needs, and a later fetch reads them again.
    // (Bodies this large have mappings of their own, so the memory goes back to the system here.)
    struct ReleaseFetched {
        BootMemo* memo;
        ~ReleaseFetched() { memo->fetched.clear(); }
    } releaseFetched{mContext.memo};
    if (!mMainImage) {
        Log::Error(std::string("没有对应数据：") + kMainModule);
        return Unexpected(std::string("no bytes of the main module"));
    }
    auto image = std::move(*mMainImage);
    mMainImage.reset();
    if (Guard()) Guard()->BeforeLaunch(mLocalVersion);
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
    MarkEntered();
    try {
        method->Invoke();
    } catch (const std::exception& e) {
        Log::Error(std::string("入口方法出错：") + e.what());
    }
    return {};
}

void BootPass::MarkEntered() {
    // Set before the entry point runs: game code that asks finds the game entered, and a retry
    // it asks for is ignored.
    BootMemo& memo = *mContext.memo;
    memo.entered = true;
    memo.outcome.state = BootOutcome::State::Entered;
    memo.outcome.restartDue = false;
    memo.outcome.panel.reset();
    if (Guard()) memo.outcome.recoveredFrom = Guard()->RecoveredFrom();
    memo.failuresInRow = 0;
    // Whatever failed before has been recovered from.
    const auto& view = UIFixSceneView::Instance;
    if (engine::Present(view) && engine::Present(view->networkErrorTips)) view->networkErrorTips->SetActive(false);
    if (Guard()) Guard()->WatchFrames();
}
