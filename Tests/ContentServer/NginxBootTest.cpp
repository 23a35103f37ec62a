// Whole boots against nginx as the content server: the app and its content packed with the real
// packer, the content folder (configuration document and table/) served by nginx as is, and the
// shell booted in this process through the frame loop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/Precompression.h"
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
    // the module as the packer's zstd copy, sent as it is.
    const std::string moduleSize = std::to_string(fs::file_size(root / "content/table/vantrel.1.0.1.bytes"));
    const std::string sentSize = std::to_string(fs::file_size(root / "content/table/vantrel.1.0.1.bytes.zst"));
    const std::string configSize = std::to_string(fs::file_size(root / "content/config.txt"));
    EXPECT_TRUE(server->WaitForAccessLog("GET /config.txt 200 " + configSize + " \"no-cache\"\n")) << server->AccessLog();
    EXPECT_TRUE(server->WaitForAccessLog("GET /table/vantrel.1.0.1.bytes 200 " + sentSize + " ")) << server->AccessLog();
    EXPECT_LT(std::stoul(sentSize), std::stoul(moduleSize));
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

// Which coded copy of the module nginx sends, from the copies the content folder holds: the shell
// asks for zstd first, so a zstd copy wins; gzip where that is the only one; the file itself
// otherwise. A copy that does not decode, or decodes to other bytes, costs only the copy: the
// module comes once more uncompressed in the same attempt, and what runs is always the signed file.
TEST_F(NginxBootTest, TheModuleComesAsTheBestCopyTheServerHasAndABadCopyCostsOnlyItself) {
    PackApp("1.0.0", TestModule("v1_0_0"));
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackConfig("1.0.0", "1.0.1");
    const fs::path module = root / "content/table/vantrel.1.0.1.bytes";
    const std::string gz = ReadFile(module.string() + ".gz"), zst = ReadFile(module.string() + ".zst");
    const std::string other = ReadFile(TestModule("v1_0_0"));
    const auto stale = hotshell::ZstdBytes(other.data(), other.size(), 3);
    ASSERT_TRUE(stale);
    const std::string plainSize = std::to_string(fs::file_size(module));
    const std::string gzSize = std::to_string(gz.size()), zstSize = std::to_string(zst.size());
    const std::string staleSize = std::to_string(stale->size());
    const std::string corrupt = zst.substr(0, 16) + std::string(zst.size() - 16, '\x5a');

    const struct {
        const char* name;
        std::optional<std::string> gzCopy, zstCopy;  // absent: no such copy
        std::vector<std::string> sent;               // body bytes of each module answer, in order
        const char* line;                            // a log line the case must write, if any
    } kCases[] = {
        {"neither", std::nullopt, std::nullopt, {plainSize}, nullptr},
        {"gzip only", gz, std::nullopt, {server->GzipStatic() ? gzSize : plainSize}, nullptr},
        {"zstd only", std::nullopt, zst, {zstSize}, nullptr},
        {"both", gz, zst, {zstSize}, nullptr},
        {"corrupt zstd", gz, corrupt, {zstSize, plainSize},
         "INFO The compressed answer for the module does not decode ("},
        {"stale zstd", gz, std::string(stale->begin(), stale->end()), {staleSize, plainSize},
         "INFO The compressed answer for the module does not verify; downloading it uncompressed"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "data");
        fs::create_directories(root / "data");
        for (const auto& [suffix, copy] : {std::pair{".gz", c.gzCopy}, std::pair{".zst", c.zstCopy}}) {
            fs::remove(module.string() + suffix);
            if (copy) root.Write("content/table/vantrel.1.0.1.bytes" + std::string(suffix), *copy);
        }
        const std::size_t before = server->AccessLog().size();
        Restart();
        BootAndEnter("1.0.1");
        if (HasFatalFailure()) return;
        // Every module answer, the body bytes it sent.
        ASSERT_TRUE(server->WaitForAccessLog("GET /table/vantrel.1.0.1.bytes 200 " + c.sent.back() + " "));
        std::vector<std::string> sent;
        const std::string access = server->AccessLog().substr(before);
        const std::string prefix = "GET /table/vantrel.1.0.1.bytes 200 ";
        for (std::size_t at = 0; (at = access.find(prefix, at)) != std::string::npos; at += prefix.size())
            sent.push_back(access.substr(at + prefix.size(), access.find(' ', at + prefix.size()) - at - prefix.size()));
        EXPECT_EQ(sent, c.sent) << access;
        if (c.line) {
            const auto lines = log.Lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); }))
                << testing::PrintToString(lines);
        }
        EXPECT_EQ(ReadFile(root / "data/table/vantrel.bytes").substr(0, fs::file_size(module)), ReadFile(module));
        scene.reset();
    }
}

// A part of the module kept from a cut download continues from the file itself, with a range
// asked for uncompressed, though nginx holds copies a whole download would take instead.
TEST_F(NginxBootTest, AKeptPartResumesFromTheFileItselfBesideItsCopies) {
    PackApp("1.0.0", TestModule("v1_0_0"));
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackConfig("1.0.0", "1.0.1");
    ASSERT_TRUE(fs::exists(root / "content/table/vantrel.1.0.1.bytes.zst"));
    const std::string module = ReadFile(root / "content/table/vantrel.1.0.1.bytes");
    httplib::Client c("127.0.0.1", server->Port());
    const auto head = c.Head("/table/vantrel.1.0.1.bytes", {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(head);
    const std::size_t held = module.size() / 3;
    root.Write("data/table/vantrel.bytes.partial", module.substr(0, held));
    const nlohmann::json record = {{"url", server->BaseUrl() + "/table/vantrel.1.0.1.bytes"},
                                   {"version", "1.0.1"},
                                   {"validator", head->get_header_value("ETag")},
                                   {"bytes", held}};
    root.Write("data/table/vantrel.bytes.partial.json", record.dump());

    BootAndEnter("1.0.1");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(server->WaitForAccessLog("GET /table/vantrel.1.0.1.bytes 206 " + std::to_string(module.size() - held) + " "))
        << server->AccessLog();
    EXPECT_EQ(AccessLogCount("GET /table/vantrel.1.0.1.bytes "), 1) << server->AccessLog();
}

}  // namespace
