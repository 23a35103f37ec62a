#include "MainScripts/UI/UIDownloadDllHandle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "Engine/IO/Files.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Tools/CodeSignature.h"
#include "MainScripts/UI/UIFixSceneView.h"

using engine::Log;
namespace files = engine::files;

namespace {
// Adds the trailer to the finished download, through no link and to nothing but a regular file.
bool AppendToFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 || !ok) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// A link planted where the download goes is removed, never followed; a folder in the way too.
bool ClearPath(const std::string& path, std::string& error) {
    if (!files::EntryExists(path)) return true;
    if (files::IsLink(path)) Log::Error("Refused a link in the data folder: " + path + " (removed)");
    return files::RemoveEntry(path, &error);
}
}  // namespace

void UIDownloadDllHandle::CreateHandle() {
    auto go = engine::GameObject::Create("UIDownloadDllHandle");
    sInstance = go->AddComponent<UIDownloadDllHandle>();
}

engine::Routine UIDownloadDllHandle::StartDownLoadMission(std::string url, std::string savePath,
                                                          engine::Delegate<void()> failedAction) {
    mProcessSuccess = false;
    mBackoff.Stop();

    const std::string folder = files::DirectoryName(savePath);
    std::string error;
    if (!folder.empty() && files::IsLink(folder) && !ClearPath(folder, error)) {
        Log::Error(error);
        co_return;
    }
    if (!folder.empty() && !files::DirectoryExists(folder) && !files::CreateDirectory(folder, &error)) {
        Log::Error(error);
        co_return;
    }
    // The module in place stays until a verified replacement is ready; only a stale partial
    // download from an earlier attempt goes.
    const std::string tempPath = TempPathFor(savePath);
    if (!ClearPath(tempPath, error)) {
        Log::Error(error);
        co_return;
    }

    std::string failure;
    auto attempt = DownloadAttempt(url, tempPath, failure);
    co_await attempt;
    if (!failure.empty() || !files::MoveOver(tempPath, savePath, &failure)) {
        Fail(failure, failedAction, tempPath);
        co_return;
    }

    Log::Error("下载结果：" + savePath);
    mProcessSuccess = true;
    mFailuresInRow = 0;
    req.reset();
}

engine::Routine UIDownloadDllHandle::DownloadAttempt(std::string url, std::string tempPath, std::string& failure) {
    const auto key = hotshell::ParsePublicKey(CAppInfo::Instance().CodeKey().value_or(""));
    if (!key) {
        failure = "the app carries no valid code key";
        co_return;
    }
    // The server chooses these locations: a local file only when the configuration itself was
    // read from one (the offline sample, a development loop).
    const auto configUrl = CAppInfo::Instance().ServerConfigURL();
    const bool remoteOnly = !configUrl || !engine::IsLocalLocation(*configUrl);

    // The signature comes first and is exactly its size: a server that cannot sign costs no
    // module download, and an endless answer costs nothing.
    auto sigReq = engine::WebRequest::Get(url + ".sig");
    sigReq->SetTimeout(TimeoutSeconds);
    sigReq->SetMaxBodyBytes(hotshell::kSignatureBytes);
    sigReq->AcceptCompressed();
    if (remoteOnly) sigReq->SetRemoteOnly();
    co_await *sigReq;
    if (sigReq->result() != engine::WebRequestResult::Success) {
        failure = "signature not available: " + sigReq->error();
        co_return;
    }
    if (sigReq->data().size() != hotshell::kSignatureBytes) {
        failure = "signature check failed: the signature is " + std::to_string(sigReq->data().size()) + " bytes, not " +
                  std::to_string(hotshell::kSignatureBytes);
        co_return;
    }

    // Created new: anything that appears at the name meanwhile fails the download, it is not
    // written through. The size limit holds for the announced length and while it arrives.
    req = engine::WebRequest::GetToFile(url, tempPath, true);
    req->SetTimeout(TimeoutSeconds);
    req->SetMaxBodyBytes(CAppInfo::Instance().ModuleBytesLimit());
    req->AcceptCompressed();  // signed and digested as decoded
    if (remoteOnly) req->SetRemoteOnly();
    req->DigestBody();  // checked below without reading the file again
    co_await *req;
    if (req->result() != engine::WebRequestResult::Success) {
        failure = req->error();
        co_return;
    }

    // Nothing downloaded runs unless it carries a valid signature under the app's own key.
    const std::string version = CServerConfig_Summary::Instance().ServerDllVersion.value_or("");
    if (!req->bodyDigest() || !hotshell::VerifyDigestSignature(*req->bodyDigest(), version, sigReq->data(), *key)) {
        failure = "signature check failed: signature does not match";
        co_return;
    }
    // Module, signature and version become current together, by one rename. It is not flushed
    // first: the kept copy is checked against its trailer at every load, so one torn by a power
    // loss is refused then and downloaded again, and waiting for the disk here would only slow
    // every update.
    std::string error;
    if (!AppendToFile(tempPath, hotshell::EncodeTrailer(sigReq->data(), version), error)) failure = error;
}

void UIDownloadDllHandle::Fail(std::string errorText, const engine::Delegate<void()>& failedAction,
                               const std::string& tempPath) {
    Log::Error("更新失败：" + errorText);
    req.reset();  // closes the temporary file before it goes
    files::DeleteFile(tempPath);  // unlinks a link itself, never what it names
    // A new attempt starts by itself, after a pause that grows with each failure in a row, so a
    // server that keeps failing is not hammered; the retry button starts one at once.
    const double wait = std::min(BackoffMaxSeconds, BackoffFirstSeconds * std::pow(2.0, mFailuresInRow));
    ++mFailuresInRow;
    mBackoff.Stop();
    mBackoff = StartCoroutine(RestartAfter(wait, failedAction));

    if (auto& view = UIFixSceneView::Instance; engine::Present(view)) {
        view->ShowErrorPanel("更新资源失败！！！！",
                             engine::Delegate<void()>::Bind<&CDLLHotFixManager::ContinueProcess>(CDLLHotFixManager::Instance));
    }
    req.reset();
    mProcessSuccess = false;
}

engine::Routine UIDownloadDllHandle::RestartAfter(double seconds, engine::Delegate<void()> action) {
    co_await engine::WaitSeconds(seconds);
    if (action) action();
}

void UIDownloadDllHandle::Update() {
    if (!req) return;
    auto& view = UIFixSceneView::Instance;
    if (!engine::Present(view)) return;
    const float p = req->downloadProgress();
    char number[32];
    std::snprintf(number, sizeof number, "%.2f", static_cast<double>(p) * 100.0);
    view->UpdateProgressPercent(p, std::string("热更必要数据") + number + "%....");
}
