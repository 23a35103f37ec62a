#include "MainScripts/Manager/CServerConfig_Summary.h"

#include <ctime>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/IO/Digest.h"
#include "Engine/IO/Files.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Manager/CRelease.h"
#include "MainScripts/Manager/CServerConfig_SummaryInternal.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Update/ContentLayout.h"
#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/Update/DataFolderLayout.h"
#include "MainScripts/Update/KeptKeyList.h"
#include "MainScripts/Update/Trust.h"
#include "MainScripts/Update/RequestFailure.h"
#include "MainScripts/Update/MirrorList.h"
#include "MainScripts/Update/ModuleFiles.h"

namespace json = engine::json;
using engine::Log;

namespace {

// A document that cannot be used at all: logged, no panel, no retry offered.
struct DecodeFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const json::Value& Require(const json::Value& object, const char* key, const char* where) {
    const json::Value* v = json::Find(object, key);
    if (!v) throw DecodeFailure(std::string("Server config: missing key \"") + key + "\" in " + where);
    return *v;
}

// A required string field: the key must be there; a value of another type counts as absent.
std::optional<std::string> RequireString(const json::Value& object, const char* key, const char* where) {
    Require(object, key, where);
    return json::GetString(object, key);
}

// The last configuration sequence this device accepted, kept in the data folder.
std::string SequenceRecordPath() {
    return hotshell::DataFolderLayout(engine::Application::persistentDataPath()).ConfigSequence();
}

// None on a first start, and for a record that is damaged or a link (refused and removed): that
// only lifts the floor until the next accepted configuration writes the record afresh.
std::optional<hotshell::SequenceRecord> AcceptedSequence() {
    const std::string path = SequenceRecordPath();
    if (engine::files::IsLink(path)) {
        Log::Error("Refused a link in the data folder: " + path + " (removed)");
        engine::files::DeleteFile(path);
        return std::nullopt;
    }
    if (!engine::files::EntryExists(path)) return std::nullopt;
    if (!engine::files::FileExists(path)) {
        // A pipe or a folder in its place would hold the read for good; it goes like a damaged record.
        Log::Warning("Damaged " + path + " (not a file); the next accepted configuration writes it afresh");
        engine::files::RemoveEntry(path);
        return std::nullopt;
    }
    const auto text = engine::files::ReadAllText(path);
    auto record = text ? hotshell::ParseSequenceRecord(*text) : std::nullopt;
    if (!record) Log::Warning("Damaged " + path + "; the next accepted configuration writes it afresh");
    return record;
}

// The first of the release fields' problems, as a refusal naming its key path.
void ThrowFirst(const hotshell::ReleaseFieldProblems& problems) {
    if (problems.empty()) return;
    throw DecodeFailure("Server config refused: " + problems.front().where + " " + problems.front().reason);
}

// Why a signed configuration is refused (empty: taken); `taken` is what the record then keeps.
std::string CheckSignature(const std::vector<std::uint8_t>& document, const engine::WebRequest& sigReq,
                           hotshell::SequenceRecord& taken) {
    if (sigReq.result() != engine::WebRequestResult::Success) return "signature not available: " + sigReq.error();
    const auto& key = CAppInfo::Instance().CodeKeyValue();
    if (!key) return "the app carries no valid code key";
    const auto sig = hotshell::ParseConfigSignature(sigReq.data().data(), sigReq.data().size());
    if (!sig) return "the signature file is malformed";
    if (!hotshell::VerifyConfigSignature(document.data(), document.size(), *sig, *key))
        return "signature does not match";
    const engine::Sha256Digest digest = engine::Sha256::Of(document.data(), document.size());
    const auto accepted = AcceptedSequence();
    switch (hotshell::CheckConfigSequence(accepted, sig->sequence, digest)) {
        case hotshell::SequenceVerdict::Older:
            return "sequence " + std::to_string(sig->sequence) + " is older than " +
                   std::to_string(accepted->sequence) + ", accepted before";
        case hotshell::SequenceVerdict::SameSequenceOtherDocument:
            // Another document at a sequence already taken: a replay, or two signed at one sequence.
            return "sequence " + std::to_string(sig->sequence) + " was accepted before for another document";
        case hotshell::SequenceVerdict::Taken:
            break;
    }
    taken = {sig->sequence, digest};
    return {};
}

hotshell::TrustClock Clock() {
    return {static_cast<std::uint64_t>(std::time(nullptr)), CAppInfo::Instance().BuildTime()};
}

// Reads the trust once per process (an app with root keys): the key list kept and the one the
// server handed out, the newer of them kept.
void TakeTrust(const engine::WebRequest* keysReq, const std::string& keysUrl) {
    CAppInfo& app = CAppInfo::Instance();
    const hotshell::DataFolderLayout layout(engine::Application::persistentDataPath());
    hotshell::TrustInputs inputs{.packaged = *app.PackagedRoot(), .clock = Clock()};
    std::string note;
    inputs.held = hotshell::ReadKeptKeyList(layout, &note);
    if (!note.empty()) Log::Error(note);
    if (keysReq && keysReq->result() == engine::WebRequestResult::Success)
        inputs.fetched = keysReq->data();
    else if (keysReq)
        Log::Warning("Key list not available (" + keysUrl + "): " + keysReq->error() + "; using the one kept");
    hotshell::Trust trust = hotshell::LoadTrust(inputs);
    if (!trust.heldProblem.empty()) Log::Warning("Key list refused: " + trust.heldProblem);
    if (!trust.fetchedProblem.empty()) Log::Warning("Key list refused: " + trust.fetchedProblem);
    if (trust.keepFetched) {
        std::string error;
        if (!hotshell::KeepKeyList(layout, *inputs.fetched, &error)) Log::Error("Cannot keep the key list: " + error);
        else Log::Info("Key list version " + std::to_string(trust.keys->body.version) + " (root version " +
                       std::to_string(trust.keys->rootVersion) + ") taken");
    }
    app.SetTrust(std::move(trust));
}

// CheckSignature for an app with root keys: the configuration keys of the trusted key list, by
// the ".sigs" file. `frozen` says why a verified document is not used for an update.
std::string CheckKeyedSignature(const std::vector<std::uint8_t>& document, const engine::WebRequest& sigReq,
                                hotshell::SequenceRecord& taken, std::string& frozen) {
    if (sigReq.result() != engine::WebRequestResult::Success) return "signature not available: " + sigReq.error();
    const auto& trust = CAppInfo::Instance().TrustState();
    if (!trust) return "no trusted key list";
    const hotshell::ConfigVerdict verdict = hotshell::VerifyConfig(*trust, document, sigReq.data(), Clock());
    if (!verdict.verified) return verdict.why;
    const engine::Sha256Digest digest = engine::Sha256::Of(document.data(), document.size());
    const auto accepted = AcceptedSequence();
    switch (hotshell::CheckConfigSequence(accepted, verdict.sequence, digest)) {
        case hotshell::SequenceVerdict::Older:
            return "sequence " + std::to_string(verdict.sequence) + " is older than " +
                   std::to_string(accepted->sequence) + ", accepted before";
        case hotshell::SequenceVerdict::SameSequenceOtherDocument:
            return "sequence " + std::to_string(verdict.sequence) + " was accepted before for another document";
        case hotshell::SequenceVerdict::Taken:
            break;
    }
    taken = {verdict.sequence, digest};
    frozen = verdict.expired;
    return {};
}
// A query that makes `url` an address no cache has seen, so that the origin answers it (a store or
// a content server ignores a query it does not know).
std::string FreshQuery(const std::string& url) {
    static std::mt19937_64 generator{std::random_device{}()};
    char token[17];
    std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(generator()));
    return std::string(url.find('?') == std::string::npos ? "?" : "&") + "fresh=" + token;
}

