// Whole boots against nginx as the content server: the app and its content packed with the real
// packer, the content folder (configuration document and table/) served by nginx as is, and the
// shell booted in this process through the frame loop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "Tests/Support/ShellFixture.h"
#include "Tests/Support/NginxServer.h"
#include "Tests/Support/PackedApp.h"
#include "Tests/Support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::NginxServer;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TestModule;

class NginxBootTest : public testing_support::ShellTest {
protected:
    void SetUp() override {
        fs::create_directories(root / "content");
        fs::create_directories(root / "data");
        server = std::make_unique<NginxServer>(root / "content");
        if (!server->Running()) GTEST_SKIP() << "nginx is not available here: " << server->Failure();
        Pack({"keygen", "--out", (root / "keys").string()});
        UseFolders((root / "app").string(), (root / "data").string());
    }
    void TearDown() override { hotshell::ResetProcessState(); }

    // The packing steps a game team runs, one packer command each.
    void Pack(const std::vector<std::string>& args) {
        std::string out;
        ASSERT_EQ(RunProgram(HS_PACK_EXE, args, &out), 0) << "hotshell-pack " << args.front() << ": " << out;
    }
    void PackApp(const std::string& appVersion, const std::string& module) {
        Pack({"app", "--out", (root / "app").string(), "--app-version", appVersion, "--config-url",
              server->BaseUrl() + "/config.txt", "--key", (root / "keys/codekey.public").string(), "--module", module,
              "--aot", HS_AOT_DIR});
    }
    void PackContent(const std::string& version, const std::string& module, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"content", "--out", (root / "content").string(), "--version", version, "--key",
                                         (root / "keys/codekey.secret").string(), "--module", module};
        args.insert(args.end(), extra.begin(), extra.end());
        Pack(args);
    }
    // The configuration document in the content folder, encoded as the shell fetches it, and its
    // signature.
    void PackConfig(const std::string& appVersion, const std::string& serverCodeVersion) {
        const nlohmann::json entry = {{"appVersion", appVersion},  {"dllVersion", serverCodeVersion},
                                      {"otherDllVersion", "1.0.0"}, {"resUrl", server->BaseUrl()},
                                      {"cdnVersion", "cdn1"},       {"resVersions", {{"ui", "1.0.3"}}}};
        const nlohmann::json doc = {{"titlesNum", 1}, {"modData", nlohmann::json::array({{{"versionList", {entry}}}})}};
        root.Write("config.json", doc.dump(2));
        Pack({"config", "--in", (root / "config.json").string(), "--out", (root / "content/config.txt").string(), "--key",
              (root / "keys/codekey.secret").string()});
    }

    void StartBoot() {
        scene = BuildBootScene();
        Frames(1);
    }
    // Boots until the game has entered code `version`, which the version file then names.
    void BootAndEnter(const std::string& version) {
        StartBoot();
        ASSERT_TRUE(RunUntil(BootOver));
        ASSERT_TRUE(CDLLHotFixManager::EntryCalled()) << server->AccessLog();
        EXPECT_TRUE(log.Contains("INFO entered module " + version));
        EXPECT_EQ(ReadFile(root / "data/desc.jpg"), version);
    }
    static bool BootOver() {
        return CDLLHotFixManager::EntryCalled() ||
               (!CDLLHotFixManager::IsBootRunning() && !CDLLHotFixManager::RestartPending());
    }
    static bool PanelShown() { return UIFixSceneView::Instance->networkErrorTips->activeSelf(); }

    // Lines of the access log that start with `prefix`.
    int AccessLogCount(const std::string& prefix) const {
        const std::string logText = server->AccessLog();
        int n = 0;
        for (std::size_t at = 0; (at = logText.find(prefix, at)) != std::string::npos; at += prefix.size())
            if (at == 0 || logText[at - 1] == '\n') ++n;
        return n;
    }

    testing_support::TempDir root;
    std::unique_ptr<NginxServer> server;
};

