#include "MainScripts/ProjectScript/CAppInfo.h"

#include <algorithm>
#include <memory>

#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/Json.h"
#include "Engine/Net/WebRequest.h"

CAppInfo& CAppInfo::Instance() {
    if (!sInstance) sInstance.reset(new CAppInfo());
    return *sInstance;
}

namespace {
std::string PackagedLocation(const char* file) {
    // The packaged data folder is itself a location the HTTP client reads, so no scheme is added.
    return engine::Application::streamingAssetsPath() + "/" + file;
}

// `sent` when it reads `location`, else a fresh read of it; sent either way.
std::shared_ptr<engine::WebRequest> ReadOf(std::shared_ptr<engine::WebRequest> sent, const std::string& location) {
    if (!sent || sent->url() != location) sent = engine::WebRequest::Get(location);
    sent->Send();
    return sent;
}
}  // namespace

CAppInfo::Reads CAppInfo::SendReads() {
    // Both at once (the second is only a local read that may go unused), so the second layer is
    // usually there by the time the first has been taken in.
    return {ReadOf(nullptr, PackagedLocation(AARVersionFileName)), ReadOf(nullptr, PackagedLocation(AppVersionFileName))};
}

engine::Routine CAppInfo::InitAppInfo(Reads sent) {
    using engine::Log;
    using engine::WebRequestResult;

    const std::string aarLocation = PackagedLocation(AARVersionFileName);
    const std::string appLocation = PackagedLocation(AppVersionFileName);
    Log::Info("加载appversion===================" + aarLocation);
    auto aar = ReadOf(std::move(sent.aar), aarLocation);
    auto app = ReadOf(std::move(sent.app), appLocation);
    co_await *aar;
    if (aar->result() != WebRequestResult::Success) {
        Log::Error("加载AAR版本信息异常:" + aar->error());
        co_return;
    }
    const bool parsed = DeserializeAppInfo(aar->text());
    aar->Dispose();
    if (!parsed) co_return;

    Log::Info("加载appversion===================" + appLocation);
    co_await *app;
    if (app->result() == WebRequestResult::Success)
        DeserializeAppInfo(app->text());
    else
        Log::Error("加载Config信息异常:" + app->error());
}

bool CAppInfo::InitAppInfoNow() {
    using engine::Log;
    const std::string aarLocation = PackagedLocation(AARVersionFileName);
    const std::string appLocation = PackagedLocation(AppVersionFileName);
    if (!engine::IsLocalLocation(aarLocation) || aarLocation.rfind("file:", 0) == 0) return false;
    // The same lines as the requests give, failures included.
    const auto read = [](const std::string& path) {
        std::string error;
        auto text = engine::files::ReadSmallPackagedText(path, kMostAppInfoBytes, &error);
        if (!text) error = "Couldn't open file " + path + (engine::files::FileExists(path) ? " (" + error + ")" : "");
        return std::pair{std::move(text), std::move(error)};
    };
    Log::Info("加载appversion===================" + aarLocation);
    auto [aar, aarError] = read(aarLocation);
    if (!aar) {
        Log::Error("加载AAR版本信息异常:" + aarError);
        return true;
    }
    if (!DeserializeAppInfo(*aar)) return true;
    Log::Info("加载appversion===================" + appLocation);
    auto [app, appError] = read(appLocation);
    if (app)
        DeserializeAppInfo(*app);
    else
        Log::Error("加载Config信息异常:" + appError);
    return true;
}

std::optional<hotshell::CodeKeys> CAppInfo::CodeKeys() const {
    if (!mPackagedRoot) {
        if (mCodeKeyValue) return hotshell::CodeKeys(*mCodeKeyValue);
        return std::nullopt;
    }
    return mTrust ? hotshell::CodeKeysOf(*mTrust) : std::nullopt;
}

