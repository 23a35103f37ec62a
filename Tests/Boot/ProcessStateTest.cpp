#include <gtest/gtest.h>

#include <string>

#include "Engine/Core/GameObject.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"
#include "MainScripts/EventModule/CEventHandlerMgr.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Tools/ProcessState.h"
#include "Tests/Support/EngineFixture.h"

namespace {

int gCalls = 0;
void Count(int32_t, EventData*) { ++gCalls; }

}  // namespace

using ProcessStateTest = testing_support::EngineTest;

// What one test leaves behind must not reach the next: every instance and both event channels.
TEST_F(ProcessStateTest, ResetLeavesNothingOfTheLastProcess) {
    CAppInfo::Instance().ProcessSuccess = true;
    CServerConfig_Summary::Instance().ProcessSuccess = true;
    engine::GameObject::Create("Audio")->AddComponent<CAudioManager>();
    ASSERT_NE(CAudioManager::Instance, nullptr);
    for (auto dt : {CEventHandlerMgr::DispatchType::ServerEvent, CEventHandlerMgr::DispatchType::ClientEvent}) {
        CEventHandlerMgr owner(dt);
        owner.RegisterEvent(7, &Count);
        // The owner goes without unregistering, as a leaked one in a test would.
    }

    hotshell::ResetProcessState();

    EXPECT_FALSE(CAppInfo::Instance().ProcessSuccess);
    EXPECT_FALSE(CServerConfig_Summary::Instance().ProcessSuccess);
    EXPECT_EQ(CAudioManager::Instance, nullptr);
    EXPECT_TRUE(engine::World::Get().roots().empty());
    gCalls = 0;
    for (auto dt : {CEventHandlerMgr::DispatchType::ServerEvent, CEventHandlerMgr::DispatchType::ClientEvent}) {
        CEventHandlerMgr sender(dt);
        sender.ProcessEvent(7, nullptr);
    }
    EXPECT_EQ(gCalls, 0);
}
