#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Delegate.h"
#include "Engine/Core/Routine.h"
#include "Tests/BootScreen/BootScreenFixture.h"

namespace {

// Delegates hold the address of a Counter, so it has to outlive any click that can reach it.
struct Counter {
    int calls = 0;
    void Hit() { ++calls; }
};

}  // namespace

TEST_F(BootScreenTest, StartSetsInstanceAndWiresTheButtons) {
    EXPECT_EQ(UIFixSceneView::Instance, view);
    EXPECT_FALSE(view->networkErrorTips->activeSelf());
    EXPECT_FALSE(view->uiAgeTipPanel->activeSelf());
    // Exactly one listener each: a button wired twice fails here just as an unwired one does.
    for (const auto& b : {view->updateBtn, view->btShiLing, view->btnCloseAge, view->btnRepair})
        EXPECT_EQ(b->onClick.RuntimeListenerCount(), 1u) << b->gameObject()->name();
    view->btnRepair->Click();  // does nothing, and nothing breaks
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(BootScreenTest, StartClearsOnlyTheRetryButtonsRuntimeListeners) {
    auto other = engine::GameObject::Create("other");
    auto second = AddBootScreenView(other);
    Counter scene, runtime, age;
    using L = engine::Delegate<void()>;
    second->updateBtn->onClick.AddPersistentListener(L::Bind<&Counter::Hit>(&scene));
    second->updateBtn->onClick.AddListener(L::Bind<&Counter::Hit>(&runtime));
    second->btShiLing->onClick.AddListener(L::Bind<&Counter::Hit>(&age));
    // The view starts in this frame, after the listeners were added. Added later, the run-time
    // listener on the retry button would survive and the test would prove nothing.
    Frames(1);

    EXPECT_EQ(UIFixSceneView::Instance, second) << "the view started last is the instance";
    // With an empty action, the retry itself touches no counter, so the counts below come from
    // listeners alone.
    second->ShowErrorPanel("x", {});
    second->updateBtn->Click();
    EXPECT_EQ(scene.calls, 1) << "a scene listener stays";
    EXPECT_EQ(runtime.calls, 0) << "a run-time listener goes";
    second->btShiLing->Click();
    EXPECT_EQ(age.calls, 1) << "other buttons keep theirs";
    // One listener added above plus the one the view wires itself.
    EXPECT_EQ(second->btShiLing->onClick.RuntimeListenerCount(), 2u);
}

TEST_F(BootScreenTest, ErrorPanelShowsPromptAndRetryRunsTheLastAction) {
    Counter first, second;
    using L = engine::Delegate<void()>;

    view->ShowErrorPanel("更新资源失败！！", L::Bind<&Counter::Hit>(&first));
    EXPECT_TRUE(view->networkErrorTips->activeInHierarchy());
    EXPECT_EQ(view->txtErrorInfo->text(), "更新资源失败！！");

    // Called while the panel is still open: the new text and action replace the old ones and
    // nothing is queued, so the first counter stays at 0.
    view->ShowErrorPanel("配置文件错误modData为空！！", L::Bind<&Counter::Hit>(&second));
    EXPECT_EQ(view->txtErrorInfo->text(), "配置文件错误modData为空！！");
    view->updateBtn->Click();
    EXPECT_FALSE(view->networkErrorTips->activeSelf());
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);

    // The action stays stored: a second retry runs it once more.
    view->networkErrorTips->SetActive(true);
    view->updateBtn->Click();
    EXPECT_EQ(second.calls, 2);
}