// The entry's content servers: "resUrl" first, then those of "resUrls" (which lists "resUrl"
// first too, for devices that read only that key). Items that are not addresses are skipped with
// a warning; a list that is not one is ignored. Older entries have "resUrl" alone.
std::vector<std::string> ReadMirrors(const json::Value& entry, const std::string& resUrl) {
    std::vector<std::string> bases{resUrl};
    const json::Value* list = json::Find(entry, "resUrls");
    if (!list) return bases;
    if (!list->is_array()) {
        Log::Warning("Server config: \"resUrls\" is not a list; using \"resUrl\" alone");
        return bases;
    }
    std::size_t skipped = 0;
    for (const json::Value& item : *list) {
        if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
            ++skipped;
            continue;
        }
        const std::string& base = item.get_ref<const std::string&>();
        if (std::find(bases.begin(), bases.end(), base) != bases.end()) continue;
        if (bases.size() == hotshell::MirrorList::kMaxMirrors) {
            Log::Warning("Server config: \"resUrls\" lists more than " +
                         std::to_string(hotshell::MirrorList::kMaxMirrors) + " servers; the rest are not used");
            break;
        }
        bases.push_back(base);
    }
    if (skipped > 0)
        Log::Warning("Server config: " + std::to_string(skipped) + " item" + (skipped == 1 ? "" : "s") +
                     " of \"resUrls\" not a non-empty text; skipped");
    return bases;
}


}  // namespace

