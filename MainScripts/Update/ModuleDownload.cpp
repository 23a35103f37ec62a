#include "MainScripts/Update/ModuleDownload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Engine/Core/Log.h"
#include "Engine/Core/Thread.h"
#include "Engine/IO/Digest.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/Json.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Update/ContentLayout.h"
#include "MainScripts/Update/DataFolderLayout.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/ModulePatch.h"
#include "MainScripts/Update/PatchDecoder.h"
#include "MainScripts/Update/PatchIndex.h"
#include "MainScripts/Update/RequestFailure.h"

namespace hotshell {

using engine::Log;
namespace files = engine::files;
using Layout = DataFolderLayout;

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

// Nothing runs unless its digest carries a valid signature under the app's own key; then module,
// signature and version go into one file, to become current together by one rename. It is not
// flushed first: the kept copy is checked against its trailer at every load, so one torn by a
// power loss is refused then and downloaded again, and waiting for the disk here would only slow
// every update.
bool SealVerified(const std::string& tempPath, const engine::Sha256Digest& digest, const std::string& version,
                  const std::vector<std::uint8_t>& signature, const PublicKey& key, std::string& failure) {
    if (!VerifyDigestSignature(digest, version, signature, key)) {
        failure = "signature check failed: signature does not match";
        return false;
    }
    return AppendToFile(tempPath, EncodeTrailer(signature, version), failure);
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
    files::DeleteFile(Layout::PartialRecordFor(savePath));
    const std::string partial = Layout::PartialFor(savePath);
    if (files::EntryExists(partial)) files::RemoveEntry(partial);
}

// Written often (once per download), so not flushed: a record lost or torn by a power loss is
// only a partial download discarded, and the bytes it names are checked by the signature anyway.
bool WritePartialRecord(const std::string& savePath, const PartialRecord& r, std::string& error) {
    nlohmann::json record = {{"url", r.url}, {"version", r.version}, {"validator", r.validator}, {"bytes", r.bytes}};
    if (r.size) record["size"] = *r.size;
    // A name the leftover cleaner knows, so one left by a kill goes at the next start.
    const std::string recordPath = Layout::PartialRecordFor(savePath);
    const std::string temp = Layout::PartialRecordTempFor(savePath);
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
    const std::string recordPath = Layout::PartialRecordFor(savePath);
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
    const auto text = files::ReadSmallText(Layout::PartialRecordFor(savePath), 4096);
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
    const std::string partial = Layout::PartialFor(savePath);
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
    const std::string partial = Layout::PartialFor(savePath);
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

}  // namespace

ModuleDownload::ModuleDownload(ModuleDownloadRequest request, Progress progress)
    : mRequest(std::move(request)), mProgress(std::move(progress)) {}

ModuleDownload::~ModuleDownload() = default;

std::optional<std::string> ModuleDownload::PrepareFolder() {
    const std::string folder = files::DirectoryName(mRequest.savePath);
    std::string error;
    if (!folder.empty() && files::IsLink(folder) && !ClearPath(folder, error)) return error;
    if (!folder.empty() && !files::DirectoryExists(folder) && !files::CreateDirectory(folder, &error)) return error;
    // The module in place stays until a verified replacement is ready; only a stale partial
    // download from an earlier attempt goes.
    if (!ClearPath(Layout::DownloadFor(mRequest.savePath), error)) return error;
    return std::nullopt;
}

engine::RoutineOf<ModuleDownloadResult> ModuleDownload::Run() {
    if (auto error = PrepareFolder()) {
        // Nothing a retry in this run could mend.
        co_return ModuleDownloadResult{ModuleDownloadResult::Outcome::FolderUnusable, *error,
                                       "the data folder cannot take the download: " + *error};
    }
    const std::string tempPath = Layout::DownloadFor(mRequest.savePath);
    AttemptEnd attempt = co_await Attempt();
    if (!attempt) co_return Fail(std::move(attempt.error()));
    // The kept module that last ran well stays beside the new one as the last-good copy.
    if (mRequest.guard) mRequest.guard->BeforeReplaceKept();
    std::string error;
    if (!files::MoveOver(tempPath, mRequest.savePath, &error))
        co_return Fail({error, "the module download could not be kept in the data folder: " + error});
    Log::Error("下载结果：" + mRequest.savePath);
    mCurrent.reset();
    co_return ModuleDownloadResult{ModuleDownloadResult::Outcome::Kept, {}, {}};
}

ModuleDownloadResult ModuleDownload::Fail(Failure failure) {
    mCurrent.reset();  // closes the temporary file before it goes
    files::DeleteFile(Layout::DownloadFor(mRequest.savePath));  // unlinks a link itself, never what it names
    return {ModuleDownloadResult::Outcome::Failed, std::move(failure.failure), std::move(failure.cause)};
}

engine::RoutineOf<ModuleDownload::AttemptEnd> ModuleDownload::Attempt() {
    if (!mRequest.key)
        co_return engine::Unexpected(Failure{"the app carries no valid code key",
                                             "the module download: the app's \"codekey\" is not a valid key"});
    // The signature comes first and is exactly its size: a server that cannot sign costs no
    // module download, and an endless answer costs nothing.
    mSigUrl = SignatureUrl(mRequest.url);
    auto sigReq = engine::WebRequest::Get(mSigUrl);
    sigReq->SetTimeout(mRequest.limits.timeoutSeconds);
    sigReq->SetMaxBodyBytes(kSignatureBytes);
    sigReq->AcceptCompressed();
    if (mRequest.remoteOnly) sigReq->SetRemoteOnly();
    sigReq->Send();
    // A patch is small and asked for while the signature comes (once the patch index says it is
    // there), so the answers come in about one wait; it is used only once the signature is in, and
    // dropped unused when the signature fails.
    auto patchReq = co_await RequestPatch();
    co_await *sigReq;
    if (AttemptEnd signature = TakeSignature(*sigReq); !signature) co_return signature;
    sigReq.reset();
    if (patchReq && co_await PatchAttempt(std::move(patchReq))) co_return AttemptEnd{};
    co_return co_await WholeModule();
}

ModuleDownload::AttemptEnd ModuleDownload::TakeSignature(const engine::WebRequest& sigReq) {
    if (sigReq.result() != engine::WebRequestResult::Success)
        return engine::Unexpected(Failure{"signature not available: " + sigReq.error(),
                                          RequestFailureCause("the module's signature", sigReq, mSigUrl)});
    if (sigReq.data().size() != kSignatureBytes)
        return engine::Unexpected(Failure{"signature check failed: the signature is " +
                                              std::to_string(sigReq.data().size()) + " bytes, not " +
                                              std::to_string(kSignatureBytes),
                                          "the module's signature: " + mSigUrl + " is not a signature file"});
    mSignature = sigReq.data();
    return {};
}

bool ModuleDownload::HoldBase() {
    // The module this device holds, which a patch applies to: the kept download before its
    // trailer, else the module packaged with the app at the app's version.
    if (const auto trailer = ReadFileTrailer(mRequest.savePath)) {
        mHeldPath = mRequest.savePath;
        mHeldSize = trailer->moduleSize;
        mHeldVersion = trailer->version;
        return true;
    }
    if (!mRequest.appVersion) return false;
    mHeldPath = mRequest.packagedModule;
    mHeldSize.reset();
    mHeldVersion = *mRequest.appVersion;
    return true;
}

std::shared_ptr<engine::WebRequest> ModuleDownload::PatchRequest(const std::string& path, std::uint64_t maxBytes) const {
    // Patches and their index lie beside the module (paths the versions alone give; the version
    // held is checked there before it names anything).
    const std::string& url = mRequest.url;
    const std::string moduleFile = VersionedModuleFile(kMainModule, mRequest.version);
    if (url.size() <= moduleFile.size() || !url.ends_with("/" + moduleFile)) return nullptr;
    auto req = engine::WebRequest::Get(url.substr(0, url.size() - moduleFile.size()) + path);
    const ModuleDownloadLimits& limits = mRequest.limits;
    req->SetTimeout(limits.timeoutSeconds);
    // A stalled patch must not hold up the fallback for the whole-request limit, nor one
    // trickled just fast enough to pass the stall limit.
    req->SetStallLimit(limits.patchStallSeconds);
    req->SetTimeBudget(limits.patchSeconds, limits.patchBytesPerSecond);
    req->SetMaxBodyBytes(maxBytes);
    if (mRequest.remoteOnly) req->SetRemoteOnly();
    return req;
}

engine::RoutineOf<std::shared_ptr<engine::WebRequest>> ModuleDownload::RequestPatch() {
    if (!HoldBase()) co_return nullptr;
    const auto patchPath = ModulePatchPath(kMainModule, mHeldVersion, mRequest.version);
    const auto indexPath = PatchIndexPath(kMainModule, mRequest.version);
    if (!patchPath || !indexPath) co_return nullptr;
    const std::uint64_t patchLimit = std::min(mRequest.limits.patchBytesLimit, mRequest.limits.moduleBytesLimit);
    auto indexReq = PatchRequest(*indexPath, kPatchIndexMaxBytes);
    if (!indexReq) co_return nullptr;
    indexReq->Send();
    co_await *indexReq;
    const std::string from = "the patch from " + mHeldVersion + " to " + mRequest.version + " ";
    if (indexReq->result() == engine::WebRequestResult::Success) {
        const auto& body = indexReq->data();
        std::string why;
        const auto index = ParsePatchIndex(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), &why);
        if (!index) {
            Log::Info("The server's patch index " + indexReq->url() + " cannot be read (" + why +
                      "); downloading the whole module");
            co_return nullptr;
        }
        const PatchIndexEntry* entry = index->Find(mHeldVersion);
        if (!entry) {
            Log::Info("The server lists no patch from " + mHeldVersion + " to " + mRequest.version +
                      "; downloading the whole module");
            co_return nullptr;
        }
        // What the index says of it, checked before it costs a request.
        std::uint64_t heldBytes = 0;
        if (mHeldSize) {
            heldBytes = *mHeldSize;
        } else if (struct stat st {}; ::lstat(mHeldPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            heldBytes = static_cast<std::uint64_t>(st.st_size);
        }
        if (entry->baseBytes && *entry->baseBytes != heldBytes) {
            Log::Info(from + "is for another build of " + mHeldVersion + " (a base of " +
                      std::to_string(*entry->baseBytes) + " bytes, not " + std::to_string(heldBytes) +
                      "); downloading the whole module");
            co_return nullptr;
        }
        if (entry->bytes > patchLimit) {
            Log::Info(from + "is larger than the limit of " + std::to_string(patchLimit) +
                      " bytes; downloading the whole module");
            co_return nullptr;
        }
    } else if (indexReq->responseCode() < 400) {
        // No answer at all: the patch would fare no better.
        Log::Info("The server's patch index is not available: " + indexReq->error() + "; downloading the whole module");
        co_return nullptr;
    }
    // Listed, or the server has no index (an error answer, as for any file it lacks): asked for.
    auto patchReq = PatchRequest(*patchPath, patchLimit);
    patchReq->Send();
    co_return patchReq;
}

engine::RoutineOf<bool> ModuleDownload::PatchAttempt(std::shared_ptr<engine::WebRequest> patchReq) {
    const std::string from = "the patch from " + mHeldVersion + " to " + mRequest.version + " ";
    // Small, and held in memory: it is decoded against the module held once it is all here.
    mCurrent = std::move(patchReq);
    co_await *mCurrent;
    // It may have ended before it was shown at all: it came with the signature.
    if (mProgress) mProgress(*mCurrent);
    if (mCurrent->result() != engine::WebRequestResult::Success) {
        // A server without patches answers 404 to each: that is no news for the log.
        if (mCurrent->responseCode() != 404)
            Log::Info(from + "is not available: " + mCurrent->error() + "; downloading the whole module");
        co_return false;
    }
    std::vector<std::uint8_t> patch = mCurrent->TakeData();
    // No larger than the module it makes, or it saves nothing (the packer publishes none such).
    if (const auto made = PatchResultSize(patch.data(), patch.size()); made && patch.size() > *made) {
        Log::Info(from + "is larger than the module it makes; downloading the whole module");
        co_return false;
    }
    co_return co_await ApplyPatch(std::move(patch));
}

engine::RoutineOf<bool> ModuleDownload::ApplyPatch(std::vector<std::uint8_t> patch) {
    // Whatever goes wrong, the whole module is downloaded next, in the same pass.
    const std::string from = "the patch from " + mHeldVersion + " to " + mRequest.version + " ";
    const auto fallBack = [&](const std::string& why) { Log::Info(from + why + "; downloading the whole module"); };
    std::string error;
    auto base = PatchBase::MapFile(mHeldPath, mHeldSize, &error);
    if (!base) {
        fallBack("has no module to apply to: " + error);
        co_return false;
    }
    const std::string tempPath = Layout::DownloadFor(mRequest.savePath);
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
        fallBack("cannot be written: " + tempPath + ": " + engine::ErrnoText(errno));
        co_return false;
    }
    engine::Sha256 digest;
    const auto write = WriteToFd(out.fd);
    PatchLimits limits;
    limits.maxOutputBytes = mRequest.limits.moduleBytesLimit;
    limits.maxPatchBytes = patch.size();
    limits.requireDeclaredSize = true;  // the result is then held to its size as it decodes
    // Wide enough for the module held and a new one somewhat larger; a patch asking more of the
    // device's memory is refused.
    const std::uint64_t span = base->size() + std::min<std::uint64_t>(limits.maxOutputBytes, 2 * base->size() + (16 << 20));
    limits.windowLogMax = std::clamp(static_cast<int>(std::bit_width(span)), 27, 31);
    bool ok = true;
    std::optional<engine::Sha256Digest> made;
    {
        // A method that checks the result's SHA-256 itself hands it over for the signature check;
        // only for another is the result digested here. Its first bytes say which before any
        // result comes.
        const PatchDecoder* method = nullptr;
        PatchDecoder decoder(
            *base,
            [&](const std::uint8_t* data, std::size_t size, std::string* why) {
                if (method->Method() != PatchMethod::ByteDiff) digest.Update(data, size);
                return write(data, size, why);
            },
            limits);
        method = &decoder;
        // In slices, a frame apart, so the boot screen keeps moving while a large module is built.
        constexpr std::size_t kSlice = std::size_t(256) << 10;
        for (std::size_t at = 0; ok && at < patch.size(); at += kSlice) {
            ok = decoder.Feed(patch.data() + at, std::min(kSlice, patch.size() - at));
            if (ok && at + kSlice < patch.size()) co_await engine::NextFrame{};
        }
        ok = ok && decoder.Finish();
        if (!ok) error = decoder.Error();
        made = decoder.Method() == PatchMethod::ByteDiff ? decoder.ResultSha256() : digest.Final();
        if (ok && !made) {
            ok = false;
            error = "the patch's result has no digest";
        }
    }
    if (::close(std::exchange(out.fd, -1)) != 0 && ok) {
        ok = false;
        error = "cannot write " + tempPath;
    }
    if (ok && !SealVerified(tempPath, *made, mRequest.version, mSignature, *mRequest.key, error)) ok = false;
    if (!ok) {
        files::DeleteFile(tempPath);
        fallBack("failed: " + error);
        co_return false;
    }
    Log::Info("Built code version " + mRequest.version + " from " + mHeldVersion + " with a patch of " +
              std::to_string(patch.size()) + " bytes");
    // A part of the whole module kept from an earlier attempt is of no more use.
    DropPartial(mRequest.savePath);
    co_return true;
}

