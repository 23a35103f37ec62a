// The boot road against every fault its outside inputs can show: the server configuration, the
// module download, the module files themselves and the persistent folder. One table; each row
// arranges its fault over a working app (packaged 1.0.0, server naming 1.0.1) and then checks
// the same things: the line or panel that reports it, that no unverified or unloadable code ran,
// that the previous module still boots, and that the retry the boot offers works once the fault
// is mended.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "MainScripts/Manager/BootTunablesInternal.h"
#include "MainScripts/Update/DataFolderLayout.h"
#include "Engine/Core/Application.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Tools/Encryption.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"

namespace fs = std::filesystem;
using namespace e2e_test;
using testing_support::LoopbackServer;
using testing_support::TestModule;

namespace {

enum class Retry {
    Click,      // mend, then the panel's button: the game is entered
    Backoff,    // mend, then let the automatic restart run: the game is entered
    Repeat,     // the button repeats the failing request (the fault cannot be mended in-process)
    NextStart,  // no panel, the boot has ended; after the mend the next start enters the game
    // A verified module that cannot be entered is given up in the same run: the packaged code is
    // entered instead, the version is not fetched again while the server names it, and a fix
    // published under a new version is downloaded and entered.
    FallBack,
};

class FailureMatrix;
using Action = std::function<void(FailureMatrix&)>;

struct Case {
    const char* name;
    Action fault;
    // The line that reports the fault, "LEVEL text"; "{app}" and "{data}" stand for the folders,
    // and a trailing '*' makes it a prefix (the rest is the transfer library's own wording).
    std::string line;
    const char* panel;  // nullptr: no panel
    Retry retry;
    // The fault lies with the module the server names: rolling the server back to the packaged
    // code version must boot the previous module.
    bool rollback = false;
    // A module that verified replaced the kept copy before the failure (a signed but unusable build).
    bool replaced = false;
    Action mend = nullptr;  // beyond restoring the working server side
    bool asksForConfig = true;  // false: the boot stops before the configuration request
};

class FailureMatrix : public EndToEndTest, public testing::WithParamInterface<Case> {
public:
    using EndToEndTest::packed;
    using EndToEndTest::server;

    ~FailureMatrix() override { LimitFileSize(RLIM_INFINITY); }

