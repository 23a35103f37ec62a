#include "MainScripts/Manager/CDLLHotFixManager.h"

#include <algorithm>
#include <fstream>
#include <unordered_set>

#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Screen.h"
#include "Engine/Core/Time.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Tools/CodeSignature.h"
#include "MainScripts/Tools/ModuleFiles.h"
#include "MainScripts/Tools/ModuleName.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"
#include "MainScripts/UI/UIFixSceneView.h"

#include "MainScripts/Manager/CStartupWarmup.h"

using engine::Log;

std::vector<std::string> CDLLHotFixManager::AOTMetaAssemblyNames = hotshell::BuiltInMetadataModules();

void CDLLHotFixManager::ResetForTests() {
    Instance.reset();
    AOTMetaAssemblyNames = hotshell::BuiltInMetadataModules();
    sEntryCalled = false;
    s_assetDatas.clear();
    UIDownloadDllHandle::ResetForTests();
}

void CDLLHotFixManager::Start() {
    Instance = std::static_pointer_cast<CDLLHotFixManager>(shared_from_this());
    CStartupWarmup::Run();
    engine::Screen::SetSleepTimeout(engine::SleepTimeout::NeverSleep);
    engine::Application::SetTargetFrameRate(60);
    mBootRoutine = StartCoroutine(HotFixProcess());
}

void CDLLHotFixManager::ContinueProcess() {
    if (mBootRoutine.IsRunning()) {
        Log::Info("Boot routine still running; retry ignored");
        return;
    }
    mBootRoutine = StartCoroutine(HotFixProcess());
}

bool CDLLHotFixManager::IsBootRunning() { return Instance && Instance->mBootRoutine.IsRunning(); }

bool CDLLHotFixManager::RestartPending() {
    if (Instance && Instance->mRestart.IsRunning()) return true;
    const auto& download = UIDownloadDllHandle::Instance();
    return download && download->RestartPending();
}

engine::Delegate<void()> CDLLHotFixManager::RetryAction() {
    return engine::Delegate<void()>::Bind<&CDLLHotFixManager::ContinueProcess>(Instance);
}

void CDLLHotFixManager::ShowRetryPanel(const std::string& prompt) {
    const auto& view = UIFixSceneView::Instance;
    if (!engine::Present(view)) {
        Log::Error("No boot screen to show: " + prompt);
        return;
    }
    view->ShowErrorPanel(prompt, RetryAction());
}

std::string CDLLHotFixManager::DLLVersionPath() const {
    return engine::Application::persistentDataPath() + "/desc.jpg";
}
std::string CDLLHotFixManager::DLLSavePath() const {
    return engine::Application::persistentDataPath() + "/" + hotshell::ModuleFile(hotshell::kMainModule);
}
std::string CDLLHotFixManager::DLLPathInAPP() const {
    return engine::Application::streamingAssetsPath() + "/" + hotshell::ModuleFile(hotshell::kMainModule);
}

bool CDLLHotFixManager::SaveLocalDLLVersion(const std::string& version) {
    // Atomic replace: a crash mid-write leaves the old version, never a torn file.
    std::string error;
    if (engine::files::ReplaceAtomically(DLLVersionPath(), std::string_view(version), &error)) return true;
    Log::Error("Cannot write " + DLLVersionPath() + ": " + error);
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

// The trailer of the file at `path`, read from its last bytes only; nullopt when there is no
// file or no well-formed trailer. Its moduleSize is relative to the tail, not the file.
std::optional<hotshell::ModuleTrailer> ReadFileTrailer(const std::string& path) {
    // A link or a FIFO (whose open would wait for a writer) is no module.
    if (engine::files::IsLink(path) || !engine::files::FileExists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    // Signature, longest version, length and magic.
    constexpr auto kLongestTrailer = static_cast<std::streamoff>(hotshell::kMaxTrailerBytes);
    const std::streamoff take = std::min(size, kLongestTrailer);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(take));
    in.seekg(size - take);
    if (!in.read(reinterpret_cast<char*>(tail.data()), take)) return std::nullopt;
    return hotshell::ReadTrailer(tail.data(), tail.size());
}
}  // namespace

bool CDLLHotFixManager::RecoverCutOffVersionWrite() {
    // A download becomes the module by one rename and only then is the code-version file
    // rewritten, so a process killed between the two leaves a new, verified module beside the old
    // version. The module is the commit point: when it verifies for another version than the
    // file names, that update did finish, and the file is brought up to it. Anything that does
    // not verify is left to the loader's own check.
    const auto tail = ReadFileTrailer(DLLSavePath());
    if (!tail || tail->version == mLocalDLLVersion) return true;
    const auto key = hotshell::ParsePublicKey(CAppInfo::Instance().CodeKey().value_or(""));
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
    PrefetchPackagedModules();
    // What the pass read ahead goes when the pass ends, however it ends: a failed pass must not
    // hold the modules while its error panel waits. (A manager being destroyed frees them itself.)
    struct ReleasePrefetch {
        std::weak_ptr<engine::Object> self;
        ~ReleasePrefetch() {
            if (auto manager = std::static_pointer_cast<CDLLHotFixManager>(self.lock())) manager->mPrefetched.clear();
        }
    } releasePrefetch{weak_from_this()};
    // The boot screen view starts within this frame and sets its Instance.
    co_await engine::NextFrame{};

    CAppInfo& app = CAppInfo::Instance();
    if (!app.ProcessSuccess) {
        co_await app.InitAppInfo();
        if (!app.ProcessSuccess) co_return;
    }

    CServerConfig_Summary& config = CServerConfig_Summary::Instance();
    if (!config.ProcessSuccess) {
        co_await config.ReqServerConfig();
        if (!config.ProcessSuccess) co_return;
    }

    if (const auto& extra = config.DllList()) {
        // A retry must not list the same module twice; a set keeps the check linear.
        std::unordered_set<std::string> listed(AOTMetaAssemblyNames.begin(), AOTMetaAssemblyNames.end());
        for (const auto& entry : *extra) {
            std::string name = engine::json::ToText(entry);
            // The name later picks the file "table/<name>.bytes".
            if (!hotshell::IsSafeModuleName(name)) {
                Log::Error("Refused module name from the server: " + engine::json::Value(name).dump());
                continue;
            }
            if (!listed.insert(name).second) continue;
            AOTMetaAssemblyNames.push_back(name);
            Log::Info("加载额外code:" + name);
        }
    }

    if (!config.ServerDllVersion || config.ServerDllVersion->empty()) {
        Log::Error("获取配置失败！！");
        ShowRetryPanel("更新资源失败！！！");
        co_return;
    }

    const std::string versionPath = DLLVersionPath();
    RemovePlantedLinks(engine::Application::persistentDataPath() + "/table", DLLSavePath(), versionPath);
    if (engine::files::FileExists(versionPath)) {
        std::string error;
        auto text = engine::files::ReadAllText(versionPath, &error);
        if (!text) {
            Log::Error("Cannot read " + versionPath + ": " + error);
            co_return;
        }
        mLocalDLLVersion = std::move(*text);
    } else {
        mLocalDLLVersion = app.AppVersion().value_or("");
        if (!SaveLocalDLLVersion(mLocalDLLVersion)) co_return;
    }
    if (!RecoverCutOffVersionWrite()) co_return;

    // Exact, case-sensitive: a trailing line end in the file counts as a different version.
    co_await UpdateAndEnterGame(*config.ServerDllVersion == mLocalDLLVersion);
}
