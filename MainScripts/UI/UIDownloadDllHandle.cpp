#include "MainScripts/UI/UIDownloadDllHandle.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "Engine/IO/Files.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Manager/CLaunchGuard.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Tools/CodeSignature.h"
#include "MainScripts/Tools/ContentLayout.h"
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

// The data folder cannot take the download. No panel: nothing a retry in this run could mend, so
// the boot ends with the error.
void FolderFailure(const std::string& error, BootReporter& reporter) {
    reporter.ReportFailure(
        {.line = error, .panel = std::nullopt, .cause = "the data folder cannot take the download: " + error});
}
}  // namespace

void UIDownloadDllHandle::CreateHandle() {
    auto go = engine::GameObject::Create("UIDownloadDllHandle");
    sInstance = go->AddComponent<UIDownloadDllHandle>();
}

engine::Routine UIDownloadDllHandle::StartDownLoadMission(std::string url, std::string savePath,
                                                          BootReporter& reporter) {
    mProcessSuccess = false;

    const std::string folder = files::DirectoryName(savePath);
    std::string error;
    if (!folder.empty() && files::IsLink(folder) && !ClearPath(folder, error)) {
        FolderFailure(error, reporter);
        co_return;
    }
    if (!folder.empty() && !files::DirectoryExists(folder) && !files::CreateDirectory(folder, &error)) {
        FolderFailure(error, reporter);
        co_return;
    }
    // The module in place stays until a verified replacement is ready; only a stale partial
    // download from an earlier attempt goes.
    const std::string tempPath = TempPathFor(savePath);
    if (!ClearPath(tempPath, error)) {
        FolderFailure(error, reporter);
        co_return;
    }

    // Created new: anything that appears at the name meanwhile fails the download, it is not
    // written through.
    req = engine::WebRequest::GetToFile(url, tempPath, true);
    req->SetTimeout(TimeoutSeconds);
    req->DigestBody();  // checked below without reading the file again
    co_await *req;
    if (req->result() != engine::WebRequestResult::Success) {
        Fail(req->error(), RequestFailureCause("the module download", *req, url), reporter, tempPath);
        co_return;
    }

    // Nothing downloaded runs unless it carries a valid signature under the app's own key.
    const std::string sigUrl = hotshell::SignatureUrl(url);
    auto sigReq = engine::WebRequest::Get(sigUrl);
    sigReq->SetTimeout(TimeoutSeconds);
    co_await *sigReq;
    if (sigReq->result() != engine::WebRequestResult::Success) {
        Fail("signature not available: " + sigReq->error(), RequestFailureCause("the module's signature", *sigReq, sigUrl),
             reporter, tempPath);
        co_return;
    }
    const auto key = hotshell::ParsePublicKey(CAppInfo::Instance().CodeKey().value_or(""));
    if (!key) {
        Fail("the app carries no valid code key", "the module download: the app's \"codekey\" is not a valid key",
             reporter, tempPath);
        co_return;
    }
    const std::string version = CServerConfig_Summary::Instance().ServerDllVersion.value_or("");
    if (!req->bodyDigest() || !hotshell::VerifyDigestSignature(*req->bodyDigest(), version, sigReq->data(), *key)) {
        Fail("signature check failed: signature does not match",
             "the module download: " + url + " does not verify as code version " + version + " against " + sigUrl,
             reporter, tempPath);
        co_return;
    }
    // Module, signature and version become current together, by one rename. It is not flushed
    // first: the kept copy is checked against its trailer at every load, so one torn by a power
    // loss is refused then and downloaded again, and waiting for the disk here would only slow
    // every update.
    const auto trailer = hotshell::EncodeTrailer(sigReq->data(), version);
    bool kept = AppendToFile(tempPath, trailer, error);
    // The kept module that last ran well stays beside the new one as the last-good copy.
    if (kept && CLaunchGuard::Active()) CLaunchGuard::Active()->BeforeReplaceKept();
    kept = kept && files::MoveOver(tempPath, savePath, &error);
    if (!kept) {
        Fail(error, "the module download could not be kept in the data folder: " + error, reporter, tempPath);
        co_return;
    }

    Log::Error("下载结果：" + savePath);
    mProcessSuccess = true;
    req.reset();
}

void UIDownloadDllHandle::Fail(std::string errorText, std::string cause, BootReporter& reporter,
                               const std::string& tempPath) {
    req.reset();  // closes the temporary file before it goes
    files::DeleteFile(tempPath);  // unlinks a link itself, never what it names
    mProcessSuccess = false;
    // The driver logs it, shows the panel and starts the next attempt after its back-off.
    reporter.ReportFailure({.line = "更新失败：" + std::move(errorText),
                            .panel = "更新资源失败！！！！",
                            .cause = std::move(cause),
                            .restartByItself = true});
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
