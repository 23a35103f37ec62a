#include <gtest/gtest.h>

#include "MainScripts/Tools/Encryption.h"
#include "Tests/Boot/BootFixture.h"

using namespace boot_test;

namespace {

using ServerConfigTest = BootTest;

TEST_F(ServerConfigTest, PlainAndSubstitutedDocumentsDecodeAlike) {
    // The app is 1.0.0, so the 0.9.0 entry is passed over, the second entry is taken with code
    // version 1.0.5, and the later duplicate with 9.9.9 must not replace it.
    json doc = Document({Entry("0.9.0", "0.9.1"), Entry("1.0.0", "1.0.5"), Entry("1.0.0", "9.9.9")});
    doc["titlesNum"] = 12;
    const std::string plain = doc.dump();
    // Black produces the substituted form of the text. Both forms are served at the same address
    // with nothing to tell them apart but the content.
    for (const std::string& served : {plain, Encryption::Black(plain)}) {
        hotshell::ResetProcessState();
        log.Clear();
        PackageAppInfo("1.0.0");
        server.ServeText("/config.json", served);
        Boot();

        const auto& config = CServerConfig_Summary::Instance();
        EXPECT_TRUE(config.ProcessSuccess);
        // The kept text is the decoded one, equal byte for byte to the plain document even when
        // the substituted form was served.
        EXPECT_EQ(config.ServerConfigData(), plain);
        EXPECT_EQ(config.TitlesNum(), "12");
        EXPECT_EQ(config.ServerDllVersion, "1.0.5");  // the first entry for the app version
        EXPECT_EQ(config.OtherDllVersion, "2.0.1");
        EXPECT_EQ(config.ServerDllURL, "http://cdn.invalid/res");
        // The six keys that Entry writes, including those the summary also holds as separate
        // fields.
        EXPECT_EQ(config.CurVersionConfig.size(), 6u);
        EXPECT_FALSE(config.DllList());
        EXPECT_EQ(server.LastHeaders("/config.json").at("cache-control"), "no-cache");
        EXPECT_EQ(BootLines(), FirstPassLines());  // then the download of 1.0.5, which fails here
    }
}

TEST_F(ServerConfigTest, AccessorsOfTheSelectedEntry) {
    json entry = Entry("1.0.0", "1.0.5");
    // nlohmann::json keeps object keys sorted, so the order written here does not reach the shown
    // version. The number 4 is accepted beside the texts.
    entry["resVersions"] = {{"ui", "1.0.7"}, {"base", "2.3.15"}, {"audio", ""}, {"lua", "3"}, {"map", 4}};
    PackageAppInfo();
    ServeConfig(Document({entry}));
    Boot();
    auto& config = CServerConfig_Summary::Instance();
    ASSERT_TRUE(config.ProcessSuccess);
    // audio, base, lua, map, ui: an empty version gives 0, one without a point is taken whole.
    EXPECT_EQ(config.ResourceShowVersion(), "0.15.3.4.7");
    // The name chooses the version: "vantrel" gets the entry's dllVersion, 1.0.5, and the other
    // name tried gets otherDllVersion, 2.0.1.
    EXPECT_EQ(config.GetDllURL("vantrel"), "http://cdn.invalid/res/table/vantrel.1.0.5.bytes");
    EXPECT_EQ(config.GetDllURL("Extra"), "http://cdn.invalid/res/table/Extra.2.0.1.bytes");
    // cdnVersion is appended as it stands and brings its own question mark.
    EXPECT_EQ(config.GetVideoURL("intro.mp4"), "http://cdn.invalid/res/intro.mp4?v=7");
    EXPECT_EQ(config.GetCurServerCodeVersion("cdnVersion"), json("?v=7"));
    EXPECT_FALSE(config.GetCurServerCodeVersion("nothing"));
}

TEST_F(ServerConfigTest, ResourceShowVersionOfTheDesignExampleAndItsCache) {
    // Each version adds the part after its last point: "", "2.3.15" and "1.0.7" give 0, 15 and 7.
    // With no versions at all the text is empty.
    struct Case {
        json versions;
        std::string shown;
    } cases[] = {
        {{{"audio", ""}, {"base", "2.3.15"}, {"ui", "1.0.7"}}, "0.15.7"},
        {json::object(), ""},
    };
    for (const auto& c : cases) {
        // Also drops the cached text, which would otherwise answer for the second case.
        hotshell::ResetProcessState();
        json entry = Entry("1.0.0");
        entry["resVersions"] = c.versions;
        PackageAppInfo();
        ServeConfig(Document({entry}));
        Boot();
        auto& config = CServerConfig_Summary::Instance();
        EXPECT_EQ(config.ResourceShowVersion(), c.shown);
        // Compares addresses, not texts: both calls must return a reference to the same stored
        // string.
        EXPECT_EQ(&config.ResourceShowVersion(), &config.ResourceShowVersion());  // computed once
    }
}

// Failures that offer a retry: the panel, its message, and a retry that repeats only the request.
TEST_F(ServerConfigTest, FailuresShowThePanelAndRetryRepeatsOnlyTheRequest) {
    struct Case {
        const char* name;
        // `status` is used only when there is no document; a row with a document is served through
        // ServeConfig.
        std::optional<json> doc;  // nullopt: the address answers with `status`
        int status;
        std::string logLine, panel;
    } cases[] = {
        {"not found", std::nullopt, 404, "ERROR 请求配置文件失败ProtocolError  404", "更新资源失败！！"},
        {"server error", std::nullopt, 500, "ERROR 请求配置文件失败ProtocolError  500", "更新资源失败！！"},
        {"no modData", json{{"titlesNum", "1"}}, 200, "ERROR 配置文件错误modData为空！！", "配置文件错误modData为空！！"},
        {"no versionList", json{{"titlesNum", "1"}, {"modData", json::array({json::object()})}}, 200,
         "ERROR 配置文件错误versionList为空！！", "配置文件错误versionList为空！！"},
        {"no entry for the app version", Document({Entry("0.9.0")}), 200,
         "ERROR 服务器配置文件中没有对应的版本：1.0.0", "更新资源失败 AppVersion异常！！"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hotshell::ResetProcessState();
        log.Clear();
        // The retry of the row before left a good document at this address.
        server.Remove("/config.json");
        // Counts run on from row to row, so the check below works with the difference.
        const int requestsBefore = server.RequestCount("/config.json");
        PackageAppInfo();
        if (c.doc)
            ServeConfig(*c.doc);
        else
            server.ServeText("/config.json", "nope", c.status);
        Boot();

        auto expected = FirstPassLines();
        expected.push_back(c.logLine);
        EXPECT_EQ(BootLines(), expected);
        ASSERT_TRUE(PanelShown());
        EXPECT_EQ(PanelText(), c.panel);
        EXPECT_FALSE(CServerConfig_Summary::Instance().ProcessSuccess);

        log.Clear();
        // The usable document appears only after the first pass has failed, so success can come
        // only from a new request by the retry.
        ServeConfig(Document({Entry("1.0.0")}));
        ClickRetry();
        EXPECT_FALSE(PanelShown());
        // No app info lines here: the retry does not load the packaged files again.
        EXPECT_EQ(BootLines(), std::vector<std::string>{"ERROR 请求服务器配置信息：" + ConfigUrl()});
        // One request from the first pass and one from the retry.
        EXPECT_EQ(server.RequestCount("/config.json"), requestsBefore + 2);
        EXPECT_TRUE(CServerConfig_Summary::Instance().ProcessSuccess);
    }
}

TEST_F(ServerConfigTest, RefusedConnectionIsAConnectionError) {
    const std::string url = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort()) + "/config.json";
    // The second packaged file is left out, which does not keep the boot from reaching the
    // request.
    packaged.Write("aarversion.json", json{{"appversion", "1.0.0"}, {"configurl", url}}.dump());
    Boot();
    // No HTTP reply ever came, so the status is 0, unlike the 404 and 500 of a ProtocolError.
    EXPECT_TRUE(log.Contains("ERROR 请求配置文件失败ConnectionError  0"));
    EXPECT_EQ(PanelText(), "更新资源失败！！");
}

// The boot road never reaches the request without an address (the app info needs one), but the
// request itself still refuses to go out with none.
TEST_F(ServerConfigTest, NoAddressShowsThePanel) {
    struct Reporter final : BootReporter {
        std::vector<BootFailure> failures;
        void ReportFailure(BootFailure failure) override { failures.push_back(std::move(failure)); }
    } reporter;
    bool done = false;
    auto run = [&]() -> engine::Routine {
        co_await CServerConfig_Summary::Instance().ReqServerConfig(&reporter);
        done = true;
    };
    engine::StartDetachedRoutine(run());
    EXPECT_TRUE(done);
    EXPECT_TRUE(log.Contains("ERROR 请求服务器配置信息："));
    ASSERT_EQ(reporter.failures.size(), 1u);
    EXPECT_EQ(reporter.failures[0].line, "Server Config URL is NULL!!!!");
    EXPECT_EQ(reporter.failures[0].panel, "更新资源失败 NULL ！！");
}

// Documents that cannot be used end the boot with the error in the log and no panel.
TEST_F(ServerConfigTest, UnusableDocumentsEndTheBootWithoutPanel) {
    // Entries ahead of the matching one count too: a missing or non-string appVersion there ends
    // the decoding, although a usable 1.0.0 entry follows.
    json earlierWithoutVersion = Entry("0.9.0");
    earlierWithoutVersion.erase("appVersion");
    json numberVersion = Entry("0.9.0");
    numberVersion["appVersion"] = 1;
    json withList = Entry("1.0.0", "1.0.5");
    // The entry only says that there are modules; their names are expected in a list at the top of
    // the document, which is absent here.
    withList["dllList"] = true;
    json noDll = Entry("1.0.0");
    noDll.erase("dllVersion");
    json nullTitles = Document({Entry("1.0.0")});
    // A null titlesNum is treated like a missing one.
    nullTitles["titlesNum"] = nullptr;
    json noTitles = Document({Entry("1.0.0")});
    noTitles.erase("titlesNum");

    // A modData that is empty or of the wrong type belongs here, while a document without modData
    // shows the panel.
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> extraLines;  // logged before the decode error
    } cases[] = {
        {"empty body", "", {"ERROR 配置文件json 信息为空"}},
        {"not JSON", "{{", {}},
        {"not an object", "[]", {}},
        {"no titlesNum", noTitles.dump(), {}},
        {"null titlesNum", nullTitles.dump(), {}},
        {"modData not a list", json{{"titlesNum", "1"}, {"modData", 3}}.dump(), {}},
        {"modData empty", json{{"titlesNum", "1"}, {"modData", json::array()}}.dump(), {}},
        {"entry not an object", Document({1, Entry("1.0.0")}).dump(), {}},
        {"earlier entry without appVersion", Document({earlierWithoutVersion, Entry("1.0.0")}).dump(), {}},
        {"appVersion not a string", Document({numberVersion, Entry("1.0.0")}).dump(), {}},
        {"entry lists modules, document has none", Document({withList}).dump(), {}},
        {"no dllVersion", Document({noDll}).dump(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hotshell::ResetProcessState();
        log.Clear();
        PackageAppInfo();
        server.ServeText("/config.json", c.body);
        Boot();
        auto lines = log.Lines();
        auto expected = FirstPassLines();
        expected.insert(expected.end(), c.extraLines.begin(), c.extraLines.end());
        // One line more than expected: the decode error, whose wording is left open. The size must
        // hold before std::equal, which reads as many elements from `lines` as `expected` has.
        ASSERT_EQ(lines.size(), expected.size() + 1);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), lines.begin()));
        EXPECT_EQ(lines.back().rfind("ERROR ", 0), 0u) << lines.back();
        EXPECT_FALSE(PanelShown());
        EXPECT_FALSE(CServerConfig_Summary::Instance().ProcessSuccess);
        // The boot stops before the local code version is written.
        EXPECT_FALSE(std::filesystem::exists(VersionFile()));
    }
    // The last stop came after the values before "dllList" were taken.
    hotshell::ResetProcessState();
    PackageAppInfo();
    ServeConfig(Document({withList}));
    Boot();
    const auto& config = CServerConfig_Summary::Instance();
    EXPECT_EQ(config.ServerDllVersion, "1.0.5");
    EXPECT_EQ(config.ServerDllURL, "http://cdn.invalid/res");
    EXPECT_EQ(config.GetVideoURL("a"), "http://cdn.invalid/res/a?v=7");
    EXPECT_FALSE(config.DllList());
    // Fields can be filled while the document as a whole was refused, so ProcessSuccess is what
    // tells whether the configuration may be used.
    EXPECT_FALSE(config.ProcessSuccess);
}

}  // namespace