    void Working() {
        packed.PackContent("1.0.1", TestModule("v1_0_1"));
        packed.ServeConfig("1.0.0", "1.0.1");
    }
    std::string ModuleBytes(const std::string& version) const {
        return testing_support::ReadFile(packed.ContentDir() + "/table/vantrel." + version + ".bytes");
    }
    void ServeModule(LoopbackServer::Reply reply) { server.Serve(packed.ModulePath("1.0.1"), std::move(reply)); }
    // A module and its signature under the app's own key, for bytes the packer would refuse.
    void ServeSigned(const std::string& bytes) {
        const std::string hex = testing_support::ReadFile(packed.SecretKey());
        std::vector<std::uint8_t> sk;
        for (std::size_t i = 0; i + 1 < hex.size() && sk.size() < hotshell::kSecretKeyBytes; i += 2)
            sk.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const auto sig = hotshell::SignModule(data, bytes.size(), "1.0.1", sk.data());
        const std::string file = packed.ContentDir() + "/table/vantrel.1.0.1.bytes";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        std::ofstream(file + ".sig", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
        packed.ServeContent();
    }
    void ServeDocument(const std::function<void(nlohmann::json&)>& edit) {
        auto doc = packed.Document("1.0.0", "1.0.1");
        edit(doc);
        packed.ServeConfig(doc);
    }
    nlohmann::json& Entry(nlohmann::json& doc) { return doc["modData"][0]["versionList"][0]; }
    // Rewrites the configuration address in both packaged version files.
    void SetConfigUrl(const std::string& url) {
        for (const char* name : {"/aarversion.json", "/appversion.json"}) {
            const std::string path = packed.AppDir() + name;
            auto doc = nlohmann::json::parse(testing_support::ReadFile(path));
            if (doc.contains("configurl")) doc["configurl"] = url;
            std::ofstream(path, std::ios::trunc) << doc.dump();
        }
    }
    // Files written by this process may grow to `bytes` at most; a write past it fails (EFBIG)
    // instead of raising the signal, as on a full disk. The code runtime's in-memory module file
    // counts too, so no module loads while the limit holds.
    static void LimitFileSize(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = bytes == RLIM_INFINITY ? limit.rlim_max : bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }

    std::string Expand(std::string text) const {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{app}", packed.AppDir()},
                                         {"{data}", engine::Application::persistentDataPath()}}) {
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), value);
        }
        return text;
    }
    int Count(const std::string& pattern) const {
        const std::string want = Expand(pattern);
        const bool prefix = !want.empty() && want.back() == '*';
        const std::string stem = prefix ? want.substr(0, want.size() - 1) : want;
        int n = 0;
        for (const auto& line : log.Lines()) n += prefix ? line.rfind(stem, 0) == 0 : line == stem;
        return n;
    }
    std::string Lines() const {
        std::string all;
        for (const auto& line : log.Lines()) all += line + "\n";
        return all;
    }

    // Reports, no code ran, and the files the next start relies on are a consistent pair.
    void ExpectFailure(const Case& c) {
        EXPECT_EQ(Count(c.line), 1) << "want " << Expand(c.line) << "\n" << Lines();
        if (c.panel) {
            EXPECT_TRUE(PanelShown());
            EXPECT_EQ(PanelText(), c.panel);
        } else {
            EXPECT_FALSE(PanelShown()) << PanelText();
            EXPECT_FALSE(CDLLHotFixManager::IsBootRunning());
        }
        EXPECT_FALSE(CDLLHotFixManager::EntryCalled());
        EXPECT_FALSE(AnyModuleEntered()) << Lines();
        EXPECT_EQ(server.RequestCount("/config.txt") > 0, c.asksForConfig);
        ExpectOutcome(c);

        const std::string data = engine::Application::persistentDataPath();
        const std::string kept = data + "/table/vantrel.bytes";
        EXPECT_FALSE(fs::exists(hotshell::DataFolderLayout::DownloadFor(kept)));
        if (c.replaced) {
            EXPECT_EQ(testing_support::ReadFile(data + "/desc.jpg"), "1.0.1");
        } else {
            EXPECT_FALSE(fs::exists(kept));
            if (fs::exists(data + "/desc.jpg")) {
                EXPECT_EQ(testing_support::ReadFile(data + "/desc.jpg"), "1.0.0");
            }
        }
    }
    // The boot's outcome says the same: a panel waits for a retry (a failed download's is also
    // due by itself), a failure without one has ended the boot; the reason is the line logged.
    void ExpectOutcome(const Case& c) {
        const BootOutcome outcome = CDLLHotFixManager::Outcome();
        EXPECT_EQ(outcome.state, c.panel ? BootOutcome::State::WaitingForRetry : BootOutcome::State::Ended)
            << BootStateName(outcome.state);
        EXPECT_EQ(outcome.panel, c.panel ? std::optional<std::string>(c.panel) : std::nullopt);
        EXPECT_EQ(outcome.restartDue, c.line.rfind("ERROR 更新失败：", 0) == 0);  // the download's failures
        EXPECT_EQ(CDLLHotFixManager::RestartPending(), outcome.restartDue);
        if (c.asksForConfig) {
            EXPECT_FALSE(outcome.cause.empty());
        }
        // The reason is a line the failure logged; behind a panel, the very line of the row.
        if (!outcome.reason.empty()) {
            EXPECT_EQ(Count("ERROR " + outcome.reason), 1) << outcome.reason;
        }
        const std::string line = Expand(c.line);
        if (c.panel && line.back() == '*') {
            EXPECT_EQ(("ERROR " + outcome.reason).rfind(line.substr(0, line.size() - 1), 0), 0u) << outcome.reason;
        } else if (c.panel) {
            EXPECT_EQ("ERROR " + outcome.reason, line);
        }
    }
    void ExpectEntered(const std::string& version) {
        EXPECT_TRUE(CDLLHotFixManager::EntryCalled()) << Lines();
        EXPECT_EQ(Count("INFO entered module " + version), 1) << Lines();
    }
    void Mend(const Case& c) {
        if (c.mend) c.mend(*this);
        Working();
    }
};

