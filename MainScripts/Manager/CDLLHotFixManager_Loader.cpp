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
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Tools/CodeSignature.h"
#include "MainScripts/Tools/ModuleFiles.h"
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

engine::Routine CDLLHotFixManager::UpdateAndEnterGame(bool upToDate) {
    CServerConfig_Summary& config = CServerConfig_Summary::Instance();
    if (!upToDate) {
        if (!engine::Present(UIDownloadDllHandle::Instance())) UIDownloadDllHandle::CreateHandle();
        auto download = UIDownloadDllHandle::Instance();
        if (!download->ProcessSuccess())
            co_await download->StartDownLoadMission(config.GetDllURL(kMainModule), DLLSavePath(), RetryAction());
        if (!download->ProcessSuccess()) co_return;
        mLocalDLLVersion = config.ServerDllVersion.value_or("");
        if (!SaveLocalDLLVersion(mLocalDLLVersion)) co_return;
    }

    Log::Info("====开始加载===" + SecondsSinceStartup());
    co_await LoadCode();
    if (mLoadStopped) co_return;
    EnterGame();
}

std::string CDLLHotFixManager::GetDllWebRequestPath(const std::string& asset) const {
    if (asset == kMainModule && mLocalDLLVersion != CAppInfo::Instance().AppVersion().value_or(""))
        return "file://" + engine::Application::persistentDataPath() + "/" + hotshell::ModuleFile(asset);
    return engine::Application::streamingAssetsPath() + "/" + hotshell::ModuleFile(asset);
}

engine::Routine CDLLHotFixManager::LoadCode() {
    mLoadStopped = false;
    // A copy: the list must not change under the walk, and a retry may append to it.
    std::vector<std::string> names{kMainModule};
    names.insert(names.end(), AOTMetaAssemblyNames.begin(), AOTMetaAssemblyNames.end());

    // All requests go out at once, so the reads overlap and cost no frame each; they are taken
    // in order, so the log reads as if they ran one after another.
    std::vector<std::shared_ptr<engine::WebRequest>> requests;
    std::vector<std::string> locations;
    for (const auto& name : names) {
        locations.push_back(GetDllWebRequestPath(name));
        if (requests.empty()) {  // the main module is staged below, not fetched into memory
            requests.emplace_back();
            continue;
        }
        if (auto it = mPrefetched.find(locations.back()); it != mPrefetched.end()) {
            requests.push_back(std::move(it->second));
        } else {
            requests.push_back(engine::WebRequest::Get(locations.back()));
            requests.back()->Send();
        }
    }
    mPrefetched.clear();
    mMainImage.reset();
    if (!StageMainModule(locations[0])) co_return;
    for (std::size_t i = 1; i < names.size(); ++i) {
        const std::string& name = names[i];
        auto& request = requests[i];
        co_await *request;
        if (request->result() != engine::WebRequestResult::Success) {
            Log::Info(request->error());
            continue;
        }
        std::vector<std::uint8_t> bytes = request->TakeData();
        request.reset();

        // A downloaded copy runs only while its signature, for exactly the version we mean to
        // load, still checks out.
        if (name == kMainModule && locations[i].rfind("file://", 0) == 0) {
            const auto size = CheckPersistentModule(bytes);
            if (!size) {
                DiscardPersistentModule();
                mLoadStopped = true;
                mMainImage.reset();  // a stopped pass holds no module
                co_return;
            }
            bytes.resize(*size);
        }
        if (hotshell::IsDisguisedModule(name) && !hotshell::ApplyDisguise(bytes, -1)) {
            Log::Error("代码文件过短：" + name);
            mLoadStopped = true;
            mMainImage.reset();
            co_return;
        }
        s_assetDatas[name] = std::move(bytes);
    }
}

void CDLLHotFixManager::PrefetchPackagedModules() {
    mPrefetched.clear();
    for (const auto& name : AOTMetaAssemblyNames) {
        const std::string location = GetDllWebRequestPath(name);
        if (location.rfind("file://", 0) == 0 || mPrefetched.count(location)) continue;  // only packaged files
        auto request = engine::WebRequest::Get(location);
        request->Send();
        mPrefetched.emplace(location, std::move(request));
    }
}