void ModuleDownload::StartTransfer(std::uint64_t heldBytes, const std::string& validator, std::shared_ptr<bool> recorded) {
    // Created new when starting from nothing: anything that appears at the name meanwhile fails
    // the download, it is not written through. The size limit holds for the announced length and
    // while it arrives.
    mCurrent = engine::WebRequest::GetToFile(mRequest.url, Layout::PartialFor(mRequest.savePath), heldBytes == 0);
    mCurrent->SetTimeout(mRequest.limits.timeoutSeconds);
    mCurrent->SetStallLimit(mRequest.limits.stallSeconds);  // a stalled transfer fails early and keeps its part
    mCurrent->SetMaxBodyBytes(mRequest.limits.moduleBytesLimit);
    mCurrent->AcceptCompressed();  // signed and digested as decoded; not asked for when resuming
    if (heldBytes > 0) mCurrent->SetResumeFrom(heldBytes, validator);
    if (mRequest.remoteOnly) mCurrent->SetRemoteOnly();
    mCurrent->DigestBody();  // checked below without reading the file again
    mCurrent->OnAnswer([recorded, savePath = mRequest.savePath, url = mRequest.url,
                        version = mRequest.version](const engine::WebAnswer& answer) {
        *recorded = RecordAnswer(answer, savePath, url, version, *recorded);
    });
}

