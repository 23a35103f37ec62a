#include <gtest/gtest.h>

#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Support/MemoryFiles.h"
#include "Tests/Support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Tools/Encryption.h"

using namespace e2e_test;
using testing_support::TestModule;

namespace {

using UpdateTest = EndToEndTest;

TEST_F(UpdateTest, NewerServerCodeIsDownloadedVerifiedAndEntered) {
    ASSERT_NO_FATAL_FAILURE(BootToAKeptUpdate());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    EXPECT_EQ(testing_support::ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.1");
    EXPECT_EQ(UIFixSceneView::Instance->txtLoading->text(), "热更必要数据100.00%....");
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1);

    // The next start finds the kept copy current: no download, the same code.
    Restart();
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1);
}

// The module is asked for the moment its signature is in and the patch is found missing, by
// the HTTP worker itself: no frame runs between the two. A signature that is missing or not of
// its size still costs no module request at all, and leaves nothing in the data folder.
TEST_F(UpdateTest, TheModuleIsAskedForTheMomentItsSignatureIsInAndNeverWithoutIt) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1", TestModule("v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    const std::string module = packed.ModulePath("1.0.1");
    scene = BuildBootScene();
    ASSERT_TRUE(RunUntil([] { return UIDownloadDllHandle::Instance() != nullptr; }));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.RequestCount(module) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(server.RequestCount(module), 1) << "no module request without a frame";
    ASSERT_TRUE(RunUntil([] { return CDLLHotFixManager::EntryCalled(); }));
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));

    struct Case {
        const char* name;
        std::optional<std::string> signature;  // nullopt: none served (404)
    };
    for (const Case& c : {Case{"missing", std::nullopt}, Case{"one byte short", std::string(63, 's')},
                          Case{"one byte long", std::string(65, 's')}, Case{"empty", std::string()}}) {
        SCOPED_TRACE(c.name);
        Restart();
        packed.PackContent("1.0.2", TestModule("v1_0_1"));
        packed.ServeConfig("1.0.0", "1.0.2");
        if (c.signature) server.ServeText(packed.ModulePath("1.0.2") + ".sig", *c.signature);
        else server.Remove(packed.ModulePath("1.0.2") + ".sig");
        const int before = server.RequestCount(packed.ModulePath("1.0.2"));
        BootSettled();
        EXPECT_TRUE(UIFixSceneView::Instance->networkErrorTips->activeSelf());
        EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.2")), before);
        for (const char* leftover : {"/table/vantrel.bytes.partial", "/table/vantrel.bytes.download"})
            EXPECT_FALSE(std::filesystem::exists(packed.DataDir() + leftover)) << leftover;
    }
}

TEST_F(UpdateTest, FirstStartAndEqualVersionsLoadThePackagedModule) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.0", TestModule("v1_0_1"));  // would say so if it were fetched
    packed.ServeConfig("1.0.0", "1.0.0");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start, no code-version file" : "second start");
        if (start) Restart();
        Boot();
        ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
        EXPECT_TRUE(log.Contains("INFO entered module 1.0.0"));
        EXPECT_EQ(testing_support::ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.0");
        EXPECT_FALSE(std::filesystem::exists(packed.DataDir() + "/table/vantrel.bytes"));
        // Once the game is entered the fetched bytes are gone: the runtime holds what it needs.
        EXPECT_EQ(CDLLHotFixManager::GetAssetData("Main"), nullptr);
        EXPECT_TRUE(log.Contains("ERROR 没有对应数据：Main"));
    }
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.0")), 0);
}

// The main module is staged in a memory file before the listed modules are taken; a pass that
// stops after that (here the packaged "Main" is too short to restore) holds no staged module.
TEST_F(UpdateTest, AStoppedLoadKeepsNoStagedModule) {
    const auto memoryFiles = testing_support::ModuleMemoryFiles;
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.ServeConfig("1.0.0", "1.0.0");
    std::ofstream(packed.AppDir() + "/table/Main.bytes", std::ios::binary | std::ios::trunc) << "\x7f";
    const int before = memoryFiles();
    Boot();
    EXPECT_FALSE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("ERROR 代码文件过短：Main")) << testing::PrintToString(log.Lines());
    EXPECT_EQ(memoryFiles(), before);
}