// Faults of the transfer itself take the download's failure path.
const std::string kDownloadFailed = "ERROR 更新失败：";
const char* const kDownloadPanel = "更新资源失败！！！！";

Action Doc(std::function<void(FailureMatrix&, nlohmann::json&)> edit) {
    return [edit](FailureMatrix& m) { m.ServeDocument([&](nlohmann::json& doc) { edit(m, doc); }); };
}
Action Cut(double share) {
    return [share](FailureMatrix& m) {
        const std::string body = m.ModuleBytes("1.0.1");
        LoopbackServer::Reply r;
        r.body = body;
        r.cutAfter = static_cast<long>(static_cast<double>(body.size()) * share);
        m.ServeModule(r);
    };
}

const Case kCases[] = {
    // The server configuration.
    {"ConfigAddressEmpty", [](FailureMatrix& m) { m.SetConfigUrl(""); },
     "INFO 加载appversion==================={app}/appversion.json", nullptr, Retry::NextStart, false, false,
     [](FailureMatrix& m) { m.SetConfigUrl(m.packed.ConfigUrl()); }, false},
    {"Config404", [](FailureMatrix& m) { m.server.Remove("/config.txt"); },
     "ERROR 请求配置文件失败ProtocolError  404", "更新资源失败！！", Retry::Click},
    {"Config500", [](FailureMatrix& m) { m.server.ServeText("/config.txt", "oops", 500); },
     "ERROR 请求配置文件失败ProtocolError  500", "更新资源失败！！", Retry::Click},
    {"ConfigRefused",
     [](FailureMatrix& m) {
         m.SetConfigUrl("http://127.0.0.1:" + std::to_string(testing_support::UnusedPort()) + "/config.txt");
     },
     "ERROR 请求配置文件失败ConnectionError  0", "更新资源失败！！", Retry::Repeat, false, false,
     [](FailureMatrix& m) { m.SetConfigUrl(m.packed.ConfigUrl()); }, false},
    {"ConfigCutShort",
     [](FailureMatrix& m) {
         LoopbackServer::Reply r;
         r.body = Encryption::Black(m.packed.Document("1.0.0", "1.0.1").dump());
         r.cutAfter = static_cast<long>(r.body.size() / 2);
         m.server.Serve("/config.txt", r);
     },
     "ERROR 请求配置文件失败ConnectionError  200", "更新资源失败！！", Retry::Click},
    {"ConfigEmptyBody", [](FailureMatrix& m) { m.packed.ServeConfigText(""); },
     "ERROR 配置文件json 信息为空", nullptr, Retry::NextStart},
    {"ConfigNotJson", [](FailureMatrix& m) { m.packed.ServeConfigText("<html>busy</html>"); },
     "ERROR Server config is not JSON: *", nullptr, Retry::NextStart},
    {"ConfigNotAnObject", [](FailureMatrix& m) { m.packed.ServeConfigText("[1, 2]"); },
     "ERROR Server config is not a JSON object", nullptr, Retry::NextStart},
    {"ConfigDeeplyNested",
     [](FailureMatrix& m) {
         const std::size_t half = std::size_t(1) << 20;  // 2 MiB in all, inside the size limit
         m.packed.ServeConfigText(std::string(half, '[') + std::string(half, ']'));
     },
     "ERROR Server config is not JSON: nested deeper than 512 levels", nullptr, Retry::NextStart},
    {"NoTitlesNum", Doc([](FailureMatrix&, nlohmann::json& d) { d.erase("titlesNum"); }),
     R"(ERROR Server config: missing key "titlesNum" in the document)", nullptr, Retry::NextStart},
    {"NullTitlesNum", Doc([](FailureMatrix&, nlohmann::json& d) { d["titlesNum"] = nullptr; }),
     R"(ERROR Server config: "titlesNum" is null)", nullptr, Retry::NextStart},
    {"NoModData", Doc([](FailureMatrix&, nlohmann::json& d) { d.erase("modData"); }),
     "ERROR 配置文件错误modData为空！！", "配置文件错误modData为空！！", Retry::Click},
    {"ModDataNotAList", Doc([](FailureMatrix&, nlohmann::json& d) { d["modData"] = "x"; }),
     R"(ERROR Server config: "modData" is not a non-empty list)", nullptr, Retry::NextStart},
    {"ModDataEmpty", Doc([](FailureMatrix&, nlohmann::json& d) { d["modData"] = nlohmann::json::array(); }),
     R"(ERROR Server config: "modData" is not a non-empty list)", nullptr, Retry::NextStart},
    {"ModDataFirstNotAnObject", Doc([](FailureMatrix&, nlohmann::json& d) { d["modData"] = {1}; }),
     R"(ERROR Server config: "modData"[0] is not an object)", nullptr, Retry::NextStart},
    {"NoVersionList", Doc([](FailureMatrix&, nlohmann::json& d) { d["modData"][0].erase("versionList"); }),
     "ERROR 配置文件错误versionList为空！！", "配置文件错误versionList为空！！", Retry::Click},
    {"VersionListNotAList", Doc([](FailureMatrix&, nlohmann::json& d) { d["modData"][0]["versionList"] = 3; }),
     R"(ERROR Server config: "versionList" is not a list)", nullptr, Retry::NextStart},
    {"EntryNotAnObject",
     Doc([](FailureMatrix&, nlohmann::json& d) { d["modData"][0]["versionList"] = {"1.0.0"}; }),
     "ERROR Server config: a version entry is not an object", nullptr, Retry::NextStart},
    {"NoAppVersion", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d).erase("appVersion"); }),
     R"(ERROR Server config: missing key "appVersion" in a version entry)", nullptr, Retry::NextStart},
    {"AppVersionNotAString", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d)["appVersion"] = 100; }),
     R"(ERROR Server config: an "appVersion" is not a string)", nullptr, Retry::NextStart},
    {"NoEntryForTheApp", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d)["appVersion"] = "9.9.9"; }),
     "ERROR 服务器配置文件中没有对应的版本：1.0.0", "更新资源失败 AppVersion异常！！", Retry::Click},
    {"NoDllVersion", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d).erase("dllVersion"); }),
     R"(ERROR Server config: missing key "dllVersion" in the version entry)", nullptr, Retry::NextStart},
    // The document itself was taken, so a retry in the same process finds the same empty version.
    {"DllVersionNotAString", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d)["dllVersion"] = 101; }),
     "ERROR 获取配置失败！！", "更新资源失败！！！", Retry::Repeat},
    {"EmptyDllVersion", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d)["dllVersion"] = ""; }),
     "ERROR 获取配置失败！！", "更新资源失败！！！", Retry::Repeat},
    {"NoOtherDllVersion", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d).erase("otherDllVersion"); }),
     R"(ERROR Server config: missing key "otherDllVersion" in the version entry)", nullptr, Retry::NextStart},
    {"NoResUrl", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d).erase("resUrl"); }),
     R"(ERROR Server config: missing key "resUrl" in the version entry)", nullptr, Retry::NextStart},
    {"NoCdnVersion", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d).erase("cdnVersion"); }),
     R"(ERROR Server config: missing key "cdnVersion" in the version entry)", nullptr, Retry::NextStart},
    {"NoResVersions", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d).erase("resVersions"); }),
     R"(ERROR Server config: missing key "resVersions" in the version entry)", nullptr, Retry::NextStart},
    {"DllListOnlyInTheEntry", Doc([](FailureMatrix& m, nlohmann::json& d) { m.Entry(d)["dllList"] = true; }),
     R"(ERROR Server config: missing key "dllList" in the document)", nullptr, Retry::NextStart},

    // The download of the main module.
    {"Module404", [](FailureMatrix& m) { m.server.Remove(m.packed.ModulePath("1.0.1")); },
     kDownloadFailed + "*", kDownloadPanel, Retry::Click, true},
    {"Module500",
     [](FailureMatrix& m) {
         LoopbackServer::Reply r;
         r.status = 500;
         r.body = "down";
         m.ServeModule(r);
     },
     kDownloadFailed + "*", kDownloadPanel, Retry::Backoff, true},
    {"ModuleCutBeforeTheFirstByte", Cut(0), kDownloadFailed + "*", kDownloadPanel, Retry::Click, true},
    {"ModuleCutAfterOneByte",
     [](FailureMatrix& m) {
         LoopbackServer::Reply r;
         r.body = m.ModuleBytes("1.0.1");
         r.cutAfter = 1;
         m.ServeModule(r);
     },
     kDownloadFailed + "*", kDownloadPanel, Retry::Click, true},
    {"ModuleCutHalfway", Cut(0.5), kDownloadFailed + "*", kDownloadPanel, Retry::Backoff, true},
    {"ModuleCutOneByteShort",
     [](FailureMatrix& m) {
         LoopbackServer::Reply r;
         r.body = m.ModuleBytes("1.0.1");
         r.cutAfter = static_cast<long>(r.body.size()) - 1;
         m.ServeModule(r);
     },
     kDownloadFailed + "*", kDownloadPanel, Retry::Click, true},
    {"ModuleStalledPastTheLimit",
     [](FailureMatrix& m) {
         BootTunables::TimeoutSeconds = 1;
         LoopbackServer::Reply r;
         r.body = m.ModuleBytes("1.0.1");
         r.stallMs = 4000;
         m.ServeModule(r);
     },
     kDownloadFailed + "*", kDownloadPanel, Retry::Click, true},
    {"WrongSignature",
     [](FailureMatrix& m) { m.packed.PackContent("1.0.1", TestModule("v1_0_1"), m.packed.OtherSecretKey()); },
     kDownloadFailed + "signature check failed: *", kDownloadPanel, Retry::Click, true},
    {"MissingSignature", [](FailureMatrix& m) { m.server.Remove(m.packed.ModulePath("1.0.1") + ".sig"); },
     kDownloadFailed + "signature not available: *", kDownloadPanel, Retry::Click, true},
    {"SignatureOfAnotherVersion",
     [](FailureMatrix& m) {
         m.server.ServeFile(m.packed.ModulePath("1.0.1") + ".sig",
                            m.packed.ContentDir() + "/table/vantrel.1.0.0.bytes.sig");
         m.server.ServeFile(m.packed.ModulePath("1.0.1"), m.packed.ContentDir() + "/table/vantrel.1.0.0.bytes");
     },
     kDownloadFailed + "signature check failed: *", kDownloadPanel, Retry::Click, true},
    {"DiskFull", [](FailureMatrix&) { FailureMatrix::LimitFileSize(4096); }, kDownloadFailed + "*", kDownloadPanel,
     Retry::Click, true, false, [](FailureMatrix&) { FailureMatrix::LimitFileSize(RLIM_INFINITY); }},

    // Signed builds that cannot run: they replace the kept copy, then the loader refuses them
    // (or the guard gives them up and enters the packaged code).
    {"ModuleShorterThanTwoBytes", [](FailureMatrix& m) { m.ServeSigned("\x7f"); }, "ERROR 代码文件过短：vantrel",
     nullptr, Retry::NextStart, true, true},
    {"ModuleNotASharedLibrary", [](FailureMatrix& m) { m.ServeSigned(std::string(4096, 'x')); },
     "ERROR 加载代码失败：*", nullptr, Retry::FallBack, true, true},
    {"ModuleWithoutTheType", [](FailureMatrix& m) { m.packed.PackContent("1.0.1", TestModule("no_type")); },
     "ERROR 入口类型不存在：CHotFixManager", nullptr, Retry::FallBack, true, true},
    {"ModuleWithoutTheMethod", [](FailureMatrix& m) { m.packed.PackContent("1.0.1", TestModule("no_method")); },
     "ERROR 入口方法不存在：CHotFixManager.OpenNewChapter", nullptr, Retry::FallBack, true, true},

    // The persistent folder.
    {"PersistentFolderNotWritable",
     [](FailureMatrix& m) {
         // A path below a regular file: no permission bits involved, so it holds for root too.
         const std::string blocker = m.packed.root.path().string() + "/blocker";
         std::ofstream(blocker) << "x";
         engine::Application::SetPersistentDataPath(blocker + "/data");
     },
     "ERROR Cannot write {data}/desc.jpg: *", nullptr, Retry::NextStart, false, false,
     [](FailureMatrix& m) { engine::Application::SetPersistentDataPath(m.packed.DataDir()); }},
    {"ModuleFolderBlockedByAFile", [](FailureMatrix& m) { std::ofstream(m.packed.DataDir() + "/table") << "x"; },
     "ERROR cannot create folder {data}/table: *", nullptr, Retry::NextStart, true, false,
     [](FailureMatrix& m) { fs::remove(m.packed.DataDir() + "/table"); }},
};