engine::RoutineOf<ModuleDownload::AttemptEnd> ModuleDownload::WholeModule() {
    // A download cut off earlier, by an error or a kill, continues from the part held when it is
    // the same file. The transfer writes the partial file itself, recorded as soon as the answer
    // says it can be resumed, so whatever reached the disk before a kill is there next time.
    const std::string& savePath = mRequest.savePath;
    HeldPartial held = TakeHeldPartial(savePath, mRequest.url, mRequest.version);
    for (;;) {
        // The record on disk describes the part held until the answer says otherwise.
        auto recorded = std::make_shared<bool>(held.bytes > 0);
        StartTransfer(held.bytes, held.validator, recorded);
        co_await *mCurrent;
        const bool resumed = held.bytes > 0;
        held = {};
        if (resumed && mCurrent->responseCode() == 416) {
            // The part held does not fit the file served: start over in this same attempt.
            Log::Info("The kept part of the download does not fit the served file; downloading it whole");
            DropPartial(savePath);
            continue;
        }
        if (mCurrent->result() != engine::WebRequestResult::Success) {
            Failure failure{mCurrent->error(), RequestFailureCause("the module download", *mCurrent, mRequest.url)};
            if (resumed && mCurrent->responseCode() >= 400) {
                // The server answered the range with an error: one that refuses ranges would do
                // so at every attempt. The part goes, so the next one, in this run or after a
                // restart, asks for the whole file. No answer at all (out of reach) keeps it.
                Log::Info("The server refused to continue the download; the next attempt downloads it whole");
                DropPartial(savePath);
            } else {
                KeepOrDropPartial(*mCurrent, *recorded, savePath);
            }
            co_return engine::Unexpected(std::move(failure));
        }
        if (auto end = SealTransfer(resumed)) co_return std::move(*end);
    }
}

