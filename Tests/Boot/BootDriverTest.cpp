#include <gtest/gtest.h>

#include <algorithm>

#include "Engine/Core/Application.h"
#include "Engine/Core/Screen.h"
#include "MainScripts/Tools/ModuleName.h"
#include "Tests/Boot/BootFixture.h"

using namespace boot_test;

namespace {

using BootDriverTest = BootTest;

TEST_F(BootDriverTest, StartStepSetsUpTheProcessAndTheSceneIsWired) {
    PackageAppInfo();
    ServeConfig(Document({Entry("1.0.0")}));
    scene = BuildBootScene();
    EXPECT_EQ(scene->name(), "DllFixScene");
    driver = scene->GetComponent<CDLLHotFixManager>();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->UIFixScene, scene->GetComponent<UIFixSceneView>());
    EXPECT_EQ(driver->LocalDLLVersion(), "1.0.0");

    Frames(1);
    EXPECT_EQ(CDLLHotFixManager::Instance, driver);
    EXPECT_EQ(UIFixSceneView::Instance, driver->UIFixScene);
    EXPECT_EQ(engine::Screen::sleepTimeout(), engine::SleepTimeout::NeverSleep);
    EXPECT_EQ(engine::Application::targetFrameRate(), 60);
    EXPECT_TRUE(CDLLHotFixManager::IsBootRunning());
    // The packaged files are taken within the first frame, and the configuration asked for.
    EXPECT_EQ(log.Lines(), FirstPassLines());
    log.Clear();

    // One boot routine at a time: a retry while it runs is only noted.
    driver->ContinueProcess();
    EXPECT_EQ(driver->RunningRoutineCount(), 1u);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO Boot routine still running; retry ignored"});
    log.Clear();
    ASSERT_TRUE(FinishPass());
    EXPECT_FALSE(CDLLHotFixManager::IsBootRunning());
    EXPECT_TRUE(BootLines().empty());
    EXPECT_EQ(server.RequestCount("/config.json"), 1);
}

TEST_F(BootDriverTest, LocalCodeVersionFile) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file yet
        std::string local;                  // LocalDLLVersion after the pass
    } cases[] = {
        {"created with the app version", std::nullopt, "1.0.0"},
        {"kept as it is", "1.0.0", "1.0.0"},
        // A file naming downloaded code that is not kept (a power cut can lose the module's
        // rename) starts again from the packaged code, which then downloads.
        {"names a module that is not kept", "1.0.5", "1.0.0"},
        {"read whole, line end included", "1.0.0\n", "1.0.0"},
        {"empty file", "", "1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hotshell::ResetProcessState();
        std::filesystem::remove(VersionFile());
        if (c.before) persistent.Write("desc.jpg", *c.before);
        PackageAppInfo("1.0.0");
        json entry = Entry("1.0.0", "1.0.5");
        entry["resUrl"] = server.BaseUrl() + "/res";  // no module there: a differing version fails to download
        ServeConfig(Document({entry}));
        Boot();
        EXPECT_EQ(driver->LocalDLLVersion(), c.local);
        EXPECT_EQ(testing_support::ReadFile(VersionFile()), c.local);
        EXPECT_TRUE(PanelShown()) << "the server's 1.0.5 differs, so it downloads (and fails)";
        // Written by replacing the file, so nothing but the version (and the module folder of
        // the download) is left beside it.
        for (const auto& e : std::filesystem::directory_iterator(persistent.path()))
            EXPECT_TRUE(e.path().filename() == "desc.jpg" || e.path().filename() == "table" ||
                        e.path().filename() == "launch.json")
                << e.path();
    }
}

