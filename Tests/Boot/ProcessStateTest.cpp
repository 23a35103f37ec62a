#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/Core/GameObject.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"
#include "MainScripts/EventModule/CEventHandlerMgr.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Manager/CRelease.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/Updates.h"
#include "MainScripts/Tools/ProcessState.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"
#include "MainScripts/Manager/BootPassInternal.h"
#include "Tests/Boot/BootFixture.h"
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

namespace {

using boot_test::BootTest;
using boot_test::Document;
using boot_test::Entry;
using boot_test::json;

// One piece of the shell's process-wide state, named as ResetProcessState names it: what a test
// leaves of it (beyond what a boot leaves), and whether it is as at process start.
struct Piece {
    std::string_view name;
    std::function<void()> leave;
    std::function<bool()> atStart;
};

bool Nothing(CEventHandlerMgr::DispatchType channel) {
    gCalls = 0;
    CEventHandlerMgr(channel).ProcessEvent(7, nullptr);
    return gCalls == 0;
}

bool OutcomeAtStart() {
    const BootOutcome o = CDLLHotFixManager::Outcome();
    return o.state == BootOutcome::State::Running && o.reason.empty() && o.cause.empty() && !o.panel &&
           !o.restartDue && o.retryAt == 0 && !o.recoveredFrom && !CDLLHotFixManager::EntryCalled();
}

const std::vector<Piece>& Pieces() {
    using Channel = CEventHandlerMgr::DispatchType;
    static const std::vector<Piece> pieces = {
        {"engine::World", [] { engine::GameObject::Create("left behind"); },
         [] { return engine::World::Get().roots().empty(); }},
        {"CAppInfo::Instance", {},
         [] { return !CAppInfo::Instance().ProcessSuccess && !CAppInfo::Instance().AppVersion(); }},
        {"CServerConfig_Summary::Instance", {},
         [] { return !CServerConfig_Summary::Instance().ProcessSuccess && !CServerConfig_Summary::Instance().DllList(); }},
        // It hears the launch guard from the moment it exists.
        {"CRelease::Instance", [] { CRelease::Instance(); }, [] { return !CLaunchGuard::OnLaunchEvent; }},
        {"CDLLHotFixManager::Instance", {}, [] { return CDLLHotFixManager::Instance == nullptr; }},
        {"CDLLHotFixManager::AOTMetaAssemblyNames", {},
         [] { return CDLLHotFixManager::AOTMetaAssemblyNames == hotshell::BuiltInMetadataModules(); }},
        {"CLaunchGuard::Active", {}, [] { return CLaunchGuard::Active() == nullptr; }},
        {"CDLLHotFixManager boot memo", {},
         [] { return OutcomeAtStart() && BootPass::Memo().guard == nullptr; }},
        {"UIFixSceneView::Instance", {}, [] { return UIFixSceneView::Instance == nullptr; }},
        {"UIDownloadDllHandle::Instance", [] { UIDownloadDllHandle::CreateHandle(); },
         [] { return UIDownloadDllHandle::Instance() == nullptr; }},
        {"CAudioManager::Instance", [] { engine::GameObject::Create("Audio")->AddComponent<CAudioManager>(); },
         [] { return CAudioManager::Instance == nullptr; }},
        {"CEventHandlerMgr channels",
         [] {
             // Owners that go without taking their callbacks back, as leaked ones in a test would.
             for (auto channel : {Channel::ServerEvent, Channel::ClientEvent}) CEventHandlerMgr(channel).RegisterEvent(7, &Count);
         },
         [] { return Nothing(Channel::ServerEvent) && Nothing(Channel::ClientEvent); }},
        {"hotshell::Updates", [] { hotshell::Updates::SetBytesPerSecond(12345); },
         [] {
             return hotshell::Updates::State() == hotshell::Updates::Phase::Idle &&
                    hotshell::Updates::BytesPerSecond() != 12345 && !hotshell::Updates::PeriodicChecks();
         }},
    };
    return pieces;
}

using ProcessStateBootTest = BootTest;

// A boot that lists an extra module and stops at the missing packaged module leaves most pieces
// behind; the table leaves the rest. Every piece the reset names has its case here and the
// other way round, so a piece added to either alone fails.
TEST_F(ProcessStateBootTest, EveryPieceGoesBackToItsStart) {
    std::vector<std::string_view> named;
    for (const auto& piece : Pieces()) named.push_back(piece.name);
    auto reset = hotshell::ProcessStateNames();
    std::sort(named.begin(), named.end());
    std::sort(reset.begin(), reset.end());
    ASSERT_EQ(named, reset);

    json entry = Entry("1.0.0");
    entry["dllList"] = nullptr;
    json doc = Document({entry});
    doc["dllList"] = {"Game.Extra"};
    PackageAppInfo();
    ServeConfig(doc);
    Boot();
    for (const auto& piece : Pieces())
        if (piece.leave) piece.leave();
    for (const auto& piece : Pieces()) EXPECT_FALSE(piece.atStart()) << piece.name << " was not left behind";

    hotshell::ResetProcessState();
    for (const auto& piece : Pieces()) EXPECT_TRUE(piece.atStart()) << piece.name << " was not put back";
}

}  // namespace