TEST_F(NginxBootTest, NewerCodeIsDownloadedFromNginxAndEntered) {
    PackApp("1.0.0", TestModule("v1_0_0"));
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackConfig("1.0.0", "1.0.1");

    BootAndEnter("1.0.1");
    if (HasFatalFailure()) return;

    // The configuration was asked for uncached, the module and its signature fetched in full:
    // the module as the packer's gzip copy, sent as it is.
    const std::string moduleSize = std::to_string(fs::file_size(root / "content/table/vantrel.1.0.1.bytes"));
    const std::string sentSize = std::to_string(
        fs::file_size(root / (server->GzipStatic() ? "content/table/vantrel.1.0.1.bytes.gz" : "content/table/vantrel.1.0.1.bytes")));
    const std::string configSize = std::to_string(fs::file_size(root / "content/config.txt"));
    EXPECT_TRUE(server->WaitForAccessLog("GET /config.txt 200 " + configSize + " \"no-cache\"\n")) << server->AccessLog();
    EXPECT_TRUE(server->WaitForAccessLog("GET /table/vantrel.1.0.1.bytes 200 " + sentSize + " ")) << server->AccessLog();
    if (server->GzipStatic()) {
        EXPECT_LT(std::stoul(sentSize), std::stoul(moduleSize));
    }
    EXPECT_TRUE(server->WaitForAccessLog("GET /table/vantrel.1.0.1.bytes.sig 200 ")) << server->AccessLog();

    // What the download was served with: nginx's own validators, no caching rule of ours.
    httplib::Client client("127.0.0.1", server->Port());
    auto head = client.Head("/table/vantrel.1.0.1.bytes");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->get_header_value("Server").rfind("nginx", 0), 0u);
    EXPECT_FALSE(head->get_header_value("ETag").empty());
    EXPECT_FALSE(head->get_header_value("Last-Modified").empty());
    EXPECT_EQ(head->get_header_value("Content-Length"), moduleSize);

    // The next start finds the kept copy current: the configuration again, the module not.
    Restart();
    StartBoot();
    ASSERT_TRUE(RunUntil(BootOver));
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    ASSERT_TRUE(RunUntil([&] { return AccessLogCount("GET /config.txt 200 ") == 2; }));
    EXPECT_EQ(AccessLogCount("GET /table/vantrel.1.0.1.bytes 200 "), 1);
}

// A device holding 1.0.0 fetches only the patch to 1.0.1 that the packer wrote beside the module.
TEST_F(NginxBootTest, APatchFromNginxUpdatesWithoutTheWholeModule) {
    PackApp("1.0.0", TestModule("v1_0_0"));
    PackContent("1.0.1", TestModule("v1_0_1"), {"--delta-from", TestModule("v1_0_0"), "--delta-version", "1.0.0"});
    PackConfig("1.0.0", "1.0.1");

    BootAndEnter("1.0.1");
    if (HasFatalFailure()) return;
    const std::string patchSize = std::to_string(fs::file_size(root / "content/table/vantrel.1.0.1.from/1.0.0.patch"));
    EXPECT_TRUE(server->WaitForAccessLog("GET /table/vantrel.1.0.1.from/1.0.0.patch 200 " + patchSize + " "))
        << server->AccessLog();
    EXPECT_EQ(AccessLogCount("GET /table/vantrel.1.0.1.bytes "), 0) << server->AccessLog();
}

TEST_F(NginxBootTest, MissingVersionIsNotFoundAndShowsTheFailurePanel) {
    PackApp("1.0.0", TestModule("v1_0_0"));
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackConfig("1.0.0", "1.0.2");  // a version nobody packed

    StartBoot();
    ASSERT_TRUE(RunUntil(PanelShown)) << server->AccessLog();
    EXPECT_EQ(UIFixSceneView::Instance->txtErrorInfo->text(), "更新资源失败！！！！");
    // The signature is asked for first; without it the module is not fetched at all.
    EXPECT_TRUE(server->WaitForAccessLog("GET /table/vantrel.1.0.2.bytes.sig 404 ")) << server->AccessLog();
    EXPECT_EQ(AccessLogCount("GET /table/vantrel.1.0.2.bytes "), 0);
    EXPECT_FALSE(CDLLHotFixManager::EntryCalled());
    EXPECT_FALSE(log.Contains("INFO ====启动游戏======"));
    // Nothing of the failed download is kept, and the local code version stays the app's.
    EXPECT_FALSE(fs::exists(root / "data/table/vantrel.bytes"));
    EXPECT_EQ(ReadFile(root / "data/desc.jpg"), "1.0.0");
}

}  // namespace
