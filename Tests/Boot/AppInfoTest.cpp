#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "Engine/Net/WebRequestInternal.h"
#include "MainScripts/Tools/ProcessState.h"
#include "Tests/Boot/BootFixture.h"

using namespace boot_test;
using engine::Routine;

namespace {

class AppInfoTest : public BootTest {
protected:
    // Starts InitAppInfo as a detached routine and waits until it has set `done`. The closure is a
    // named local because the coroutine reaches its captures through it after a suspension; a
    // temporary would be gone by then. A failed ASSERT leaves only this helper, so the calling
    // test still runs its own checks.
    void RunInit() {
        bool done = false;
        auto run = [&]() -> Routine {
            co_await CAppInfo::Instance().InitAppInfo();
            done = true;
        };
        engine::StartDetachedRoutine(run());
        ASSERT_TRUE(RunUntil([&] { return done; }));
    }
};

// In the two expected values nullopt means that no value is held, which is not the same as an
// empty text: the "empty address" row expects "" and still no success.
struct LayerCase {
    const char* name;
    std::optional<std::string> aar, app;  // file texts; nullopt: not packaged
    bool success;
    std::optional<std::string> appVersion, configUrl;
};

TEST_F(AppInfoTest, PackagedFilesActAsLayers) {
    const LayerCase cases[] = {
        {"first file alone is enough", R"({"appversion":"1.0.0","configurl":"http://a"})", "{}", true, "1.0.0",
         "http://a"},
        {"second file wins", R"({"appversion":"1.0.0","configurl":"http://a"})",
         R"({"appversion":"2.0.0","configurl":"http://b"})", true, "2.0.0", "http://b"},
        {"one key from each", R"({"configurl":"http://a"})", R"({"appversion":"2.0.0"})", true, "2.0.0", "http://a"},
        {"number is not a version", R"({"appversion":1,"configurl":"http://a"})", "{}", false, std::nullopt,
         "http://a"},
        {"a non-string in the second file clears the first's", R"({"appversion":"1.0.0","configurl":"http://a"})",
         R"({"appversion":true})", true, std::nullopt, "http://a"},
        {"empty address", R"({"appversion":"1.0.0","configurl":""})", "{}", false, "1.0.0", ""},
        {"second file missing", R"({"appversion":"1.0.0","configurl":"http://a"})", std::nullopt, true, "1.0.0",
         "http://a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hotshell::ResetProcessState();
        // Without emptying the folder, a nullopt file would still be there from the case before.
        std::filesystem::remove_all(packaged.path());
        std::filesystem::create_directories(packaged.path());
        if (c.aar) packaged.Write("aarversion.json", *c.aar);
        if (c.app) packaged.Write("appversion.json", *c.app);
        RunInit();
        const CAppInfo& info = CAppInfo::Instance();
        // Success and version are checked apart because they can differ: a number as the version
        // in the first file expects false, while `true` in the second file leaves no version and
        // still expects success.
        EXPECT_EQ(info.ProcessSuccess, c.success);
        EXPECT_EQ(info.AppVersion(), c.appVersion);
        EXPECT_EQ(info.ServerConfigURL(), c.configUrl);
        // This is the raw text of the last file found, not a merge: for "one key from each" it is
        // the second file's text, without the address.
        EXPECT_EQ(info.LocalAppInfo(), c.app ? *c.app : *c.aar);
        EXPECT_FALSE(info.ResVersionJson());
    }
}

TEST_F(AppInfoTest, LogsBothLocationsAndTheFailureOfTheSecond) {
    // Only the first file is packaged, so the one error in the log belongs to the second.
    packaged.Write("aarversion.json", R"({"appversion":"1.0.0","configurl":"http://a"})");
    RunInit();
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "INFO 加载appversion===================" + AarPath());
    EXPECT_EQ(lines[1], "INFO 加载appversion===================" + AppPath());
    // rfind from position 0 can match only at the start, which makes this a prefix test and leaves
    // the error text open.
    EXPECT_EQ(lines[2].rfind("ERROR 加载Config信息异常:", 0), 0u) << lines[2];
    EXPECT_GT(lines[2].size(), std::string("ERROR 加载Config信息异常:").size());  // carries the error text
}

// Without the first file, or with one that is not a JSON object, the second is never read and
// the boot ends quietly: no panel, no configuration request.
TEST_F(AppInfoTest, BrokenFirstFileEndsTheBootWithoutPanel) {
    // Absent, unparsable, and valid JSON that is an array instead of an object.
    const std::optional<std::string> firstFiles[] = {std::nullopt, "not json", "[1,2]"};
    for (const auto& first : firstFiles) {
        SCOPED_TRACE(first.value_or("(missing)"));
        hotshell::ResetProcessState();
        log.Clear();
        std::filesystem::remove(AarPath());
        if (first) packaged.Write("aarversion.json", *first);
        // The second file is complete and names the loopback address, so reading it would show as
        // a further log line and could lead to a request.
        packaged.Write("appversion.json", R"({"appversion":"1.0.0","configurl":")" + ConfigUrl() + "\"}");
        Boot();
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "INFO 加载appversion===================" + AarPath());
        if (!first)
            EXPECT_EQ(lines[1].rfind("ERROR 加载AAR版本信息异常:", 0), 0u) << lines[1];
        else
            EXPECT_EQ(lines[1].rfind("ERROR ", 0), 0u) << lines[1];
        EXPECT_FALSE(CAppInfo::Instance().ProcessSuccess);
        EXPECT_FALSE(PanelShown());
        EXPECT_EQ(server.RequestCount("/config.json"), 0);
    }
}

}  // namespace

// The safe-launch settings are optional: absent or unusable values give the defaults, and the
// second file overrides the first as for every key.
TEST_F(AppInfoTest, SafeLaunchSettingsAreOptional) {
    struct Case {
        const char* name;
        std::string extra;  // more keys in "aarversion.json"
        std::string app;    // "appversion.json"
        double seconds;
        int count;
        bool warned;
    } cases[] = {
        {"absent", "", "{}", 10.0, 2, false},
        {"both given", R"(,"confirmseconds":2.5,"maxfailedlaunches":3)", "{}", 2.5, 3, false},
        {"second file wins", R"(,"confirmseconds":2.5)", R"({"confirmseconds":30,"maxfailedlaunches":1})", 30.0, 1, false},
        {"a text is not a number", R"(,"confirmseconds":"20","maxfailedlaunches":"3")", "{}", 10.0, 2, true},
        {"out of range", R"(,"confirmseconds":0,"maxfailedlaunches":0)", "{}", 10.0, 2, true},
        {"too large", R"(,"confirmseconds":1e9,"maxfailedlaunches":1000)", "{}", 10.0, 2, true},
        {"a fraction is not a count", R"(,"maxfailedlaunches":1.5)", "{}", 10.0, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hotshell::ResetProcessState();
        log.Clear();
        packaged.Write("aarversion.json", R"({"appversion":"1.0.0","configurl":"http://a")" + c.extra + "}");
        packaged.Write("appversion.json", c.app);
        RunInit();
        // Unusable settings fall back without failing the load. A fraction is refused rather than
        // cut: 1.5 launches gives the default 2, not 1.
        EXPECT_TRUE(CAppInfo::Instance().ProcessSuccess);
        EXPECT_EQ(CAppInfo::Instance().ConfirmSeconds(), c.seconds);
        EXPECT_EQ(CAppInfo::Instance().MaxFailedLaunches(), c.count);
        EXPECT_EQ(!log.Texts(engine::LogLevel::Warning).empty(), c.warned);
    }
}

// The patch's time: optional, a number of seconds above 0 and up to an hour; anything else warns
// and keeps the default.
TEST_F(AppInfoTest, PatchSecondsAreOptional) {
    const struct {
        const char* value;  // "": absent
        double seconds;
        bool warned;
    } cases[] = {{"", 10.0, false}, {"0.5", 0.5, false}, {"3600", 3600.0, false}, {"\"3\"", 10.0, true},
                 {"0", 10.0, true}, {"-1", 10.0, true},   {"3601", 10.0, true},   {"null", 10.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        hotshell::ResetProcessState();
        log.Clear();
        const std::string extra = *c.value ? std::string(R"(,"patchseconds":)") + c.value : "";
        packaged.Write("aarversion.json", R"({"appversion":"1.0.0","configurl":"http://a")" + extra + "}");
        packaged.Write("appversion.json", "{}");
        RunInit();
        EXPECT_EQ(CAppInfo::Instance().PatchSeconds(), c.seconds);
        EXPECT_EQ(!log.Texts(engine::LogLevel::Warning).empty(), c.warned);
    }
}

// The boot asks for both packaged files before its first wait, so they have arrived when it takes
// them up; a pass that goes before that (its scene destroyed, the process state reset) takes its
// reads with it, even while they are still in flight.
TEST_F(AppInfoTest, TheBootSendsBothReadsBeforeItsFirstWaitAndDropsThemWithThePass) {
    const std::string app = server.BaseUrl() + "/app";  // a packaged folder read over HTTP, as on some devices
    testing_support::LoopbackServer::Reply stalled;
    stalled.body = "{}";
    stalled.stallMs = 20'000;
    server.Serve("/app/aarversion.json", stalled);
    server.Serve("/app/appversion.json", stalled);
    const std::pair<const char*, std::function<void()>> ends[] = {
        {"scene destroyed", [&] { engine::Object::DestroyImmediate(scene); }},
        {"process state reset", [] { hotshell::ResetProcessState(); }},
    };
    int sent = 0;
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        hotshell::ResetProcessState();
        log.Clear();
        UseFolders(app, persistent.str());
        scene = BuildBootScene();
        Frames(1);  // the pass runs up to its first wait
        ++sent;
        for (int i = 0; i < 5000 && (server.RequestCount("/app/aarversion.json") < sent ||
                                     server.RequestCount("/app/appversion.json") < sent); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(server.RequestCount("/app/aarversion.json"), sent);
        EXPECT_EQ(server.RequestCount("/app/appversion.json"), sent);
        // Read through requests, the files are taken up as they arrive: only the first is waited for.
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO 加载appversion===================" + app + "/aarversion.json"});
        end();
        scene.reset();
        EXPECT_TRUE(RunUntil([] { return engine::ActiveWebTransfers() == 0; }, 5)) << engine::ActiveWebTransfers();
    }
}
