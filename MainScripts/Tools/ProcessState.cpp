#include "MainScripts/Tools/ProcessState.h"

#include <span>

#include "Engine/Core/World.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"
#include "MainScripts/EventModule/CEventHandlerMgr.h"
#include "MainScripts/Manager/BootPassInternal.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CRelease.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/Updates.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"
#include "MainScripts/UI/UIFixSceneView.h"

namespace hotshell {

struct ProcessState {
    struct Piece {
        std::string_view name;
        void (*reset)();
    };

    // Every piece of the shell's process-wide state and how it is put back. The world goes first:
    // it ends the routines that use the others.
    static std::span<const Piece> Pieces() {
        using Driver = CDLLHotFixManager;
        static constexpr Piece kPieces[] = {
            {"engine::World", [] { engine::World::Get().Reset(); }},
            {"CAppInfo::Instance", [] { CAppInfo::sInstance.reset(); }},
            {"CServerConfig_Summary::Instance", [] { CServerConfig_Summary::sInstance.reset(); }},
            {"CRelease::Instance", [] { CRelease::sInstance.reset(); }},
            {"CDLLHotFixManager::Instance", [] { Driver::Instance.reset(); }},
            {"CDLLHotFixManager::AOTMetaAssemblyNames", [] { Driver::AOTMetaAssemblyNames = BuiltInMetadataModules(); }},
            // The active guard is the boot's, or one a test made; it goes first either way.
            {"CLaunchGuard::Active", [] { CLaunchGuard::SetActive(nullptr); }},
            {"CDLLHotFixManager boot memo", [] { BootPass::sMemo = {}; }},
            {"UIFixSceneView::Instance", [] { UIFixSceneView::Instance.reset(); }},
            {"UIDownloadDllHandle::Instance", [] { UIDownloadDllHandle::sInstance.reset(); }},
            {"CAudioManager::Instance", [] { CAudioManager::Instance.reset(); }},
            {"CEventHandlerMgr channels", [] { CEventHandlerMgr::ResetChannels(); }},
            {"hotshell::Updates", [] { Updates::Reset(); }},
        };
        return kPieces;
    }
};

void ResetProcessState() {
    for (const auto& piece : ProcessState::Pieces()) piece.reset();
}

std::vector<std::string_view> ProcessStateNames() {
    std::vector<std::string_view> names;
    for (const auto& piece : ProcessState::Pieces()) names.push_back(piece.name);
    return names;
}

}  // namespace hotshell