void CServerConfig_Summary::Fail(BootFailure failure) {
    if (mReporter) {
        mReporter->ReportFailure(std::move(failure));
        return;
    }
    // Outside the boot (game code refreshing the configuration): the caller owns the panel and
    // the retry; the failure is logged.
    Log::Error(failure.line);
}

CServerConfig_Summary& CServerConfig_Summary::Instance() {
    if (!sInstance) sInstance.reset(new CServerConfig_Summary());
    return *sInstance;
}

engine::Routine CServerConfig_Summary::ReqServerConfig(BootReporter* reporter) {
    mReporter = reporter;
    // Cleared however the request ends; the reporter must not be held past it.
    struct Forget {
        CServerConfig_Summary* self;
        ~Forget() { self->mReporter = nullptr; }
    } forget{this};
    const std::optional<std::string>& url = CAppInfo::Instance().ServerConfigURL();
    Log::Error("请求服务器配置信息：" + url.value_or(""));
    if (!url || url->empty()) {
        Fail({.line = "Server Config URL is NULL!!!!",
              .panel = "更新资源失败 NULL ！！",
              .cause = "the app's configuration address (\"configurl\") is empty"});
        co_return;
    }

    auto fetched = co_await hotshell::FetchConfig(*url);
    if (!fetched) {
        if (fetched.error().refused) CRelease::Instance().ConfigurationRefused();
        Fail(std::move(fetched.error().failure));
        if (!fetched.error().detail.empty()) Log::Error(fetched.error().detail);  // e.g. over the limit
        co_return;
    }
    if (!fetched->frozen.empty()) {
        mFrozen = fetched->frozen;
        Log::Warning("Server config not used for an update: " + mFrozen);
    }
    DecodeServerConfig(fetched->text);
    if (ProcessSuccess && fetched->taken) Sequence = fetched->taken->sequence;
    // An expired document does not raise the floor: it is not taken for an update.
    if (ProcessSuccess && fetched->taken && mFrozen.empty()) hotshell::KeepConfigSequence(*fetched->taken);
}

namespace {
std::shared_ptr<engine::WebRequest> SendBeside(const std::string& url, std::uint64_t maxBytes) {
    auto req = engine::WebRequest::Get(url);
    req->SetRequestHeader("Cache-Control", "no-cache");
    req->SetTimeout(hotshell::ConfigRequestLimits::TimeoutSeconds);
    req->SetMaxBodyBytes(maxBytes);
    req->AcceptCompressed();
    req->Send();
    return req;
}
}  // namespace

