#include "MainScripts/UI/UIDownloadDllHandle.h"

#include <cstdio>

#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Manager/BootTunablesInternal.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Update/ModuleDownload.h"
#include "MainScripts/Update/ModuleFiles.h"

void UIDownloadDllHandle::CreateHandle() {
    auto go = engine::GameObject::Create("UIDownloadDllHandle");
    sInstance = go->AddComponent<UIDownloadDllHandle>();
}

const std::shared_ptr<engine::WebRequest>& UIDownloadDllHandle::Request() const noexcept {
    static const std::shared_ptr<engine::WebRequest> kNone;
    return mDownload ? mDownload->Current() : kNone;
}

engine::Routine UIDownloadDllHandle::StartDownLoadMission(std::string url, std::string savePath,
                                                          BootReporter& reporter) {
    mProcessSuccess = false;
    const CAppInfo& app = CAppInfo::Instance();
    // The server chooses these locations: a local file only when the configuration itself was
    // read from one (the offline sample, a development loop).
    const auto& configUrl = app.ServerConfigURL();
    hotshell::ModuleDownloadRequest request{
        .url = std::move(url),
        .mirrors = CServerConfig_Summary::Instance().Mirrors(),
        .savePath = std::move(savePath),
        .version = CServerConfig_Summary::Instance().ServerDllVersion.value_or(""),
        .key = app.CodeKeys(),
        .packagedModule = engine::Application::streamingAssetsPath() + "/" + hotshell::ModuleFile(hotshell::kMainModule),
        .appVersion = app.AppVersion(),
        .remoteOnly = !configUrl || !engine::IsLocalLocation(*configUrl),
        .guard = CLaunchGuard::Active(),
        .heldModule = {},
        .background = false,
        .limits = {.timeoutSeconds = BootTunables::TimeoutSeconds,
                   .stallSeconds = BootTunables::StallSeconds,
                   .patchStallSeconds = BootTunables::PatchStallSeconds,
                   .patchBytesPerSecond = BootTunables::PatchBytesPerSecond,
                   .patchBytesLimit = BootTunables::PatchBytesLimit,
                   .moduleBytesLimit = app.ModuleBytesLimit(),
                   .patchSeconds = app.PatchSeconds(),
                   .bytesPerSecond = 0},  // the boot takes the whole link
    };
    // Held by the routine too: it outlives whatever becomes of this component meanwhile.
    auto download = std::make_shared<hotshell::ModuleDownload>(std::move(request), &ShowProgress);
    mDownload = download;
    const hotshell::ModuleDownloadResult result = co_await download->Run();
    using Outcome = hotshell::ModuleDownloadResult::Outcome;
    if (result.outcome == Outcome::Kept) {
        mProcessSuccess = true;
    } else if (result.outcome == Outcome::FolderUnusable) {
        // No panel: nothing a retry in this run could mend, so the boot ends with the error.
        reporter.ReportFailure({.line = result.failure, .panel = std::nullopt, .cause = result.cause});
    } else {
        // The driver logs it, shows the panel and starts the next attempt after its back-off.
        reporter.ReportFailure({.line = "更新失败：" + result.failure,
                                .panel = "更新资源失败！！！！",
                                .cause = result.cause,
                                .restartByItself = true,
                                .retryAfterSeconds = result.retryAfterSeconds});
    }
}

void UIDownloadDllHandle::Update() {
    if (const auto& request = Request()) ShowProgress(*request);
}

void UIDownloadDllHandle::ShowProgress(const engine::WebRequest& request) {
    auto& view = UIFixSceneView::Instance;
    if (!engine::Present(view)) return;
    const float p = request.downloadProgress();
    char number[32];
    std::snprintf(number, sizeof number, "%.2f", static_cast<double>(p) * 100.0);
    view->UpdateProgressPercent(p, std::string("热更必要数据") + number + "%....");
}