// The main module is copied ahead while the boot waits its first frames; a module file that
// changes after that copy is loaded, and checked, as it is when the loader takes it.
class ChangedAfterCopyTest : public UpdateTest {
protected:
    // Builds the boot scene, runs the first frame and waits until the module at `path` has been
    // copied ahead whole; then `change`, and the boot runs on until it is entered or stops.
    template <class Change>
    void BootChangingAfterCopy(const std::string& path, Change change) {
        // A file changed this long ago shows any change made now in its time stamps.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        scene = BuildBootScene();
        Frames(1);
        ASSERT_TRUE(testing_support::WaitForModuleCopy(std::filesystem::file_size(path)));
        change();
        RunUntil([] {
            return CDLLHotFixManager::EntryCalled() ||
                   (!CDLLHotFixManager::IsBootRunning() && !CDLLHotFixManager::RestartPending());
        });
    }
};

TEST_F(ChangedAfterCopyTest, APackagedModuleReplacedAfterTheCopyIsEnteredAsItIsNow) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.ServeConfig("1.0.0", "1.0.0");
    testing_support::PackedApp other{server};
    other.PackApp("1.0.0", TestModule("v1_0_1"));
    const std::string module = packed.AppDir() + "/table/vantrel.bytes";
    BootChangingAfterCopy(module, [&] {
        std::filesystem::copy_file(other.AppDir() + "/table/vantrel.bytes", module + ".new");
        std::filesystem::rename(module + ".new", module);
    });
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1")) << testing::PrintToString(log.Lines());
    EXPECT_FALSE(log.Contains("INFO entered module 1.0.0"));
}

TEST_F(ChangedAfterCopyTest, AKeptModuleTamperedAfterTheCopyIsRefusedAndFetchedAfresh) {
    ASSERT_NO_FATAL_FAILURE(BootToAKeptUpdate());
    Restart();

    const std::string kept = packed.DataDir() + "/table/vantrel.bytes";
    BootChangingAfterCopy(kept, [&] {
        // In place, one byte: the same file, the same size.
        std::fstream file(kept, std::ios::binary | std::ios::in | std::ios::out);
        file.seekg(static_cast<std::streamoff>(std::filesystem::file_size(kept) / 3));
        const char byte = static_cast<char>(file.peek() ^ 0x20);
        file.seekp(file.tellg());
        file.put(byte);
    });
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    const auto lines = log.Lines();
    const auto refused = std::find(lines.begin(), lines.end(), "ERROR 本地代码校验失败：signature does not match");
    const auto entered = std::find(lines.begin(), lines.end(), "INFO entered module 1.0.1");
    EXPECT_LT(refused, entered) << testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO entered module 1.0.1"), 1);
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 2);
}

// The first pass fails at the configuration (the server answers 500) and shows its panel.
class ServerDownTest : public EndToEndTest {
protected:
    void FailTheFirstPass() {
        packed.PackApp("1.0.0", TestModule("v1_0_0"));
        before = testing_support::ModuleMemoryFiles();
        failing.status = 500;
        server.Serve("/config.txt", failing);
        BootSettled();
        ASSERT_TRUE(PanelShown());
    }
    testing_support::LoopbackServer::Reply failing;
    int before = 0;  // memory files before the boot
};