TEST_P(FailureMatrix, ReportsKeepsThePreviousModuleAndRecovers) {
    const Case& c = GetParam();
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.0", TestModule("v1_0_0"));
    Working();
    c.fault(*this);

    BootSettled();
    if (c.retry == Retry::FallBack) {
        EXPECT_EQ(Count(c.line), 1) << Lines();
        EXPECT_FALSE(PanelShown());
        ExpectEntered("1.0.0");
        EXPECT_EQ(CDLLHotFixManager::Outcome().recoveredFrom, "1.0.1");
        const std::string versionFile = engine::Application::persistentDataPath() + "/desc.jpg";
        EXPECT_EQ(testing_support::ReadFile(versionFile), "1.0.0");

        SCOPED_TRACE("the next start, the server still naming the build");
        Restart();
        const int fetched = server.RequestCount(packed.ModulePath("1.0.1"));
        BootSettled();
        ExpectEntered("1.0.0");
        EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), fetched);

        SCOPED_TRACE("a fix under a new version");
        Restart();
        packed.PackContent("1.0.2", TestModule("confirm_v1_0_2"));
        packed.ServeConfig("1.0.0", "1.0.2");
        BootSettled();
        ExpectEntered("1.0.2");
        EXPECT_EQ(testing_support::ReadFile(versionFile), "1.0.2");
        return;
    }
    {
        SCOPED_TRACE("the failing boot");
        ExpectFailure(c);
    }

    if (c.rollback) {
        SCOPED_TRACE("the previous module, once the server names it again");
        Restart();
        LimitFileSize(RLIM_INFINITY);
        packed.ServeConfig("1.0.0", "1.0.0");
        BootSettled();
        ExpectEntered("1.0.0");
        if (c.retry != Retry::NextStart) {
            // The same fault again, for the retry below.
            Restart();
            Working();
            c.fault(*this);
            BootSettled();
            ASSERT_EQ(Count(c.line), 1) << Lines();
        }
    }

    SCOPED_TRACE("the retry");
    switch (c.retry) {
        case Retry::Click:
            Mend(c);
            ClickRetry();
            ExpectEntered("1.0.1");
            return;
        case Retry::Backoff:
            Mend(c);
            ASSERT_TRUE(RunUntil([] { return CDLLHotFixManager::EntryCalled(); }));
            ExpectEntered("1.0.1");
            return;
        case Retry::Repeat:
            ClickRetry();
            EXPECT_EQ(Count(c.line), 2) << Lines();
            EXPECT_TRUE(PanelShown());
            [[fallthrough]];
        case Retry::NextStart:
        case Retry::FallBack:
            Restart();
            Mend(c);
            BootSettled();
            ExpectEntered("1.0.1");
            return;
    }
}

// A failing case is reported by its name, not by the bytes of its record.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(BootRoad, FailureMatrix, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