engine::RoutineOf<engine::Expected<hotshell::FetchedConfig, hotshell::ConfigFetchFailure>> hotshell::FetchConfig(
    const std::string& url) {
    using Failure = hotshell::ConfigFetchFailure;
    // An app with a code key takes only a configuration signed with it (unless packed to allow
    // unsigned ones): its signature is fetched alongside, and is never more than its size.
    // An app with root keys fetches the key list beside it (once per process) and takes
    // signatures that name their keys (".sigs"), each file bounded by its largest size.
    const bool keyed = CAppInfo::Instance().PackagedRoot().has_value();
    const std::string sigUrl = hotshell::SignatureUrl(url, keyed ? ".sigs" : ".sig");
    const std::string keysUrl = hotshell::KeyListUrl(url);
    // A cache between (a CDN edge) keeps the document and its signature apart and may, for up to
    // their lifetime after a publish, hand out one new and the other old. A pair that does not fit
    // together is asked for once more past every cache (an address no cache holds), so that a
    // publish costs the devices starting meanwhile a second request, not an error panel.
    for (int round = 0;; ++round) {
        const std::string token = round == 0 ? std::string() : FreshQuery(url);
        auto req = SendBeside(url + token, hotshell::ConfigRequestLimits::MaxConfigBytes);
        std::shared_ptr<engine::WebRequest> sigReq;
        if (CAppInfo::Instance().RequiresSignedConfig())
            sigReq = SendBeside(sigUrl + token,
                                keyed ? hotshell::kMaxConfigSignaturesFileBytes : hotshell::kConfigSignatureFileBytes);
        std::shared_ptr<engine::WebRequest> keysReq;
        if (keyed && !CAppInfo::Instance().TrustState()) keysReq = SendBeside(keysUrl, hotshell::kMaxKeyListBytes);
        co_await *req;
        if (req->result() != engine::WebRequestResult::Success) {
            Failure failure{{.line = std::string("请求配置文件失败") + engine::WebRequestResultName(req->result()) + "  " +
                                     std::to_string(req->responseCode()),
                             .panel = "更新资源失败！！",
                             .cause = RequestFailureCause("the configuration request", *req, url),
                             .retryAfterSeconds = hotshell::ServerRetryDelay(*req)},
                            {}};
            if (req->result() == engine::WebRequestResult::DataProcessingError) failure.detail = req->error();
            co_return engine::Unexpected(std::move(failure));
        }
        hotshell::FetchedConfig fetched{req->text(), std::nullopt};
        if (fetched.text.empty()) Log::Error("配置文件json 信息为空");
        if (keyed && !CAppInfo::Instance().TrustState()) {
            if (keysReq) co_await *keysReq;
            TakeTrust(keysReq.get(), keysUrl);
        }
        if (sigReq) {
            co_await *sigReq;
            hotshell::SequenceRecord taken;
            const std::string why = keyed ? CheckKeyedSignature(req->data(), *sigReq, taken, fetched.frozen)
                                          : CheckSignature(req->data(), *sigReq, taken);
            if (!why.empty() && round == 0 && sigReq->result() == engine::WebRequestResult::Success &&
                !engine::IsLocalLocation(url)) {
                Log::Info("The configuration and its signature do not fit together (" + why +
                          "); asking for both past any cache");
                continue;
            }
            if (!why.empty())
                co_return engine::Unexpected(Failure{{.line = "Server config refused: " + why,
                                                      .panel = "更新资源失败！！",
                                                      .cause = "the configuration's signature check failed (" + sigUrl +
                                                               "): " + why,
                                                      .retryAfterSeconds = hotshell::ServerRetryDelay(*sigReq)},
                                                     {},
                                                     true});
            fetched.taken = taken;
        }
        co_return std::move(fetched);
    }
}

void hotshell::KeepConfigSequence(const hotshell::SequenceRecord& taken) {
    // Most starts take the configuration taken before: the record holds it already, and writing
    // it again would only wait for the disk in the frame the download starts from.
    const std::string record = hotshell::EncodeSequenceRecord(taken);
    const std::string path = SequenceRecordPath();
    if (engine::files::ReadSmallText(path, record.size() + 1) == record) return;
    std::string error;
    if (!engine::files::ReplaceAtomically(path, record, &error))
        Log::Error("Cannot keep the configuration sequence: " + error);
}