std::optional<ModuleDownload::AttemptEnd> ModuleDownload::SealTransfer(bool resumed) {
    const std::string& savePath = mRequest.savePath;
    const std::string tempPath = Layout::DownloadFor(savePath);
    std::string failure;
    // Complete: no longer a part to resume, whatever the check below finds.
    if (!files::MoveOver(Layout::PartialFor(savePath), tempPath, &failure)) {
        DropPartial(savePath);
        return engine::Unexpected(Failure{failure, "the module download could not be kept in the data folder: " + failure});
    }
    files::DeleteFile(Layout::PartialRecordFor(savePath));
    const auto& digest = mCurrent->bodyDigest();
    if (digest && SealVerified(tempPath, *digest, mRequest.version, mSignature, *mRequest.key, failure)) return AttemptEnd{};
    if (!digest) failure = "signature check failed: signature does not match";
    const bool signatureFailed = failure.rfind("signature check failed", 0) == 0;
    if (resumed && signatureFailed) {
        // The part held may have been torn (a power loss, a file changed under the same
        // validator): the whole module once more, from nothing, in this same attempt.
        Log::Info("The resumed download does not verify; downloading it whole");
        files::DeleteFile(tempPath);
        return std::nullopt;
    }
    std::string cause = signatureFailed ? "the module download: " + mRequest.url + " does not verify as code version " +
                                              mRequest.version + " against " + mSigUrl
                                        : "the module download could not be kept in the data folder: " + failure;
    return engine::Unexpected(Failure{std::move(failure), std::move(cause)});
}

}  // namespace hotshell
