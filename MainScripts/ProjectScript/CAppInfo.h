#pragma once
// What the shell knows about the installed app before it talks to any server: the app version
// and the address of the server configuration, read from two JSON files packaged with the app.
// "appversion.json" is read after "aarversion.json" and overrides each key it holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Engine/Core/Api.h"
#include "Engine/Core/Routine.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/KeyList.h"
#include "MainScripts/Update/Trust.h"

namespace engine {
class WebRequest;
}
namespace hotshell {
struct ProcessState;
}

class HOTSHELL_API CAppInfo {
public:
    // Created on first access; lives for the whole process.
    static CAppInfo& Instance();

    // Set once both the app version and the configuration address are known; never cleared.
    bool ProcessSuccess = false;

    // The whole text of the file read last.
    const std::string& LocalAppInfo() const noexcept { return mLocalAppInfo; }
    const std::optional<std::string>& AppVersion() const noexcept { return mAppVersion; }
    const std::optional<std::string>& ServerConfigURL() const noexcept { return mServerConfigURL; }

    // The hex public key that downloaded code modules must be signed with (key "codekey").
    const std::optional<std::string>& CodeKey() const noexcept { return mCodeKey; }
    // That key, parsed once as it is read; absent when the app carries none or it is not a key.
    const std::optional<hotshell::PublicKey>& CodeKeyValue() const noexcept { return mCodeKeyValue; }

    // The root keys (key "rootkeys", a list of hex public keys), how many of them must sign (key
    // "rootthreshold", default 1) and which root version they are (key "rootversion", default 1).
    // An app with them takes code and configuration signed by the release keys of the key list
    // they sign, and "codekey" no longer counts. A list that cannot be read leaves no key usable
    // (never the one code key in its place).
    const std::optional<hotshell::RootVersion>& PackagedRoot() const noexcept { return mPackagedRoot; }
    // When the app was packed (key "buildtime", Unix seconds; 0 when absent): a clock before it is
    // wrong, and expiry is not used then.
    std::uint64_t BuildTime() const noexcept { return mBuildTime; }
    // The trust the boot read (SetTrust, once per process), and the keys code must be signed
    // with: the release code keys of that trust for an app with root keys, else the one code key.
    void SetTrust(hotshell::Trust trust) { mTrust = std::move(trust); }
    const std::optional<hotshell::Trust>& TrustState() const noexcept { return mTrust; }
    std::optional<hotshell::CodeKeys> CodeKeys() const;

    // Safe launch: how many seconds of frames a launch must run to count as good when the game
    // does not confirm it (key "confirmseconds"), and after how many launches that never became
    // good a code version is given up (key "maxfailedlaunches"). Absent or unusable: the default.
    static constexpr double kDefaultConfirmSeconds = 10.0;
    static constexpr int kDefaultMaxFailedLaunches = 2;
    // The values the shell takes (the packer checks its options by these): seconds above 0 and up
    // to an hour, a whole number of launches from 1 to 100.
    static constexpr double kMostConfirmSeconds = 3600.0;
    static constexpr long long kMostFailedLaunches = 100;
    static constexpr bool UsableConfirmSeconds(double s) noexcept { return s > 0.0 && s <= kMostConfirmSeconds; }
    static constexpr bool UsableMaxFailedLaunches(long long n) noexcept { return n >= 1 && n <= kMostFailedLaunches; }
    double ConfirmSeconds() const noexcept { return mConfirmSeconds.value_or(kDefaultConfirmSeconds); }
    int MaxFailedLaunches() const noexcept { return mMaxFailedLaunches.value_or(kDefaultMaxFailedLaunches); }
    // How long a patch may take to arrive before the whole module is downloaded instead: this
    // many seconds (key "patchseconds", a number above 0 and up to 3600; absent or unusable: 10)
    // and more for each part of it that arrived (the boot's PatchBytesPerSecond).
    static constexpr double kDefaultPatchSeconds = 10.0;
    double PatchSeconds() const noexcept { return mPatchSeconds.value_or(kDefaultPatchSeconds); }
    // How many extra code modules a server configuration may name (key "dlllistlimit", a positive
    // whole number; absent or unusable: 256). A longer list refuses the configuration.
    static constexpr std::size_t kDefaultDllListLimit = 256;
    std::size_t DllListLimit() const noexcept { return mDllListLimit; }
    // The largest main module a download takes (key "modulebyteslimit", a positive whole number
    // of bytes; absent or unusable: 512 MiB). A larger one is refused, announced or as it arrives.
    static constexpr std::uint64_t kDefaultModuleBytesLimit = std::uint64_t(512) << 20;
    std::uint64_t ModuleBytesLimit() const noexcept { return mModuleBytesLimit; }
    // Updates during play (hotshell::Updates): the most a background download takes of the link
    // (key "updatebytespersecond", a positive whole number; absent or unusable: 0, a share of what
    // the link gave), and the pause between periodic checks (key "updatecheckseconds", a number
    // of seconds, at least 300; absent or unusable: 0, no periodic checks).
    static constexpr double kLeastUpdateCheckSeconds = 300.0;
    std::uint64_t UpdateBytesPerSecond() const noexcept { return mUpdateBytesPerSecond; }
    double UpdateCheckSeconds() const noexcept { return mUpdateCheckSeconds; }
    // Whether a configuration without a valid signature is taken (key "allowunsignedconfig",
    // true). Without a code key there is nothing to check a signature with, so it is taken too.
    bool RequiresSignedConfig() const noexcept {
        return ((mCodeKey && !mCodeKey->empty()) || mPackagedRoot) && !mAllowUnsignedConfig;
    }