void CServerConfig_Summary::DecodeServerConfig(const std::string& configData) {
    try {
        mServerConfigData = Encryption::White(configData);
        std::string parseError;
        auto parsed = json::Parse(mServerConfigData, &parseError);
        if (!parsed) throw DecodeFailure("Server config is not JSON: " + parseError);
        if (!parsed->is_object()) throw DecodeFailure("Server config is not a JSON object");
        const json::Value& root = *parsed;
        hotshell::ReleaseFieldProblems releaseProblems;
        hotshell::DocumentRelease release = hotshell::DecodeDocumentRelease(root, releaseProblems);
        ThrowFirst(releaseProblems);

        const json::Value& titles = Require(root, "titlesNum", "the document");
        if (titles.is_null()) throw DecodeFailure("Server config: \"titlesNum\" is null");
        mTitlesNum = json::ToText(titles);

        const json::Value* versionList = FindVersionList(root);
        if (!versionList) return;  // reported
        hotshell::EntryRelease entryRelease;
        const json::Value* entry = FindEntry(*versionList, entryRelease);
        if (!entry) return;  // reported
        if (TakeEntry(root, *entry, std::move(release), std::move(entryRelease))) ProcessSuccess = true;
    } catch (const std::exception& e) {
        if (dynamic_cast<const DecodeFailure*>(&e)) CRelease::Instance().ConfigurationRefused();
        Fail({.line = e.what(), .panel = std::nullopt, .cause = "the configuration document cannot be used"});
    }
}

const CServerConfig_Summary::Value* CServerConfig_Summary::FindVersionList(const Value& root) {
    const json::Value* modData = json::Find(root, "modData");
    if (!modData) {
        Fail({.line = "配置文件错误modData为空！！",
              .panel = "配置文件错误modData为空！！",
              .cause = "the configuration document has no \"modData\""});
        return nullptr;
    }
    if (!modData->is_array() || modData->empty()) throw DecodeFailure("Server config: \"modData\" is not a non-empty list");
    const json::Value& mod = (*modData)[0];
    if (!mod.is_object()) throw DecodeFailure("Server config: \"modData\"[0] is not an object");

    const json::Value* versionList = json::Find(mod, "versionList");
    if (!versionList) {
        Fail({.line = "配置文件错误versionList为空！！",
              .panel = "配置文件错误versionList为空！！",
              .cause = "the configuration's \"modData\"[0] has no \"versionList\""});
        return nullptr;
    }
    if (!versionList->is_array()) throw DecodeFailure("Server config: \"versionList\" is not a list");
    return versionList;
}

const CServerConfig_Summary::Value* CServerConfig_Summary::FindEntry(const Value& versionList,
                                                                     hotshell::EntryRelease& entryRelease) {
    const std::optional<std::string>& appVersion = CAppInfo::Instance().AppVersion();
    hotshell::ReleaseFieldProblems releaseProblems;
    for (std::size_t i = 0; i < versionList.size(); ++i) {
        const json::Value& candidate = versionList[i];
        if (!candidate.is_object()) throw DecodeFailure("Server config: a version entry is not an object");
        const json::Value& v = Require(candidate, "appVersion", "a version entry");
        if (!v.is_string()) throw DecodeFailure("Server config: an \"appVersion\" is not a string");
        if (!appVersion || v.get_ref<const std::string&>() != *appVersion) continue;
        // The first entry for the app version that serves this device's channel.
        entryRelease =
            hotshell::DecodeEntryRelease(candidate, "modData[0].versionList[" + std::to_string(i) + "]", releaseProblems);
        ThrowFirst(releaseProblems);
        if (hotshell::EntryServes(entryRelease, CRelease::Instance().Channel())) return &candidate;
    }
    Fail({.line = "服务器配置文件中没有对应的版本：" + appVersion.value_or(""),
          .panel = "更新资源失败 AppVersion异常！！",
          .cause = "the configuration's \"versionList\" has no entry with \"appVersion\" " + appVersion.value_or("") +
                   " that serves channel " + CRelease::Instance().Channel()});
    return nullptr;
}