bool CDLLHotFixManager::StageMainModule(const std::string& location) {
    // Both of its locations name a local file. Read into the memory file the runtime loads from,
    // its bytes are copied once, in the kernel, and never held a second time.
    const bool kept = location.rfind("file://", 0) == 0;
    std::string error;
    auto image = engine::code::ModuleImage::FromFile(kept ? location.substr(7) : location, &error);
    if (!image) {
        Log::Info(error);  // as any module that cannot be fetched: nothing is kept, the fetch goes on
        return true;
    }
    if (kept) {
        const auto bytes = image->Bytes();
        if (bytes.empty() && image->size() > 0) {  // out of address space: no verdict on the file
            Log::Error("本地代码校验失败：cannot map the module to check it");
            mLoadStopped = true;
            return false;
        }
        const auto size = CheckPersistentModule(bytes);
        if (!size || !image->Truncate(*size)) {
            DiscardPersistentModule();
            mLoadStopped = true;
            return false;
        }
    }
    if (!hotshell::ApplyDisguise(*image, -1)) {
        Log::Error(std::string("代码文件过短：") + kMainModule);
        mLoadStopped = true;
        return false;
    }
    mMainImage = std::move(image);
    return true;
}

std::optional<std::size_t> CDLLHotFixManager::CheckPersistentModule(std::span<const std::uint8_t> bytes) const {
    const auto trailer = hotshell::ReadTrailer(bytes.data(), bytes.size());
    const auto key = hotshell::ParsePublicKey(CAppInfo::Instance().CodeKey().value_or(""));
    std::string why;
    if (!trailer) why = "no signature";
    else if (!key) why = "the app carries no valid code key";
    else if (trailer->version != mLocalDLLVersion) why = "signed for version " + trailer->version;
    else if (!hotshell::VerifySignature(bytes.data(), trailer->moduleSize, trailer->version, trailer->signature, *key))
        why = "signature does not match";
    if (!why.empty()) {
        Log::Error("本地代码校验失败：" + why);
        return std::nullopt;
    }
    return trailer->moduleSize;
}

void CDLLHotFixManager::DiscardPersistentModule() {
    // Module and version file go together, so the next pass starts from the packaged code and
    // downloads a fresh copy. The version file goes first: cut off between the two, the next
    // start writes the app version and uses the packaged module, where the other order would
    // leave a version file naming a module that is gone.
    engine::files::DeleteFile(DLLVersionPath());
    engine::files::DeleteFile(DLLSavePath());
    if (auto download = UIDownloadDllHandle::Instance()) download->ForgetSuccess();
    mRestart = StartCoroutine(RestartNextFrame());
}

engine::Routine CDLLHotFixManager::RestartNextFrame() {
    co_await engine::NextFrame{};
    ContinueProcess();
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

void CDLLHotFixManager::EnterGame() {
    // Once the entry sequence has run, the fetched bytes have served: the runtime holds what the
    // loaded code needs, and a later fetch reads them again.
    // (Bodies this large have mappings of their own, so the memory goes back to the system here.)
    struct ReleaseFetched {
        ~ReleaseFetched() { s_assetDatas.clear(); }
    } releaseFetched;
    if (!mMainImage) {
        Log::Error(std::string("没有对应数据：") + kMainModule);
        return;
    }
    auto image = std::move(*mMainImage);
    mMainImage.reset();
    std::string error;
    auto module = engine::code::LoadModule(std::move(image), kMainModule, &error);
    if (!module) {
        Log::Error("加载代码失败：" + error);
        return;
    }
    LoadMetadataForAOTAssemblies();
    Log::Info("====启动游戏======" + SecondsSinceStartup());

    const engine::code::Type* type = module->GetType("CHotFixManager");
    if (!type) {
        Log::Error("入口类型不存在：CHotFixManager");
        return;
    }
    const engine::code::Method* method = type->GetMethod("OpenNewChapter");
    if (!method) {
        Log::Error("入口方法不存在：CHotFixManager.OpenNewChapter");
        return;
    }
    sEntryCalled = true;
    try {
        method->Invoke();
    } catch (const std::exception& e) {
        Log::Error(std::string("入口方法出错：") + e.what());
    }
}
