#include "MainScripts/Update/ModuleDownload.h"

#include <algorithm>
#include <atomic>
#include <thread>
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
#include "Engine/Net/WebRequestInternal.h"
#include "Engine/Code/ModuleImage.h"
#include "MainScripts/Update/BuiltModule.h"
#include "MainScripts/Update/ContentLayout.h"
#include "MainScripts/Update/DataFolderLayout.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/ModulePatch.h"
#include "MainScripts/Update/PatchDecoder.h"
#include "MainScripts/Update/PatchIndex.h"
#include "MainScripts/Update/RequestFailure.h"
#include "MainScripts/Update/RetryDelay.h"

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
                  const std::vector<std::uint8_t>& signature, const std::vector<KeyedSignature>& keyed,
                  const CodeKeys& keys, std::string& failure) {
    if (!VerifyCodeDigest(keys, digest, version, signature, keyed)) {
        failure = keyed.empty() ? "signature check failed: signature does not match"
                                : "signature check failed: fewer than " + std::to_string(keys.role.threshold) +
                                      " of the release code keys sign it";
        return false;
    }
    return AppendToFile(tempPath, TrailerFor(signature, keyed, version), failure);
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

// How many bytes of the file at `version` the kept partial download holds, with their validator
// and the server (of `urls`, the file's address on each) that sent them; anything held that is not
// the start of that file is discarded (bytes 0).
struct HeldPartial {
    std::string validator;
    std::uint64_t bytes = 0;
    std::size_t server = 0;
};
HeldPartial TakeHeldPartial(const std::string& savePath, const std::vector<std::string>& urls, const std::string& version) {
    const auto record = ReadPartialRecord(savePath);
    const auto at = record ? std::find(urls.begin(), urls.end(), record->url) : urls.end();
    const bool matches = record && at != urls.end() && record->version == version && !record->validator.empty() &&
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
    return {record->validator, held, static_cast<std::size_t>(at - urls.begin())};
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
    UseServer(ListServers());
    AttemptEnd attempt = co_await Attempt();
    if (!attempt) co_return Fail(std::move(attempt.error()));
    // The kept module that last ran well stays beside the new one as the last-good copy.
    if (mRequest.guard) mRequest.guard->BeforeReplaceKept();
    std::string error;
    if (!files::MoveOver(tempPath, mRequest.savePath, &error))
        co_return Fail({error, "the module download could not be kept in the data folder: " + error});
    Log::Error("下载结果：" + mRequest.savePath);
    // Built from a patch at the boot: the memory file it was decoded into is the one the load
    // uses, so the kept file is not copied into a new one. During play it is not kept in memory.
    if (auto built = std::move(mBuilt); built && !mRequest.background) {
        if (const auto identity = engine::code::IdentityOf(mRequest.savePath)) {
            built->path = mRequest.savePath;
            built->identity = *identity;
            OfferBuiltModule(std::move(*built));
        }
    }
    // The whole module's request stays in view: it begins on the worker and may have ended before
    // any frame showed it, and whoever follows the download frame by frame still sees what came.
    if (!mWhole) mCurrent.reset();
    co_return ModuleDownloadResult{ModuleDownloadResult::Outcome::Kept, {}, {}};
}

ModuleDownloadResult ModuleDownload::Fail(Failure failure) {
    mCurrent.reset();  // closes the temporary file before it goes
    files::DeleteFile(Layout::DownloadFor(mRequest.savePath));  // unlinks a link itself, never what it names
    return {ModuleDownloadResult::Outcome::Failed, std::move(failure.failure), std::move(failure.cause),
            failure.retryAfterSeconds};
}

std::size_t ModuleDownload::ListServers() {
    mUrls.clear();
    const auto& mirrors = mRequest.mirrors;
    if (const auto place = mirrors ? mirrors->Locate(mRequest.url) : std::nullopt) {
        for (std::size_t i = 0; i < mirrors->Size(); ++i) mUrls.push_back(mirrors->Url(i, place->file));
        return place->index;
    }
    mUrls.push_back(mRequest.url);
    return 0;
}

void ModuleDownload::UseServer(std::size_t index) {
    mServer = index;
    mUrl = mUrls.at(index);
    // An app with a key list takes the signatures that name their keys (".sigs").
    mSigUrl = SignatureUrl(mUrl, mRequest.key && !mRequest.key->bare ? ".sigs" : ".sig");
}

std::optional<std::size_t> ModuleDownload::NextServer(const engine::WebRequest& failed, std::size_t index,
                                                      std::size_t& tried) {
    if (mUrls.size() < 2 || !AnotherServerMayAnswer(failed)) return std::nullopt;
    if (++tried >= mUrls.size()) {
        // All down: the next attempt starts over at the first, which may be back by then.
        mRequest.mirrors->StartOver();
        return std::nullopt;
    }
    const std::size_t next = mRequest.mirrors->Next(index);
    Log::Info("The content server failed for " + failed.url() + " (" +
              (failed.error().empty() ? std::string(engine::WebRequestResultName(failed.result())) : failed.error()) +
              "); trying " + mRequest.mirrors->Bases()[next]);
    return next;
}

engine::RoutineOf<ModuleDownload::AttemptEnd> ModuleDownload::Attempt() {
    if (!mRequest.key)
        co_return engine::Unexpected(Failure{"the app carries no valid code key",
                                             "the module download: the app's \"codekey\" is not a valid key"});
    // The signature comes first and is exactly its size: a server that cannot sign costs no
    // module download, and an endless answer costs nothing. A server that is down gives way to
    // the next one listed, for the signature and everything after it.
    // An app with a key list takes the signatures that name their keys (".sigs").
    const bool bare = mRequest.key->bare;
    std::shared_ptr<engine::WebRequest> sigReq, indexReq;
    ModuleTransfer early;
    for (std::size_t tried = 0;;) {
        sigReq = engine::WebRequest::Get(mSigUrl);
        sigReq->SetTimeout(mRequest.limits.timeoutSeconds);
        sigReq->SetStallLimit(mRequest.limits.stallSeconds);  // a server that stalls is as good as down
        sigReq->SetMaxBodyBytes(bare ? kSignatureBytes : kMaxCodeSignaturesFileBytes);
        sigReq->AcceptCompressed();
        if (mRequest.remoteOnly) sigReq->SetRemoteOnly();
        sigReq->Send();
        // The patch index is asked for beside the signature: a patch is used only when the index
        // lists it for the module held, and only once the signature is in.
        indexReq = SendPatchIndex();
        early = SendModuleAfter(*sigReq, indexReq.get());
        co_await *sigReq;
        if (sigReq->result() == engine::WebRequestResult::Success) break;
        const auto next = NextServer(*sigReq, mServer, tried);
        if (!next) break;
        indexReq.reset();
        early = {};
        UseServer(*next);
    }
    if (AttemptEnd signature = TakeSignature(*sigReq); !signature) co_return signature;
    if (mRequest.mirrors) mRequest.mirrors->Keep(mServer);
    sigReq.reset();
    auto patchReq = co_await PatchListedIn(indexReq);
    // An index that came held the early request back: a new one goes if no patch serves.
    if (indexReq && indexReq->result() == engine::WebRequestResult::Success) early = {};
    if (patchReq && co_await PatchAttempt(std::move(patchReq))) co_return AttemptEnd{};
    co_return co_await WholeModule(std::move(early));
}

ModuleDownload::ModuleTransfer ModuleDownload::SendModuleAfter(engine::WebRequest& sigReq, engine::WebRequest* indexReq) {
    // The whole module is asked for now too, held back on the worker until the signature is in,
    // whole and (a bare one) exactly its size, and no patch index came: it begins the moment those
    // answers are in, not a frame later when the main thread takes them up. It never begins
    // otherwise, and goes with the attempt when not used. A signature file that names its keys
    // has no one size: any whole answer lets it begin, and a file that does not parse stops it.
    ModuleTransfer early = NewTransfer(false);
    // A part held from another server is continued there (WholeModule): nothing goes ahead, so
    // that no two transfers ever write the one partial file.
    if (early.resumed && early.partServer != mServer) return {};
    const std::optional<std::uint64_t> signatureSize =
        mRequest.key->bare ? std::optional<std::uint64_t>(kSignatureBytes) : std::nullopt;
    if (indexReq)
        engine::SendAfter(*early.request, {{&sigReq, true, signatureSize}, {indexReq, false, std::nullopt}});
    else
        engine::SendAfter(*early.request, {{&sigReq, true, signatureSize}});
    return early;
}

ModuleDownload::AttemptEnd ModuleDownload::TakeSignature(const engine::WebRequest& sigReq) {
    if (sigReq.result() != engine::WebRequestResult::Success)
        return engine::Unexpected(Failure{"signature not available: " + sigReq.error(),
                                          RequestFailureCause("the module's signature", sigReq, mSigUrl),
                                          ServerRetryDelay(sigReq)});
    if (!mRequest.key->bare) {
        auto keyed = ParseCodeSignatures(sigReq.data().data(), sigReq.data().size());
        if (!keyed)
            return engine::Unexpected(Failure{"signature check failed: the signature file is malformed",
                                              "the module's signatures: " + mSigUrl + " is not a signature file"});
        mKeyed = std::move(*keyed);
        return {};
    }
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
    // A download during play applies to the module that runs.
    if (const auto held = mRequest.heldModule.empty() ? std::nullopt : ReadFileTrailer(mRequest.heldModule)) {
        mHeldPath = mRequest.heldModule;
        mHeldSize = held->moduleSize;
        mHeldVersion = held->version;
        return true;
    }
    if (!mRequest.appVersion) return false;
    mHeldPath = mRequest.packagedModule;
    mHeldSize.reset();
    mHeldVersion = *mRequest.appVersion;
    return true;
}

std::shared_ptr<engine::WebRequest> ModuleDownload::PatchRequest(const std::string& path, std::uint64_t maxBytes) const {
    // Patches and their index lie beside the module on the server in use (paths the versions
    // alone give; the version held is checked there before it names anything).
    const std::string& url = mUrl;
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
    if (limits.bytesPerSecond > 0) req->SetMaxBytesPerSecond(limits.bytesPerSecond);
    if (mRequest.remoteOnly) req->SetRemoteOnly();
    return req;
}

std::shared_ptr<engine::WebRequest> ModuleDownload::SendPatchIndex() {
    if (!HoldBase()) return nullptr;
    const auto patchPath = ModulePatchPath(kMainModule, mHeldVersion, mRequest.version);
    const auto indexPath = PatchIndexPath(kMainModule, mRequest.version);
    if (!patchPath || !indexPath) return nullptr;
    auto indexReq = PatchRequest(*indexPath, kPatchIndexMaxBytes);
    if (indexReq) indexReq->Send();
    return indexReq;
}

engine::RoutineOf<std::shared_ptr<engine::WebRequest>> ModuleDownload::PatchListedIn(
    std::shared_ptr<engine::WebRequest> indexReq) {
    // No index, or none that answers: no patch is asked for (the server lists every patch it has).
    if (!indexReq) co_return nullptr;
    co_await *indexReq;
    if (indexReq->result() != engine::WebRequestResult::Success) {
        if (indexReq->responseCode() != 404)
            Log::Info("The server's patch index is not available: " + indexReq->error() + "; downloading the whole module");
        co_return nullptr;
    }
    const std::string from = "the patch from " + mHeldVersion + " to " + mRequest.version + " ";
    const std::uint64_t patchLimit = std::min(mRequest.limits.patchBytesLimit, mRequest.limits.moduleBytesLimit);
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
    auto patchReq = PatchRequest(*ModulePatchPath(kMainModule, mHeldVersion, mRequest.version), patchLimit);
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
    PatchLimits limits;
    limits.maxOutputBytes = mRequest.limits.moduleBytesLimit;
    limits.maxPatchBytes = patch.size();
    limits.requireDeclaredSize = true;  // the result is then held to its size as it decodes
    // Wide enough for the module held and a new one somewhat larger; a patch asking more of the
    // device's memory is refused.
    const std::uint64_t span = base->size() + std::min<std::uint64_t>(limits.maxOutputBytes, 2 * base->size() + (16 << 20));
    limits.windowLogMax = std::clamp(static_cast<int>(std::bit_width(span)), 27, 31);
    // Decoded straight into the memory file the module is loaded from: its size is the one the
    // patch declares, and the decoder holds the result to it.
    const auto declared = PatchResultSize(patch.data(), patch.size());
    if (!declared) {
        // Not a patch, one cut short in its header or one that names no size: the decoder says which.
        PatchDecoder probe(*base, [](const std::uint8_t*, std::size_t, std::string*) { return false; }, limits);
        const bool probed = probe.Feed(patch.data(), patch.size()) && probe.Finish();
        fallBack("failed: " + (probed || probe.Error().empty() ? std::string("the patch declares no size") : probe.Error()));
        co_return false;
    }
    if (*declared > limits.maxOutputBytes) {
        fallBack("failed: the patched module would be " + std::to_string(*declared) + " bytes, more than the limit of " +
                 std::to_string(limits.maxOutputBytes));
        co_return false;
    }
    // At the boot the result is decoded into the memory file the module is loaded from next.
    // During play it is not loaded next: a method that streams (all but the in-place one) writes
    // it to the kept file's temporary file as it decodes, in bounded memory.
    const bool intoMemory = !mRequest.background || PatchMethodOf(patch.data(), patch.size()) == PatchMethod::InPlace;
    const std::string tempPath = Layout::DownloadFor(mRequest.savePath);
    // Created new: anything that appears at the name meanwhile fails the patch, it is not
    // written through.
    const auto openTemp = [&] { return ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644); };
    struct File {
        int fd = -1;
        // A routine stopped between slices closes it too.
        ~File() {
            if (fd >= 0) ::close(fd);
        }
    } out;
    std::optional<engine::code::ModuleImage> image;
    std::span<std::uint8_t> room;
    if (intoMemory) {
        image = engine::code::ModuleImage::WithSize(static_cast<std::size_t>(*declared), &error);
        room = image ? image->Writable() : std::span<std::uint8_t>{};
        if (!image || (room.empty() && *declared > 0)) {
            fallBack("has no memory to be decoded into" + (error.empty() ? std::string() : ": " + error));
            co_return false;
        }
    } else if ((out.fd = openTemp()) < 0) {
        fallBack("cannot be written: " + tempPath + ": " + engine::ErrnoText(errno));
        co_return false;
    }
    bool ok = true;
    std::optional<engine::Sha256Digest> made;
    {
        engine::Sha256 digest;
        const PatchDecoder* method = nullptr;
        const auto write = WriteToFd(out.fd);
        const auto decoder = intoMemory ? std::make_unique<PatchDecoder>(*base, room, limits)
                                        : std::make_unique<PatchDecoder>(
                                              *base,
                                              [&](const std::uint8_t* data, std::size_t size, std::string* why) {
                                                  if (method->Method() == PatchMethod::ReferencePrefix)
                                                      digest.Update(data, size);
                                                  return write(data, size, why);
                                              },
                                              limits);
        method = decoder.get();
        constexpr std::size_t kSlice = std::size_t(256) << 10;
        const auto feed = [&](std::size_t at) { return decoder->Feed(patch.data() + at, std::min(kSlice, patch.size() - at)); };
        if (mRequest.background) {
            // During play the decoding, its writes and its digest run on a worker; the routine
            // only looks in once a frame. Stopped meanwhile, the worker ends at its next slice and
            // is joined before the decoder it uses goes.
            struct Worker {
                std::atomic<bool> stop{false};
                std::atomic<bool> done{false};
                std::thread thread;
                ~Worker() {
                    stop = true;
                    if (thread.joinable()) thread.join();
                }
            } worker;
            worker.thread = engine::StartThread("hotshell-patch", [&] {
                for (std::size_t at = 0; ok && !worker.stop && at < patch.size(); at += kSlice) ok = feed(at);
                ok = ok && !worker.stop && decoder->Finish();
                worker.done = true;
            });
            while (!worker.done) co_await engine::NextFrame{};
            worker.thread.join();
        } else {
            // In slices, a frame apart, so the boot screen keeps moving while a large module is built.
            for (std::size_t at = 0; ok && at < patch.size(); at += kSlice) {
                ok = feed(at);
                if (ok && at + kSlice < patch.size()) co_await engine::NextFrame{};
            }
            ok = ok && decoder->Finish();
        }
        if (!ok) error = decoder->Error();
        // A method that checks the result's SHA-256 itself hands it over for the signature check;
        // only for another is the result digested here.
        if (decoder->Method() != PatchMethod::ReferencePrefix)
            made = decoder->ResultSha256();
        else
            made = intoMemory ? engine::Sha256::Of(room.data(), room.size()) : digest.Final();
        if (ok && !made) {
            ok = false;
            error = "the patch's result has no digest";
        }
    }
    // From the memory file the kept file is written as a whole download is: its trailer goes on
    // once the signature checks out, and it becomes current by one rename.
    if (ok && intoMemory) {
        if ((out.fd = openTemp()) < 0) {
            fallBack("cannot be written: " + tempPath + ": " + engine::ErrnoText(errno));
            co_return false;
        }
        ok = image->CopyTo(out.fd, &error);
    }
    if (out.fd >= 0 && ::close(std::exchange(out.fd, -1)) != 0 && ok) {
        ok = false;
        error = "cannot write " + tempPath;
    }
    if (ok && !SealVerified(tempPath, *made, mRequest.version, mSignature, mKeyed, *mRequest.key, error)) ok = false;
    if (ok && !mRequest.background) {
        if (image && image->Append(TrailerFor(mSignature, mKeyed, mRequest.version)))
            mBuilt = std::make_unique<BuiltModule>(BuiltModule{{}, {}, std::move(*image), *declared, *made});
    }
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

ModuleDownload::ModuleTransfer ModuleDownload::NewTransfer(bool fromNothing) {
    // A download cut off earlier, by an error or a kill, continues from the part held when it is
    // the same file. The transfer writes the partial file itself, recorded as soon as the answer
    // says it can be resumed, so whatever reached the disk before a kill is there next time.
    const HeldPartial held = fromNothing ? HeldPartial{} : TakeHeldPartial(mRequest.savePath, mUrls, mRequest.version);
    // The record on disk describes the part held until the answer says otherwise.
    auto recorded = std::make_shared<bool>(held.bytes > 0);
    // Created new when starting from nothing: anything that appears at the name meanwhile fails
    // the download, it is not written through. The size limit holds for the announced length and
    // while it arrives.
    auto req = engine::WebRequest::GetToFile(mUrl, Layout::PartialFor(mRequest.savePath), held.bytes == 0);
    req->SetTimeout(mRequest.limits.timeoutSeconds);
    req->SetStallLimit(mRequest.limits.stallSeconds);  // a stalled transfer fails early and keeps its part
    req->SetMaxBodyBytes(mRequest.limits.moduleBytesLimit);
    if (!mPlain) req->AcceptCompressed();  // signed and digested as decoded; not asked for when resuming
    if (held.bytes > 0) req->SetResumeFrom(held.bytes, held.validator);
    if (mRequest.remoteOnly) req->SetRemoteOnly();
    req->DigestBody();  // checked below without reading the file again
    if (mRequest.limits.bytesPerSecond > 0) req->SetMaxBytesPerSecond(mRequest.limits.bytesPerSecond);
    req->OnAnswer([recorded, savePath = mRequest.savePath, url = mUrl,
                   version = mRequest.version](const engine::WebAnswer& answer) {
        *recorded = RecordAnswer(answer, savePath, url, version, *recorded);
    });
    return {std::move(req), std::move(recorded), held.bytes > 0, held.server};
}

engine::RoutineOf<ModuleDownload::AttemptEnd> ModuleDownload::WholeModule(ModuleTransfer early) {
    const std::string& savePath = mRequest.savePath;
    ModuleTransfer transfer = early.request ? std::move(early) : NewTransfer(false);
    if (transfer.resumed && transfer.partServer != mServer) {
        // A range continues the file only from the server that sent its first part: another
        // server's validator would not match it.
        Log::Info("Continuing the download from " + mUrls[transfer.partServer] + ", which sent its first part");
        UseServer(transfer.partServer);
        transfer = NewTransfer(false);
    }
    for (std::size_t tried = 0;;) {
        mCurrent = transfer.request;
        co_await *mCurrent;
        // It begins on the worker and may have ended before any frame showed it: shown once now.
        if (mProgress) mProgress(*mCurrent);
        const bool resumed = transfer.resumed;
        const bool ownPart = resumed && transfer.partServer == mServer;  // asked of the server that sent the part
        if (resumed && mCurrent->responseCode() == 416) {
            // The part held does not fit the file served: start over in this same attempt.
            Log::Info("The kept part of the download does not fit the served file; downloading it whole");
            DropPartial(savePath);
            transfer = NewTransfer(true);
            continue;
        }
        if (mCurrent->result() == engine::WebRequestResult::DataProcessingError && mCurrent->answerEncoded() && !mPlain) {
            // A coding it cannot decode, or a corrupt coded body: would come again from the same
            // copy, so the module comes uncompressed, in this same attempt.
            Log::Info("The compressed answer for the module does not decode (" + mCurrent->error() +
                      "); downloading it uncompressed");
            mPlain = true;
            DropPartial(savePath);
            transfer = NewTransfer(true);
            continue;
        }
        if (mCurrent->result() != engine::WebRequestResult::Success) {
            Failure failure{mCurrent->error(), RequestFailureCause("the module download", *mCurrent, mUrl),
                            ServerRetryDelay(*mCurrent)};
            if (ownPart && mCurrent->responseCode() >= 400) {
                // The server answered the range with an error: one that refuses ranges would do
                // so at every attempt. The part goes, so the next one, in this run or after a
                // restart, asks for the whole file. No answer at all (out of reach) keeps it, and
                // so does another server's error: the part's own server may still continue it.
                Log::Info("The server refused to continue the download; the next attempt downloads it whole");
                DropPartial(savePath);
            } else {
                KeepOrDropPartial(*mCurrent, *transfer.recorded, savePath);
            }
            if (const auto next = NextServer(*mCurrent, mServer, tried)) {
                // A part kept goes along: the next server continues it only if it serves the same
                // file under the same validator ("If-Range"), else it sends the whole file.
                UseServer(*next);
                transfer = NewTransfer(false);
                continue;
            }
            co_return engine::Unexpected(std::move(failure));
        }
        if (mRequest.mirrors) mRequest.mirrors->Keep(mServer);
        if (auto end = SealTransfer(resumed)) {
            mWhole = end->has_value();
            co_return std::move(*end);
        }
        transfer = NewTransfer(true);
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
    if (digest && SealVerified(tempPath, *digest, mRequest.version, mSignature, mKeyed, *mRequest.key, failure)) return AttemptEnd{};
    if (!digest) failure = "signature check failed: signature does not match";
    const bool signatureFailed = failure.rfind("signature check failed", 0) == 0;
    if (signatureFailed && mCurrent->answerEncoded() && !mPlain) {
        // A compressed copy that decodes to other bytes (stale beside a replaced file, or kept so
        // by a cache): the file itself may still be right. Once, uncompressed, in this attempt.
        Log::Info("The compressed answer for the module does not verify; downloading it uncompressed");
        mPlain = true;
        files::DeleteFile(tempPath);
        return std::nullopt;
    }
    if (resumed && signatureFailed) {
        // The part held may have been torn (a power loss, a file changed under the same
        // validator): the whole module once more, from nothing, in this same attempt.
        Log::Info("The resumed download does not verify; downloading it whole");
        files::DeleteFile(tempPath);
        return std::nullopt;
    }
    std::string cause = signatureFailed ? "the module download: " + mUrl + " does not verify as code version " +
                                              mRequest.version + " against " + mSigUrl
                                        : "the module download could not be kept in the data folder: " + failure;
    return engine::Unexpected(Failure{std::move(failure), std::move(cause)});
}

}  // namespace hotshell