bool CServerConfig_Summary::TakeEntry(const Value& root, const Value& entry, hotshell::DocumentRelease release,
                                      hotshell::EntryRelease entryRelease) {
    // Taken in this order; a stop part-way leaves what was taken before it.
    CurVersionConfig = entry.get<std::map<std::string, json::Value>>();
    ServerDllVersion = RequireString(entry, "dllVersion", "the version entry");
    EntryDllVersion = ServerDllVersion;
    Rollout = entryRelease.rollout;
    Withdrawn = std::move(release.withdrawn);
    ReportUrl = release.reportUrl;
    OtherDllVersion = RequireString(entry, "otherDllVersion", "the version entry");
    ServerDllURL = RequireString(entry, "resUrl", "the version entry");
    mMirrors = std::make_shared<hotshell::MirrorList>(ReadMirrors(entry, ServerDllURL.value_or("")));
    std::optional<std::string> cdnVersion = RequireString(entry, "cdnVersion", "the version entry");
    VideoRootURL = ServerDllURL.value_or("") + "/{0}" + cdnVersion.value_or("");
    if (entry.contains("dllList") && !TakeDllList(root)) return false;
    const json::Value& versions = Require(entry, "resVersions", "the version entry");
    if (versions.is_object())
        resVersionDic = versions.get<std::map<std::string, json::Value>>();
    else
        resVersionDic.reset();
    return true;
}

bool CServerConfig_Summary::TakeDllList(const Value& root) {
    const json::Value& list = Require(root, "dllList", "the document");
    // Every name is fetched and logged at each boot: a list longer than the app allows is refused
    // before any of it is taken.
    const std::size_t limit = CAppInfo::Instance().DllListLimit();
    if (list.is_array() && list.size() > limit) {
        Fail({.line = "Server config refused: \"dllList\" names " + std::to_string(list.size()) +
                      " modules, more than the " + std::to_string(limit) + " the app allows",
              .panel = "更新资源失败！！",
              .cause = "the configuration's \"dllList\" is too long"});
        return false;
    }
    if (list.is_array())
        mDllList = list.get<std::vector<json::Value>>();
    else
        mDllList.reset();
    return true;
}

std::string CServerConfig_Summary::GetDllURL(const std::string& dllName) const {
    const std::optional<std::string>& version = dllName == hotshell::kMainModule ? ServerDllVersion : OtherDllVersion;
    const std::string base = mMirrors ? mMirrors->Current() : ServerDllURL.value_or("");
    return base + "/" + hotshell::VersionedModuleFile(dllName, version.value_or(""));
}

std::string CServerConfig_Summary::GetVideoURL(const std::string& relatePath) const {
    std::string url = VideoRootURL;
    for (std::size_t at = url.find("{0}"); at != std::string::npos; at = url.find("{0}", at + relatePath.size()))
        url.replace(at, 3, relatePath);
    return url;
}

std::optional<CServerConfig_Summary::Value> CServerConfig_Summary::GetCurServerCodeVersion(const std::string& key) const {
    auto it = CurVersionConfig.find(key);
    if (it == CurVersionConfig.end()) return std::nullopt;
    return it->second;
}

const std::string& CServerConfig_Summary::ResourceShowVersion() {
    if (resourceShowVersion) return *resourceShowVersion;
    // std::map keeps its keys in byte order, which for UTF-8 is character-code order.
    std::string joined;
    bool first = true;
    if (resVersionDic) {
        for (const auto& [key, value] : *resVersionDic) {
            std::string text = json::ToText(value);
            std::string part = "0";
            if (!text.empty()) {
                std::size_t dot = text.rfind('.');
                part = dot == std::string::npos ? text : text.substr(dot + 1);
            }
            if (!first) joined += '.';
            joined += part;
            first = false;
        }
    }
    resourceShowVersion = std::move(joined);
    return *resourceShowVersion;
}