bool CAppInfo::DeserializeAppInfo(const std::string& appData) {
    mLocalAppInfo = appData;
    std::string error;
    auto root = engine::json::Parse(appData, &error);
    if (!root || !root->is_object()) {
        engine::Log::Error("App info is not a JSON object: " + (root ? std::string("root is ") + root->type_name() : error));
        return false;
    }
    // A key that is present replaces the earlier value, even with a non-string (which counts as
    // absent); a missing key leaves the earlier layer's value in place.
    if (root->contains("appversion")) mAppVersion = engine::json::GetString(*root, "appversion");
    if (root->contains("configurl")) mServerConfigURL = engine::json::GetString(*root, "configurl");
    if (root->contains("codekey")) {
        mCodeKey = engine::json::GetString(*root, "codekey");
        mCodeKeyValue = hotshell::ParsePublicKey(mCodeKey.value_or(""));
    }
    if (const auto* keys = engine::json::Find(*root, "rootkeys")) {
        hotshell::RootVersion packaged;
        bool usable = keys->is_array() && keys->size() <= hotshell::kMaxRoleKeys;
        for (std::size_t i = 0; usable && i < keys->size(); ++i) {
            const auto key = (*keys)[i].is_string() ? hotshell::ParsePublicKey((*keys)[i].get<std::string>()) : std::nullopt;
            if (key) packaged.keys.keys.push_back({hotshell::KeyIdOf(*key), *key});
            else usable = false;
        }
        const auto* threshold = engine::json::Find(*root, "rootthreshold");
        if (threshold) usable = usable && threshold->is_number_unsigned();
        packaged.keys.threshold = threshold && usable ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                            threshold->get<std::uint64_t>(), hotshell::kMaxRoleKeys + 1))
                                                      : 1;
        if (const auto* version = engine::json::Find(*root, "rootversion"))
            usable = usable && version->is_number_unsigned() && (packaged.version = version->get<std::uint64_t>()) > 0;
        if (usable && !hotshell::RoleProblem(packaged.keys).empty()) usable = false;
        if (!usable) {
            engine::Log::Error("App info: \"rootkeys\" cannot be used (a list of hex public keys, a \"rootthreshold\" "
                               "from 1 to their number, a \"rootversion\" above 0): nothing it would sign is taken");
            packaged.keys.keys.clear();
        }
        mPackagedRoot = std::move(packaged);
    }
    if (const auto* v = engine::json::Find(*root, "buildtime"))
        mBuildTime = v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
    if (const auto* v = engine::json::Find(*root, "confirmseconds")) {
        // Up to an hour: a launch has to be able to become good within one sitting.
        mConfirmSeconds = std::nullopt;
        if (v->is_number() && UsableConfirmSeconds(v->get<double>())) mConfirmSeconds = v->get<double>();
        else engine::Log::Warning("App info: \"confirmseconds\" must be a number of seconds above 0 and up to 3600; using " +
                                  std::to_string(static_cast<int>(kDefaultConfirmSeconds)));
    }
    if (const auto* v = engine::json::Find(*root, "maxfailedlaunches")) {
        mMaxFailedLaunches = std::nullopt;
        if (v->is_number_integer() && UsableMaxFailedLaunches(v->get<long long>()))
            mMaxFailedLaunches = static_cast<int>(v->get<long long>());
        else engine::Log::Warning("App info: \"maxfailedlaunches\" must be a whole number from 1 to 100; using " +
                                  std::to_string(kDefaultMaxFailedLaunches));
    }
    if (const auto* v = engine::json::Find(*root, "patchseconds")) {
        mPatchSeconds = std::nullopt;
        if (v->is_number() && v->get<double>() > 0.0 && v->get<double>() <= 3600.0) mPatchSeconds = v->get<double>();
        else engine::Log::Warning("App info: \"patchseconds\" must be a number of seconds above 0 and up to 3600; using " +
                                  std::to_string(static_cast<int>(kDefaultPatchSeconds)));
    }
    if (const auto* limit = engine::json::Find(*root, "dlllistlimit"))
        mDllListLimit = limit->is_number_unsigned() && limit->get<std::uint64_t>() > 0
                            ? static_cast<std::size_t>(limit->get<std::uint64_t>())
                            : kDefaultDllListLimit;
    if (const auto* limit = engine::json::Find(*root, "modulebyteslimit"))
        mModuleBytesLimit = limit->is_number_unsigned() && limit->get<std::uint64_t>() > 0 ? limit->get<std::uint64_t>()
                                                                                          : kDefaultModuleBytesLimit;
    if (const auto* v = engine::json::Find(*root, "updatebytespersecond"))
        mUpdateBytesPerSecond = v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
    if (const auto* v = engine::json::Find(*root, "updatecheckseconds")) {
        mUpdateCheckSeconds = 0.0;
        if (v->is_number() && v->get<double>() >= kLeastUpdateCheckSeconds) mUpdateCheckSeconds = v->get<double>();
        else engine::Log::Warning("App info: \"updatecheckseconds\" must be a number of seconds, at least 300; no periodic checks");
    }
    if (const auto* unsignedConfig = engine::json::Find(*root, "allowunsignedconfig"))
        mAllowUnsignedConfig = unsignedConfig->is_boolean() && unsignedConfig->get<bool>();
    if (root->contains("channel")) mChannel = engine::json::GetString(*root, "channel");
    if (mAppVersion && !mAppVersion->empty() && mServerConfigURL && !mServerConfigURL->empty())
        ProcessSuccess = true;
    return true;
}