TEST_F(BootDriverTest, UnwritableVersionFileEndsTheBootWithoutPanel) {
    engine::Application::SetPersistentDataPath(persistent.str() + "/missing");
    PackageAppInfo();
    ServeConfig(Document({Entry("1.0.0")}));
    Boot();
    auto lines = log.Lines();
    // The launch record cannot be written either; the version file's error ends the boot.
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[3].rfind("ERROR Cannot write the launch record", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("ERROR Cannot write " + persistent.str() + "/missing/desc.jpg", 0), 0u) << lines[4];
    EXPECT_EQ(CDLLHotFixManager::Outcome().state, BootOutcome::State::Ended);
    EXPECT_FALSE(PanelShown());
    EXPECT_FALSE(std::filesystem::exists(persistent.path() / "missing"));
}

// Extra modules are checked, and each listing of the first pass is logged; a module loaded
// already (built in, or listed before) is skipped with a line and listed once; a retry adds none
// again. An unusable server code version stops the pass before the version file is touched, and
// the retry passes over app info and configuration.
TEST_F(BootDriverTest, ExtraModulesAndAnUnusableServerCodeVersion) {
    for (const json& dllVersion : {json(""), json(105)}) {
        SCOPED_TRACE(dllVersion.dump());
        hotshell::ResetProcessState();
        log.Clear();
        json entry = Entry("1.0.0", dllVersion);
        entry["dllList"] = nullptr;
        json doc = Document({entry});
        doc["dllList"] = {"Game.Extra", "../etc/passwd", "", "a/b", "Main", 7, "Game.Extra"};
        PackageAppInfo();
        ServeConfig(doc);
        const int requestsBefore = server.RequestCount("/config.json");
        Boot();

        const std::vector<std::string> names = {"hotshell_engine", "stdc++", "protobuf", "Main", "Game.Extra", "7"};
        EXPECT_EQ(CDLLHotFixManager::AOTMetaAssemblyNames, names);
        auto expected = FirstPassLines();
        expected.insert(expected.end(),
                        {"INFO 加载额外code:Game.Extra",
                         "ERROR Refused module name from the server: \"../etc/passwd\"",
                         "ERROR Refused module name from the server: \"\"",
                         "ERROR Refused module name from the server: \"a/b\"",
                         "WARNING Extra module Main skipped: it names the built-in module Main, which is loaded once",
                         "INFO 加载额外code:7",
                         "WARNING Extra module Game.Extra skipped: it repeats Game.Extra, which is loaded once",
                         "ERROR 获取配置失败！！"});
        EXPECT_EQ(BootLines(), expected);
        EXPECT_EQ(PanelText(), "更新资源失败！！！");
        EXPECT_FALSE(std::filesystem::exists(VersionFile()));

        log.Clear();
        ClickRetry();
        EXPECT_EQ(CDLLHotFixManager::AOTMetaAssemblyNames, names);
        EXPECT_EQ(BootLines(), (std::vector<std::string>{"ERROR 获取配置失败！！"}));
        EXPECT_TRUE(PanelShown());
        EXPECT_EQ(server.RequestCount("/config.json"), requestsBefore + 1);
    }
}

TEST_F(BootDriverTest, ModuleListOnlyAtTheTopIsNotTaken) {
    json doc = Document({Entry("1.0.0")});
    doc["dllList"] = {"Game.Extra"};
    PackageAppInfo();
    ServeConfig(doc);
    Boot();
    EXPECT_FALSE(CServerConfig_Summary::Instance().DllList());
    EXPECT_EQ(CDLLHotFixManager::AOTMetaAssemblyNames.size(), 4u);
    EXPECT_EQ(BootLines(), FirstPassLines());
}

TEST(ModuleNameTest, AcceptsOnlyPlainNames) {
    const std::pair<const char*, bool> cases[] = {
        {"Game.Extra", true}, {"a_b-c.1", true}, {"x", true},        {"", false},
        {"..", false},        {"a..b", false},   {"a/b", false},     {"a\\b", false},
        {"/abs", false},      {"a b", false},    {"模块", false},    {"a\nb", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(hotshell::IsSafeModuleName(name), ok) << name;
    EXPECT_FALSE(hotshell::IsSafeModuleName(std::string_view("a\0b", 3)));
}

}  // namespace
