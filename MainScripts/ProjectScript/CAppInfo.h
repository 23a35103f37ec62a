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
    // and more for each part of it that arrived (UIDownloadDllHandle::PatchBytesPerSecond).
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
    // Whether a configuration without a valid signature is taken (key "allowunsignedconfig",
    // true). Without a code key there is nothing to check a signature with, so it is taken too.
    bool RequiresSignedConfig() const noexcept { return mCodeKey && !mCodeKey->empty() && !mAllowUnsignedConfig; }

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
    std::optional<std::string> mResVersionJson;
    std::optional<double> mConfirmSeconds;
    std::optional<int> mMaxFailedLaunches;
    std::optional<double> mPatchSeconds;
    std::size_t mDllListLimit = kDefaultDllListLimit;
    std::uint64_t mModuleBytesLimit = kDefaultModuleBytesLimit;
    bool mAllowUnsignedConfig = false;
};
