#pragma once
// Whole boot passes through the frame loop: packaged and persistent folders in temporary
// directories, the server configuration on a loopback server, and the boot scene built in code.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "Tests/Support/ShellFixture.h"
#include "Tests/Support/LoopbackServer.h"
#include "Tests/Support/TempDir.h"

namespace boot_test {

using nlohmann::json;

// A version entry with every required key.
inline json Entry(const std::string& appVersion, json dllVersion = "1.0.0") {
    return {{"appVersion", appVersion},     {"dllVersion", std::move(dllVersion)},
            {"otherDllVersion", "2.0.1"},   {"resUrl", "http://cdn.invalid/res"},
            {"cdnVersion", "?v=7"},         {"resVersions", {{"ui", "1.0.7"}, {"base", "2.3.15"}, {"audio", ""}}}};
}

// A configuration document around the given version entries.
inline json Document(json entries) {
    return {{"titlesNum", "3"}, {"modData", json::array({{{"versionList", std::move(entries)}}})}};
}

class BootTest : public testing_support::ShellTest {
protected:
    BootTest() { UseFolders(packaged.str(), persistent.str()); }
    ~BootTest() override { hotshell::ResetProcessState(); }

    std::string ConfigUrl() const { return server.BaseUrl() + "/config.json"; }

    // Packages app info naming `appVersion` and the loopback configuration address.
    void PackageAppInfo(const std::string& appVersion = "1.0.0") {
        packaged.Write("aarversion.json", json{{"appversion", appVersion}, {"configurl", ConfigUrl()}}.dump());
        packaged.Write("appversion.json", "{}");
    }
    void ServeConfig(const json& doc) { server.ServeText("/config.json", doc.dump()); }

    std::string AarPath() const { return packaged.str() + "/aarversion.json"; }
    std::string AppPath() const { return packaged.str() + "/appversion.json"; }
    std::string VersionFile() const { return persistent.str() + "/desc.jpg"; }

    // The log lines of one pass that reads both packaged files and requests the configuration.
    std::vector<std::string> FirstPassLines() const {
        return {"INFO 加载appversion===================" + AarPath(),
                "INFO 加载appversion===================" + AppPath(),
                "ERROR 请求服务器配置信息：" + ConfigUrl()};
    }

    // The log lines of the passes up to the version check: what the code fetch, the download
    // and the entry write afterwards is cut off.
    std::vector<std::string> BootLines() const {
        std::vector<std::string> out;
        for (const auto& line : log.Lines()) {
            if (line.rfind("INFO ====开始加载===", 0) == 0 || line.rfind("ERROR 更新失败：", 0) == 0) break;
            out.push_back(line);
        }
        return out;
    }

    // Builds the boot scene and runs until the boot routine has ended.
    void Boot() {
        scene = BuildBootScene();
        driver = scene->GetComponent<CDLLHotFixManager>();
        Frames(1);  // starts the view and the driver
        ASSERT_TRUE(FinishPass());
    }
    bool FinishPass() {
        // The pass itself; an automatic restart may still be due after its back-off.
        return RunUntil([&] { return !CDLLHotFixManager::IsBootRunning(); });
    }

    // The retry button of the error panel, as a user clicks it; then the pass it starts.
    void ClickRetry() {
        ASSERT_TRUE(PanelShown());
        UIFixSceneView::Instance->updateBtn->Click();
        ASSERT_TRUE(FinishPass());
    }

    testing_support::TempDir packaged, persistent;
    testing_support::LoopbackServer server;
    std::shared_ptr<CDLLHotFixManager> driver;
};

}  // namespace boot_test
