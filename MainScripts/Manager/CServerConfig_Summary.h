#pragma once
// The server configuration: fetched once per process, decoded, and the entry for the installed
// app version kept for the boot road (code version, module addresses, extra modules) and for
// the game code (resource versions, video addresses).
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Routine.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Manager/BootReport.h"
#include "MainScripts/Update/Release.h"

namespace hotshell {
class MirrorList;
struct ProcessState;
}

class HOTSHELL_API CServerConfig_Summary {
public:
    using Value = engine::json::Value;

    // Created on first access; lives for the whole process.
    static CServerConfig_Summary& Instance();

    // The request's time and size limits are the shell's (CServerConfig_SummaryInternal.h).

    // Set when an entry for the app version has been taken; never cleared.
    bool ProcessSuccess = false;

    // The selected version entry, whole.
    std::map<std::string, Value> CurVersionConfig;
    std::optional<std::string> ServerDllVersion;  // "dllVersion": code version of the main module
    std::optional<std::string> OtherDllVersion;   // "otherDllVersion": of every other module
    std::optional<std::string> ServerDllURL;      // "resUrl": base address of module files
    // Release operations: the entry's own "dllVersion" (ServerDllVersion becomes the version the
    // rollout gives this device, hotshell::ChooseCodeVersion), its "rollout", the document's
    // "withdrawn" versions and "reportUrl", and the sequence its signature carried.
    std::optional<std::string> EntryDllVersion;
    std::optional<hotshell::Rollout> Rollout;
    std::vector<std::string> Withdrawn;
    std::optional<std::string> ReportUrl;
    std::optional<std::uint64_t> Sequence;

    // The entry's content servers: "resUrl", then the others of "resUrls" in their order, and the
    // one in use (the downloads move it on when a server is down). Null until an entry is taken.
    const std::shared_ptr<hotshell::MirrorList>& Mirrors() const noexcept { return mMirrors; }

    // The decoded text of the last document fetched.
    const std::string& ServerConfigData() const noexcept { return mServerConfigData; }
    // "1.0.0" until a document gives "titlesNum".
    const std::string& TitlesNum() const noexcept { return mTitlesNum; }
    // The extra code modules; absent unless the document provides them.
    const std::optional<std::vector<Value>>& DllList() const noexcept { return mDllList; }

    // Why the configuration taken is not used for an update (empty: it is): it, or the key list
    // in force, is past its expiry. The boot then enters the verified code the device holds.
    const std::string& FrozenReason() const noexcept { return mFrozen; }

    // Fetches and decodes the document; every failure goes to `reporter` (the boot driver), which
    // shows the error panel where one is offered. Without one a failure is only logged.
    engine::Routine ReqServerConfig(BootReporter* reporter = nullptr);

    // Download address of a module file: <base>/table/<name>.<version>.bytes, on the content server
    // in use ("resUrl" until it has failed).
    std::string GetDllURL(const std::string& dllName) const;
    // The video address template with `relatePath` put in place of "{0}".
    std::string GetVideoURL(const std::string& relatePath) const;
    // The selected entry's value under `key`, or absent.
    std::optional<Value> GetCurServerCodeVersion(const std::string& key) const;
    // The last piece of each resource version, in key order, joined with "."; computed once.
    const std::string& ResourceShowVersion();

    // The decoder of a document's text without a request, for the shell's own tools: defined in
    // CServerConfig_SummaryInternal.h, which is not installed.
    struct TextDecoder;

private:
    CServerConfig_Summary() = default;

    void DecodeServerConfig(const std::string& configData);
    // The steps of the decoder; a step that gives null or false has reported why.
    const Value* FindVersionList(const Value& root);
    const Value* FindEntry(const Value& versionList, hotshell::EntryRelease& entryRelease);
    bool TakeEntry(const Value& root, const Value& entry, hotshell::DocumentRelease release,
                   hotshell::EntryRelease entryRelease);
    bool TakeDllList(const Value& root);
    void Fail(BootFailure failure);

    BootReporter* mReporter = nullptr;  // the request in progress reports here

    static inline std::shared_ptr<CServerConfig_Summary> sInstance;
    friend struct hotshell::ProcessState;

    std::string mServerConfigData;
    std::string mFrozen;
    std::string mTitlesNum = "1.0.0";
    std::string VideoRootURL;
    std::optional<std::vector<Value>> mDllList;
    std::optional<std::map<std::string, Value>> resVersionDic;
    std::optional<std::string> resourceShowVersion;
    std::shared_ptr<hotshell::MirrorList> mMirrors;
};
