#include "MainScripts/ProjectScript/CAppInfo.h"

#include <memory>

#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/IO/Json.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Tools/AwaitRequest.h"

namespace {
std::unique_ptr<CAppInfo>& Slot() {
    static std::unique_ptr<CAppInfo> instance;
    return instance;
}
}  // namespace

CAppInfo& CAppInfo::Instance() {
    auto& slot = Slot();
    if (!slot) slot.reset(new CAppInfo());
    return *slot;
}

void CAppInfo::ResetForTests() { Slot().reset(); }

engine::Routine CAppInfo::InitAppInfo() {
    using engine::Log;
    using engine::WebRequest;
    using engine::WebRequestResult;

    // The packaged data folder is itself a location the HTTP client reads, so no scheme is added.
    std::string location = engine::Application::streamingAssetsPath() + "/" + AARVersionFileName;
    Log::Info("加载appversion===================" + location);
    auto req = WebRequest::Get(location);
    req->Send();
    co_await AwaitRequest{*req};
    if (req->result() != WebRequestResult::Success) {
        Log::Error("加载AAR版本信息异常:" + req->error());
        req->Dispose();
        co_return;
    }
    bool parsed = DeserializeAppInfo(req->text());
    req->Dispose();
    if (!parsed) co_return;

    location = engine::Application::streamingAssetsPath() + "/" + AppVersionFileName;
    Log::Info("加载appversion===================" + location);
    req = WebRequest::Get(location);
    req->Send();
    co_await AwaitRequest{*req};
    if (req->result() == WebRequestResult::Success)
        DeserializeAppInfo(req->text());
    else
        Log::Error("加载Config信息异常:" + req->error());
    req->Dispose();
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
    if (mAppVersion && !mAppVersion->empty() && mServerConfigURL && !mServerConfigURL->empty())
        ProcessSuccess = true;
    return true;
}