// While the server stays out of reach, the retries do not copy the whole module each time: only a
// pass that is likely to load makes the copy ahead.
TEST_F(ServerDownTest, ARetryAfterTheServerFailedMakesNoCopyAhead) {
    ASSERT_NO_FATAL_FAILURE(FailTheFirstPass());

    failing.stallMs = 1000;  // the retry waits on the server while the copy would be made
    server.Serve("/config.txt", failing);
    UIFixSceneView::Instance->updateBtn->Click();
    Frames(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(CDLLHotFixManager::IsBootRunning());
    EXPECT_EQ(testing_support::ModuleMemoryFiles(), before);
    RunUntil(Settled);

    // Once the server answers, the pass loads the packaged module as ever.
    packed.ServeConfig("1.0.0", "1.0.0");
    ClickRetry();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.0"));
}

// The module copied ahead is held only while a load may take it: not by a pass that failed and
// waits for its retry, nor through a download that replaces it.
TEST_F(ServerDownTest, TheCopyMadeAheadGoesWithAFailedPassAndBeforeADownload) {
    ASSERT_NO_FATAL_FAILURE(FailTheFirstPass());
    EXPECT_EQ(testing_support::ModuleMemoryFiles(), before) << "a failed pass holds no copy";

    packed.PackContent("1.0.1", TestModule("v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    testing_support::LoopbackServer::Reply slow;
    slow.body = testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
    slow.chunkBytes = 4096;
    slow.chunkDelayMs = 20;
    server.Serve(packed.ModulePath("1.0.1"), slow);
    UIFixSceneView::Instance->updateBtn->Click();
    ASSERT_TRUE(RunUntil([&] { return server.RequestCount(packed.ModulePath("1.0.1")) == 1; }));
    EXPECT_EQ(testing_support::ModuleMemoryFiles(), before) << "a download holds no copy of the code it replaces";
    ASSERT_TRUE(RunUntil([] { return CDLLHotFixManager::EntryCalled(); }, 120));
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
}

TEST_F(UpdateTest, TamperedKeptCopyIsNeverRunAndIsFetchedAfresh) {
    ASSERT_NO_FATAL_FAILURE(BootToAKeptUpdate());

    const std::string kept = packed.DataDir() + "/table/vantrel.bytes";
    std::string bytes = testing_support::ReadFile(kept);
    bytes[bytes.size() / 3] ^= 0x20;
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << bytes;

    Restart();
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    // The copy is refused before anything runs; only the fresh download is entered, once.
    const auto lines = log.Lines();
    const auto refused = std::find(lines.begin(), lines.end(), "ERROR 本地代码校验失败：signature does not match");
    const auto entered = std::find(lines.begin(), lines.end(), "INFO entered module 1.0.1");
    EXPECT_LT(refused, entered);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO entered module 1.0.1"), 1);
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 2);
    EXPECT_NE(testing_support::ReadFile(kept), bytes);
}

// A kept module longer than any download could have made (the data folder is the device's, and
// can be tampered with) is discarded without being copied into memory, and fetched afresh.
TEST_F(UpdateTest, AKeptModuleOverTheSizeLimitIsNeverCopiedAndIsFetchedAfresh) {
    ASSERT_NO_FATAL_FAILURE(BootToAKeptUpdate());

    // Sparse: costs no disk, but would cost its whole length in memory if it were copied.
    const std::string kept = packed.DataDir() + "/table/vantrel.bytes";
    const auto huge = CAppInfo::kDefaultModuleBytesLimit + (std::uint64_t(64) << 20);
    std::filesystem::resize_file(kept, huge);

    Restart();
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 2);
    EXPECT_LT(std::filesystem::file_size(kept), std::uint64_t(1) << 20);
    // Refused on its length alone: its bytes were never read to look for a signature.
    EXPECT_TRUE(log.Contains("ERROR 本地代码校验失败：over " + std::to_string(huge - (64 << 20) + hotshell::kMaxTrailerBytes) + " bytes"));
    EXPECT_FALSE(log.Contains("ERROR 本地代码校验失败：no signature"));
}

TEST_F(UpdateTest, FailedDownloadOfANewerVersionKeepsTheKeptModuleAndItsVersion) {
    ASSERT_NO_FATAL_FAILURE(BootToAKeptUpdate());
    const std::string kept = packed.DataDir() + "/table/vantrel.bytes";
    const std::string before = testing_support::ReadFile(kept);

    // 1.0.2 is announced but its transfer breaks off half-way.
    packed.PackContent("1.0.2", TestModule("v1_0_0"));
    testing_support::LoopbackServer::Reply cut;
    cut.body = testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.2.bytes");
    cut.cutAfter = static_cast<long>(cut.body.size() / 2);
    server.Serve(packed.ModulePath("1.0.2"), cut);
    packed.ServeConfig("1.0.0", "1.0.2");
    Restart();
    BootSettled();
    EXPECT_EQ(PanelText(), "更新资源失败！！！！");
    EXPECT_EQ(testing_support::ReadFile(kept), before);
    EXPECT_EQ(testing_support::ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.1");

    Restart();
    packed.ServeConfig("1.0.0", "1.0.1");
    Boot();
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
}

TEST_F(UpdateTest, UnsafeExtraModuleNamesAreRefusedAndTheBootGoesOn) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    auto doc = packed.Document("1.0.0", "1.0.0");
    doc["modData"][0]["versionList"][0]["dllList"] = true;
    doc["dllList"] = {"../../escape", "a/b", "..", "", "/etc/passwd", "extra_ok"};
    packed.ServeConfig(doc);
    Boot();
    for (const char* refused : {R"("../../escape")", R"("a/b")", R"("..")", R"("")", R"("/etc/passwd")"})
        EXPECT_TRUE(log.Contains(std::string("ERROR Refused module name from the server: ") + refused)) << refused;
    EXPECT_TRUE(log.Contains("INFO 加载额外code:extra_ok"));
    EXPECT_TRUE(log.Contains("ERROR 没有对应数据：extra_ok"));  // not packaged: skipped, not fatal
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.0"));
    const auto& names = CDLLHotFixManager::AOTMetaAssemblyNames;
    EXPECT_EQ(std::count(names.begin(), names.end(), "extra_ok"), 1);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find('/') != n.npos; }), 0);
}

