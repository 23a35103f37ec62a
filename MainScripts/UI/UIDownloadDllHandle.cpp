#include "MainScripts/UI/UIDownloadDllHandle.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Thread.h"
#include "Engine/IO/Digest.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/Json.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Manager/CLaunchGuard.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Tools/CodeSignature.h"
#include "MainScripts/Tools/ContentLayout.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Tools/ModulePatch.h"
#include "MainScripts/Tools/PatchDecoder.h"
#include "MainScripts/UI/UIFixSceneView.h"

using engine::Log;
namespace files = engine::files;

namespace {
// Adds the trailer to the finished download, through no link and to nothing but a regular file.
bool AppendToFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + engine::ErrnoText(errno);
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

// The module this device holds, which a patch applies to: the kept download before its trailer,
// else the module packaged with the app at the app's version.
struct HeldModule {
    std::string path;
    std::optional<std::uint64_t> size;  // the bytes before the trailer; absent: the whole file
    std::string version;
};
std::optional<HeldModule> FindHeldModule(const std::string& savePath) {
    if (const auto trailer = hotshell::ReadFileTrailer(savePath))
        return HeldModule{savePath, trailer->moduleSize, trailer->version};
    const auto& appVersion = CAppInfo::Instance().AppVersion();
    if (!appVersion) return std::nullopt;
    return HeldModule{engine::Application::streamingAssetsPath() + "/" + hotshell::ModuleFile(hotshell::kMainModule),
                      std::nullopt, *appVersion};
}

// Where a patch to `version` would come from: the module held and the patch's address beside the
// module's `url` (a path the two versions alone give; the version held is checked there before it
// names anything). Absent when no patch can apply.
struct PatchSource {
    HeldModule held;
    std::string url;
};
std::optional<PatchSource> FindPatchSource(const std::string& url, const std::string& savePath, const std::string& version) {
    if (!hotshell::ParsePublicKey(CAppInfo::Instance().CodeKey().value_or(""))) return std::nullopt;
    auto held = FindHeldModule(savePath);
    const std::string moduleFile = hotshell::VersionedModuleFile(hotshell::kMainModule, version);
    const auto patchPath = held ? hotshell::ModulePatchPath(hotshell::kMainModule, held->version, version) : std::nullopt;
    if (!patchPath || url.size() <= moduleFile.size() || !url.ends_with("/" + moduleFile)) return std::nullopt;
    return PatchSource{std::move(*held), url.substr(0, url.size() - moduleFile.size()) + *patchPath};
}

// Nothing runs unless its digest carries a valid signature under the app's own key; then module,
// signature and version go into one file, to become current together by one rename. It is not
// flushed first: the kept copy is checked against its trailer at every load, so one torn by a
// power loss is refused then and downloaded again, and waiting for the disk here would only slow
// every update.
bool SealVerified(const std::string& tempPath, const engine::Sha256Digest& digest, const std::string& version,
                  const std::vector<std::uint8_t>& signature, const hotshell::PublicKey& key, std::string& failure) {
    if (!hotshell::VerifyDigestSignature(digest, version, signature, key)) {
        failure = "signature check failed: signature does not match";
        return false;
    }
    return AppendToFile(tempPath, hotshell::EncodeTrailer(signature, version), failure);
}

// A link planted where the download goes is removed, never followed; a folder in the way too.
bool ClearPath(const std::string& path, std::string& error) {
    if (!files::EntryExists(path)) return true;
    if (files::IsLink(path)) Log::Error("Refused a link in the data folder: " + path + " (removed)");
    return files::RemoveEntry(path, &error);
}
// A download in progress or cut off, kept for the next attempt: which file of which version it
// is, the server's validator for it, the bytes it held for sure when last written and the whole
// file's length when the server gave it. The count on disk decides how much is held: a killed
// process cannot say how far it got, but every byte it wrote is in the file.
struct PartialRecord {
    std::string url;
    std::string version;
    std::string validator;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> size;
};

void DropPartial(const std::string& savePath) {
    files::DeleteFile(UIDownloadDllHandle::PartialRecordPathFor(savePath));
    const std::string partial = UIDownloadDllHandle::PartialPathFor(savePath);
    if (files::EntryExists(partial)) files::RemoveEntry(partial);
}

// Written often (once per download), so not flushed: a record lost or torn by a power loss is
// only a partial download discarded, and the bytes it names are checked by the signature anyway.
bool WritePartialRecord(const std::string& savePath, const PartialRecord& r, std::string& error) {
    nlohmann::json record = {{"url", r.url}, {"version", r.version}, {"validator", r.validator}, {"bytes", r.bytes}};
    if (r.size) record["size"] = *r.size;
    // A name the leftover cleaner knows, so one left by a kill goes at the next start.
    const std::string recordPath = UIDownloadDllHandle::PartialRecordPathFor(savePath);
    const std::string temp = hotshell::DataFolderLayout::PartialRecordTempFor(savePath);
    if (!ClearPath(temp, error) || !files::WriteAllText(temp, record.dump(), &error) ||
        !files::MoveOver(temp, recordPath, &error)) {
        files::DeleteFile(temp);
        files::DeleteFile(recordPath);
        return false;
    }
    return true;
}

// What the module download's answer makes of the partial file, once its body begins: an
// uncompressed 200 or 206 with a validator is recorded, so that even a kill leaves it resumable;
// any other 200 or 206 cannot be continued, and an earlier record no longer describes the file.
// Gives whether the file now has a record.
bool RecordAnswer(const engine::WebAnswer& answer, const std::string& savePath, const std::string& url,
                  const std::string& version, bool recorded) {
    if (answer.code != 200 && answer.code != 206) return recorded;
    const std::string recordPath = UIDownloadDllHandle::PartialRecordPathFor(savePath);
    if (answer.validator.empty() || answer.encoded) {
        files::DeleteFile(recordPath);
        return false;
    }
    PartialRecord r{url, version, answer.validator, answer.offset, std::nullopt};
    if (answer.length >= 0) r.size = answer.offset + static_cast<std::uint64_t>(answer.length);
    std::string error;
    if (!WritePartialRecord(savePath, r, error)) {
        Log::Info("Cannot keep a record of the download to resume it: " + error);
        return false;
    }
    return true;
}

std::optional<PartialRecord> ReadPartialRecord(const std::string& savePath) {
    const auto text = files::ReadSmallText(UIDownloadDllHandle::PartialRecordPathFor(savePath), 4096);
    const auto record = text ? engine::json::Parse(*text) : std::nullopt;
    if (!record || !record->is_object()) return std::nullopt;
    const auto* bytes = engine::json::Find(*record, "bytes");
    const auto* size = engine::json::Find(*record, "size");
    if (!bytes || !bytes->is_number_unsigned() || (size && !size->is_number_unsigned())) return std::nullopt;
    PartialRecord r;
    r.url = engine::json::GetString(*record, "url").value_or("");
    r.version = engine::json::GetString(*record, "version").value_or("");
    r.validator = engine::json::GetString(*record, "validator").value_or("");
    r.bytes = bytes->get<std::uint64_t>();
    if (size) r.size = size->get<std::uint64_t>();
    return r;
}

// How many bytes of `url` at `version` the kept partial download holds, with their validator;
// anything held that is not the start of that file is discarded (bytes 0).
struct HeldPartial {
    std::string validator;
    std::uint64_t bytes = 0;
};
HeldPartial TakeHeldPartial(const std::string& savePath, const std::string& url, const std::string& version) {
    const auto record = ReadPartialRecord(savePath);
    const bool matches = record && record->url == url && record->version == version && !record->validator.empty() &&
                         // It goes back to the server as a header: plain text only.
                         record->validator.size() <= 256 &&
                         std::none_of(record->validator.begin(), record->validator.end(),
                                      [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    // A regular file (no link) at least as long as the record vouches for. What lies past the
    // file's announced length is not its own; a file that holds all of it still asks for its last
    // byte, so that the transfer digests and checks it as any other.
    struct stat st {};
    const std::string partial = UIDownloadDllHandle::PartialPathFor(savePath);
    std::uint64_t held = 0;
    if (matches && ::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) >= record->bytes) {
        held = static_cast<std::uint64_t>(st.st_size);
        if (record->size) held = std::min(held, *record->size > 0 ? *record->size - 1 : 0);
    }
    if (held == 0) {
        if (record || files::EntryExists(partial)) Log::Info("Discarded the kept part of an earlier download");
        DropPartial(savePath);
        return {};
    }
    return {record->validator, held};
}

// After a failed transfer: the partial file stays for the next attempt when it has a record and
// bytes of the file's own (a body over the limit or a file that could not be written does not).
// The record is brought up to the count on disk. Anything else goes.
void KeepOrDropPartial(const engine::WebRequest& req, bool recorded, const std::string& savePath) {
    const std::string partial = UIDownloadDllHandle::PartialPathFor(savePath);
    auto record = recorded && req.result() != engine::WebRequestResult::DataProcessingError
                      ? ReadPartialRecord(savePath)
                      : std::nullopt;
    struct stat st {};
    if (record && ::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        record->bytes = static_cast<std::uint64_t>(st.st_size);
        if (record->size) record->bytes = std::min(record->bytes, *record->size);
        std::string error;
        if (WritePartialRecord(savePath, *record, error)) {
            Log::Info("Kept " + std::to_string(record->bytes) + " bytes of the download to resume");
            return;
        }
        Log::Info("Cannot keep the partial download: " + error);
    }
    DropPartial(savePath);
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

    std::string failure, cause;
    auto attempt = DownloadAttempt(url, savePath, failure, cause);
    co_await attempt;
    bool kept = failure.empty();
    // The kept module that last ran well stays beside the new one as the last-good copy.
    if (kept && CLaunchGuard::Active()) CLaunchGuard::Active()->BeforeReplaceKept();
    if (kept && !files::MoveOver(tempPath, savePath, &failure)) {
        kept = false;
        cause = "the module download could not be kept in the data folder: " + failure;
    }
    if (!kept) {
        Fail(failure, cause, reporter, tempPath);
        co_return;
    }

    Log::Error("下载结果：" + savePath);
    mProcessSuccess = true;
    req.reset();
}

engine::Routine UIDownloadDllHandle::DownloadAttempt(std::string url, std::string savePath, std::string& failure,
                                                     std::string& cause) {
    const auto key = hotshell::ParsePublicKey(CAppInfo::Instance().CodeKey().value_or(""));
    if (!key) {
        failure = "the app carries no valid code key";
        cause = "the module download: the app's \"codekey\" is not a valid key";
        co_return;
    }
    // The server chooses these locations: a local file only when the configuration itself was
    // read from one (the offline sample, a development loop).
    const auto configUrl = CAppInfo::Instance().ServerConfigURL();
    const bool remoteOnly = !configUrl || !engine::IsLocalLocation(*configUrl);

    // The signature comes first and is exactly its size: a server that cannot sign costs no
    // module download, and an endless answer costs nothing.
    const std::string sigUrl = hotshell::SignatureUrl(url);
    auto sigReq = engine::WebRequest::Get(sigUrl);
    sigReq->SetTimeout(TimeoutSeconds);
    sigReq->SetMaxBodyBytes(hotshell::kSignatureBytes);
    sigReq->AcceptCompressed();
    if (remoteOnly) sigReq->SetRemoteOnly();
    sigReq->Send();
    // A patch is small and asked for beside the signature, so the two answers come in one wait; it
    // is used only once the signature is in, and dropped unused when the signature fails.
    const std::string version = CServerConfig_Summary::Instance().ServerDllVersion.value_or("");
    const auto patchSource = FindPatchSource(url, savePath, version);
    std::shared_ptr<engine::WebRequest> patchReq;
    if (patchSource) {
        patchReq = engine::WebRequest::Get(patchSource->url);
        patchReq->SetTimeout(TimeoutSeconds);
        // A stalled patch must not hold up the fallback for the whole-request limit, nor one
        // trickled just fast enough to pass the stall limit.
        patchReq->SetStallLimit(PatchStallSeconds);
        patchReq->SetTimeBudget(CAppInfo::Instance().PatchSeconds(), PatchBytesPerSecond);
        patchReq->SetMaxBodyBytes(std::min(PatchBytesLimit, CAppInfo::Instance().ModuleBytesLimit()));
        if (remoteOnly) patchReq->SetRemoteOnly();
        patchReq->Send();
    }
    co_await *sigReq;
    if (sigReq->result() != engine::WebRequestResult::Success) {
        failure = "signature not available: " + sigReq->error();
        cause = RequestFailureCause("the module's signature", *sigReq, sigUrl);
        co_return;
    }
    if (sigReq->data().size() != hotshell::kSignatureBytes) {
        failure = "signature check failed: the signature is " + std::to_string(sigReq->data().size()) + " bytes, not " +
                  std::to_string(hotshell::kSignatureBytes);
        cause = "the module's signature: " + sigUrl + " is not a signature file";
        co_return;
    }

    const std::string tempPath = TempPathFor(savePath);
    bool patched = false;
    if (patchSource) {
        auto patch = PatchAttempt(patchSource->held.path, patchSource->held.size, patchSource->held.version, savePath,
                                  version, sigReq->data(), std::move(patchReq), patched);
        co_await patch;
        if (patched) co_return;
    }

    // A download cut off earlier, by an error or a kill, continues from the part held when it is
    // the same file. The transfer writes the partial file itself, recorded as soon as the answer
    // says it can be resumed, so whatever reached the disk before a kill is there next time.
    const std::string partialPath = PartialPathFor(savePath);
    HeldPartial held = TakeHeldPartial(savePath, url, version);
    for (;;) {
        // The record on disk describes the part held until the answer says otherwise.
        auto recorded = std::make_shared<bool>(held.bytes > 0);
        // Created new when starting from nothing: anything that appears at the name meanwhile
        // fails the download, it is not written through. The size limit holds for the announced
        // length and while it arrives.
        req = engine::WebRequest::GetToFile(url, partialPath, held.bytes == 0);
        req->SetTimeout(TimeoutSeconds);
        req->SetStallLimit(StallSeconds);  // a stalled transfer fails early and keeps its part
        req->SetMaxBodyBytes(CAppInfo::Instance().ModuleBytesLimit());
        req->AcceptCompressed();  // signed and digested as decoded; not asked for when resuming
        if (held.bytes > 0) req->SetResumeFrom(held.bytes, held.validator);
        if (remoteOnly) req->SetRemoteOnly();
        req->DigestBody();  // checked below without reading the file again
        req->OnAnswer([recorded, savePath, url, version](const engine::WebAnswer& answer) {
            *recorded = RecordAnswer(answer, savePath, url, version, *recorded);
        });
        co_await *req;
        const bool resumed = held.bytes > 0;
        held = {};
        if (resumed && req->responseCode() == 416) {
            // The part held does not fit the file served: start over in this same attempt.
            Log::Info("The kept part of the download does not fit the served file; downloading it whole");
            DropPartial(savePath);
            continue;
        }
        if (req->result() != engine::WebRequestResult::Success) {
            failure = req->error();
            cause = RequestFailureCause("the module download", *req, url);
            if (resumed && req->responseCode() >= 400) {
                // The server answered the range with an error: one that refuses ranges would do
                // so at every attempt. The part goes, so the next one, in this run or after a
                // restart, asks for the whole file. No answer at all (out of reach) keeps it.
                Log::Info("The server refused to continue the download; the next attempt downloads it whole");
                DropPartial(savePath);
            } else {
                KeepOrDropPartial(*req, *recorded, savePath);
            }
            co_return;
        }
        // Complete: no longer a part to resume, whatever the check below finds.
        if (!files::MoveOver(partialPath, tempPath, &failure)) {
            DropPartial(savePath);
            cause = "the module download could not be kept in the data folder: " + failure;
            co_return;
        }
        files::DeleteFile(PartialRecordPathFor(savePath));
        if (req->bodyDigest() && SealVerified(tempPath, *req->bodyDigest(), version, sigReq->data(), *key, failure))
            co_return;
        if (!req->bodyDigest()) failure = "signature check failed: signature does not match";
        const bool signatureFailed = failure.rfind("signature check failed", 0) == 0;
        if (resumed && signatureFailed) {
            // The part held may have been torn (a power loss, a file changed under the same
            // validator): the whole module once more, from nothing, in this same attempt.
            Log::Info("The resumed download does not verify; downloading it whole");
            files::DeleteFile(tempPath);
            failure.clear();
            continue;
        }
        cause = signatureFailed
                    ? "the module download: " + url + " does not verify as code version " + version + " against " + sigUrl
                    : "the module download could not be kept in the data folder: " + failure;
        co_return;
    }
}

engine::Routine UIDownloadDllHandle::PatchAttempt(std::string heldPath, std::optional<std::uint64_t> heldSize,
                                                  std::string heldVersion, std::string savePath, std::string version,
                                                  std::vector<std::uint8_t> signature,
                                                  std::shared_ptr<engine::WebRequest> patchReq, bool& built) {
    built = false;
    // Whatever goes wrong, the whole module is downloaded next, in the same pass.
    const auto fallBack = [&](const std::string& why) { Log::Info(why + "; downloading the whole module"); };
    const auto key = hotshell::ParsePublicKey(CAppInfo::Instance().CodeKey().value_or(""));
    if (!key) co_return;
    const std::string from = "the patch from " + heldVersion + " to " + version + " ";

    // Small, and held in memory: it is decoded against the module held once it is all here.
    req = std::move(patchReq);
    co_await *req;
    ShowProgress();  // it may have ended before it was shown at all: it came with the signature
    if (req->result() != engine::WebRequestResult::Success) {
        // A server without patches answers 404 to each: that is no news for the log.
        if (req->responseCode() != 404) fallBack(from + "is not available: " + req->error());
        co_return;
    }
    const std::vector<std::uint8_t> patch = req->TakeData();
    // No larger than the module it makes, or it saves nothing (the packer publishes none such).
    if (const auto made = hotshell::PatchResultSize(patch.data(), patch.size()); made && patch.size() > *made) {
        fallBack(from + "is larger than the module it makes");
        co_return;
    }

    std::string error;
    auto base = hotshell::PatchBase::MapFile(heldPath, heldSize, &error);
    if (!base) {
        fallBack(from + "has no module to apply to: " + error);
        co_return;
    }
    const std::string tempPath = TempPathFor(savePath);
    // Created new: anything that appears at the name meanwhile fails the patch, it is not
    // written through.
    struct File {
        int fd;
        // A routine stopped between slices closes it too.
        ~File() {
            if (fd >= 0) ::close(fd);
        }
    } out{::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (out.fd < 0) {
        fallBack(from + "cannot be written: " + tempPath + ": " + engine::ErrnoText(errno));
        co_return;
    }
    engine::Sha256 digest;
    const auto write = hotshell::WriteToFd(out.fd);
    hotshell::PatchLimits limits;
    limits.maxOutputBytes = CAppInfo::Instance().ModuleBytesLimit();
    limits.maxPatchBytes = patch.size();
    limits.requireDeclaredSize = true;  // the result is then held to its size as it decodes
    // Wide enough for the module held and a new one somewhat larger; a patch asking more of the
    // device's memory is refused.
    const std::uint64_t span = base->size() + std::min<std::uint64_t>(limits.maxOutputBytes, 2 * base->size() + (16 << 20));
    limits.windowLogMax = std::clamp(static_cast<int>(std::bit_width(span)), 27, 31);
    bool ok = true;
    {
        hotshell::PatchDecoder decoder(
            *base,
            [&](const std::uint8_t* data, std::size_t size, std::string* why) {
                digest.Update(data, size);
                return write(data, size, why);
            },
            limits);
        // In slices, a frame apart, so the boot screen keeps moving while a large module is built.
        constexpr std::size_t kSlice = std::size_t(256) << 10;
        for (std::size_t at = 0; ok && at < patch.size(); at += kSlice) {
            ok = decoder.Feed(patch.data() + at, std::min(kSlice, patch.size() - at));
            if (ok && at + kSlice < patch.size()) co_await engine::NextFrame{};
        }
        ok = ok && decoder.Finish();
        if (!ok) error = decoder.Error();
    }
    if (::close(std::exchange(out.fd, -1)) != 0 && ok) {
        ok = false;
        error = "cannot write " + tempPath;
    }
    if (ok && !SealVerified(tempPath, digest.Final(), version, signature, *key, error)) ok = false;
    if (!ok) {
        files::DeleteFile(tempPath);
        fallBack(from + "failed: " + error);
        co_return;
    }
    Log::Info("Built code version " + version + " from " + heldVersion + " with a patch of " +
              std::to_string(patch.size()) + " bytes");
    // A part of the whole module kept from an earlier attempt is of no more use.
    DropPartial(savePath);
    built = true;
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

void UIDownloadDllHandle::Update() { ShowProgress(); }

void UIDownloadDllHandle::ShowProgress() {
    if (!req) return;
    auto& view = UIFixSceneView::Instance;
    if (!engine::Present(view)) return;
    const float p = req->downloadProgress();
    char number[32];
    std::snprintf(number, sizeof number, "%.2f", static_cast<double>(p) * 100.0);
    view->UpdateProgressPercent(p, std::string("热更必要数据") + number + "%....");
}