    // The release channel the app ships in (key "channel"; absent: "production"); the game may
    // choose another for the next start (hotshell::SetChannel). Checked when used.
    const std::optional<std::string>& Channel() const noexcept { return mChannel; }

    // Not written by the shell; for the game code.
    const std::optional<std::string>& ResVersionJson() const noexcept { return mResVersionJson; }
    void SetResVersionJson(std::optional<std::string> json) { mResVersionJson = std::move(json); }

    // The reads of both packaged files, sent before InitAppInfo takes them up, so that they
    // arrive while the boot waits its first frame. Dropping them cancels what is still running.
    struct Reads {
        std::shared_ptr<engine::WebRequest> aar;
        std::shared_ptr<engine::WebRequest> app;
    };
    static Reads SendReads();

    // Reads both packaged files in turn, taking up `sent` where they are the reads of the same
    // locations (else sending its own). Failures go to the log; no panel is shown.
    engine::Routine InitAppInfo(Reads sent = {});
    // The same at once, without a request, when the packaged folder is a local folder (the files
    // are small and local, so the boot takes them within its first frame); false, having done
    // nothing, when the packaged folder must be read through requests.
    bool InitAppInfoNow();
    // The most a packaged app-info file may hold.
    static constexpr std::size_t kMostAppInfoBytes = std::size_t(1) << 20;

    // The decoder of one file's text without a request, for the shell's own tools: defined in
    // CAppInfoInternal.h, which is not installed.
    struct TextDecoder;

private:
    CAppInfo() = default;

    // Takes the values of one file's text; false when the text is not a JSON object.
    bool DeserializeAppInfo(const std::string& appData);

    static constexpr const char* AARVersionFileName = "aarversion.json";
    static constexpr const char* AppVersionFileName = "appversion.json";

    static inline std::shared_ptr<CAppInfo> sInstance;
    friend struct hotshell::ProcessState;

    std::string mLocalAppInfo;
    std::optional<std::string> mAppVersion;
    std::optional<std::string> mServerConfigURL;
    std::optional<std::string> mCodeKey;
    std::optional<hotshell::PublicKey> mCodeKeyValue;
    std::optional<hotshell::RootVersion> mPackagedRoot;
    std::uint64_t mBuildTime = 0;
    std::optional<hotshell::Trust> mTrust;
    std::optional<std::string> mResVersionJson;
    std::optional<double> mConfirmSeconds;
    std::optional<int> mMaxFailedLaunches;
    std::optional<double> mPatchSeconds;
    std::size_t mDllListLimit = kDefaultDllListLimit;
    std::uint64_t mModuleBytesLimit = kDefaultModuleBytesLimit;
    std::uint64_t mUpdateBytesPerSecond = 0;
    double mUpdateCheckSeconds = 0.0;
    bool mAllowUnsignedConfig = false;
    std::optional<std::string> mChannel;
};