// The extra modules are packaged files read the moment the configuration names them: their
// answers are taken in the frame the load begins, so the entry lands in that frame, as it does
// with none. (The configuration answer comes late, so the built-in modules' reads made at the
// pass's start are in by then.) The check is that the answers are waited for in that frame at
// all, not how fast the machine reads.
TEST_F(UpdateTest, ExtraModulesAreTakenInTheFrameTheLoadBegins) {
    const testing_support::WideLateRounds wide;
    for (const int extras : {0, 1, 3}) {
        SCOPED_TRACE(std::to_string(extras) + " extra modules");
        if (extras > 0) Restart();
        packed.PackApp("1.0.0", TestModule("v1_0_0"));
        auto doc = packed.Document("1.0.0", "1.0.0");
        if (extras > 0) {
            doc["modData"][0]["versionList"][0]["dllList"] = true;
            doc["dllList"] = nlohmann::json::array();
        }
        for (int i = 0; i < extras; ++i) {
            const std::string name = "extra" + std::to_string(i);
            doc["dllList"].push_back(name);
            std::ofstream(packed.AppDir() + "/table/" + name + ".bytes", std::ios::binary) << std::string(64 << 10, 'x');
        }
        testing_support::LoopbackServer::Reply late;
        late.body = Encryption::Black(doc.dump());
        late.stallMs = 300;
        server.Serve("/config.txt", late);
        packed.ServeConfigSignature(late.body);
        const auto loadBegun = [&] {
            const auto lines = log.Lines();
            return std::any_of(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.starts_with("INFO ====开始加载==="); });
        };
        scene = BuildBootScene();
        ASSERT_TRUE(RunUntil(loadBegun));
        EXPECT_TRUE(CDLLHotFixManager::EntryCalled()) << "entered a frame after the load began";
        ASSERT_TRUE(RunUntil([] { return CDLLHotFixManager::EntryCalled(); }));
        for (int i = 0; i < extras; ++i)
            EXPECT_FALSE(log.Contains("ERROR 没有对应数据：extra" + std::to_string(i))) << testing::PrintToString(log.Lines());
    }
}

// A slow configuration answer within the request's limit only delays the boot; past the limit the
// request fails like any other, with the panel and its retry.
TEST_F(UpdateTest, SlowConfigurationAnswerDelaysTheBootUntilItsLimit) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    testing_support::LoopbackServer::Reply slow;
    slow.body = Encryption::Black(packed.Document("1.0.0", "1.0.0").dump());
    slow.stallMs = 1500;
    server.Serve("/config.txt", slow);
    packed.ServeConfigSignature(slow.body);
    Boot();
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.0"));
    EXPECT_FALSE(PanelShown());

    Restart();
    hotshell::ConfigRequestLimits::TimeoutSeconds = 1;
    slow.stallMs = 3000;
    server.Serve("/config.txt", slow);
    Boot();
    EXPECT_FALSE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("ERROR 请求配置文件失败ConnectionError  0"));
    EXPECT_TRUE(PanelShown());
    EXPECT_EQ(PanelText(), "更新资源失败！！");
}

TEST_F(UpdateTest, HostBootsThePackedAppAndSaysSoInItsExitStatus) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.ServeConfig("1.0.0", "1.0.0");
    std::string out;
    EXPECT_EQ(testing_support::RunProgram(HS_HOST_EXE,
                                          {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                           "--frames", "600"},
                                          &out),
              0)
        << out;
    EXPECT_NE(out.find("INFO entered module 1.0.0"), std::string::npos) << out;

    server.Remove("/config.txt");  // the configuration fails: the panel, and under "never" the end
    out.clear();
    EXPECT_EQ(testing_support::RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", packed.DataDir(),
                                                        "--retry", "never"},
                                          &out),
              3)
        << out;
    EXPECT_EQ(testing_support::RunProgram(HS_HOST_EXE, {"--frames", "x"}, &out), 2);
}

}  // namespace