TEST_F(BootScreenTest, RetryWithoutActionOnlyHidesThePanel) {
    view->ShowErrorPanel("更新资源失败 NULL ！！", {});
    view->updateBtn->Click();
    EXPECT_FALSE(view->networkErrorTips->activeSelf());
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(BootScreenTest, AgeTipButtonsOpenAndCloseThePanel) {
    view->ageTipImage->SetTexture(std::make_shared<engine::Texture2D>(1, 1));  // nothing to load
    view->btShiLing->Click();
    EXPECT_TRUE(view->uiAgeTipPanel->activeSelf());
    view->btnCloseAge->Click();
    EXPECT_FALSE(view->uiAgeTipPanel->activeSelf());
}

TEST(VersionText, JoinsTheThreeValuesOnTwoLines) {
    auto times = [](const std::string& piece, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += piece;
        return s;
    };
    constexpr std::size_t kMax = UIFixSceneView::kMaxVersionValueBytes;
    static_assert(kMax % 3 == 1, "the cut falls inside a three-byte character");
    struct Case {
        std::optional<std::string> res, app, dll;
        std::string expected;
    } const cases[] = {
        {"0.15.7", "1.0.5", "1.0.7", "ResVersion: 0.15.7\nAppVersion: 1.0.5 - 1.0.7"},
        {std::nullopt, std::nullopt, std::nullopt, "ResVersion: \nAppVersion:  - "},
        {"", "1.0.5", std::nullopt, "ResVersion: \nAppVersion: 1.0.5 - "},
        // A value from a server that goes on and on is cut between characters, the cut marked; the
        // other line stays whole.
        {times("版", 6000), "1.0.5", "1.0.7",
         "ResVersion: " + times("版", kMax / 3) + "…\nAppVersion: 1.0.5 - 1.0.7"},
        {times("版", kMax / 3), "1.0.5", "1.0.7", "ResVersion: " + times("版", kMax / 3) + "\nAppVersion: 1.0.5 - 1.0.7"},
        {"0.15.7", "1.0.5", times("9", kMax + 1), "ResVersion: 0.15.7\nAppVersion: 1.0.5 - " + times("9", kMax) + "…"},
        {"0.15.7", times("x", kMax), "1.0.7", "ResVersion: 0.15.7\nAppVersion: " + times("x", kMax) + " - 1.0.7"},
    };
    for (const auto& c : cases) EXPECT_EQ(UIFixSceneView::VersionText(c.res, c.app, c.dll), c.expected);
}


namespace {

// Has no behaviour of its own; it gives a coroutine a component to run on.
struct Runner : engine::Component {};

// The flag is set once the inner routine has finished, whether or not that routine reports
// success, so callers check ProcessSuccess as well. It is held by reference and must outlive the
// coroutine.
engine::Routine RunToEnd(engine::Routine inner, bool& done) {
    co_await inner;
    done = true;
}

}  // namespace

TEST_F(BootScreenTest, SetVersionNumberShowsTheDecodedConfiguration) {
    const auto config = packaged.Write("server/config.json", R"({"titlesNum":"2","modData":[{"versionList":[)"
        R"({"appVersion":"1.0.5","dllVersion":"1.0.7","otherDllVersion":"1.0.1","resUrl":"http://127.0.0.1:1",)"
        R"("cdnVersion":"c1","resVersions":{"ui":"1.0.7","audio":"","base":"2.3.15"}}]}]})");
    packaged.Write("aarversion.json", R"({"appversion":"1.0.5","configurl":")" + config.string() + R"("})");
    packaged.Write("appversion.json", "{}");

    bool appDone = false, configDone = false;
    host->AddComponent<Runner>()->StartCoroutine(RunToEnd(CAppInfo::Instance().InitAppInfo(), appDone));
    ASSERT_TRUE(FramesUntil([&] { return appDone; }));
    ASSERT_TRUE(CAppInfo::Instance().ProcessSuccess);
    host->AddComponent<Runner>()->StartCoroutine(
        RunToEnd(CServerConfig_Summary::Instance().ReqServerConfig(), configDone));
    ASSERT_TRUE(FramesUntil([&] { return configDone; }));
    ASSERT_TRUE(CServerConfig_Summary::Instance().ProcessSuccess) << testing::PrintToString(log.Lines());

    view->SetVersionNumber();
    EXPECT_EQ(view->txtVersion->text(), "ResVersion: 0.15.7\nAppVersion: 1.0.5 - 1.0.7");
}

