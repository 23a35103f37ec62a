/*
 * Puts the shell back to its starting state for tests by having each owner clear its own static
 * state, the engine world first and the event channels last.
 */
#include "MainScripts/Tools/ProcessState.h"

#include "Engine/Core/World.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"
#include "MainScripts/EventModule/CEventHandlerMgr.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/UI/UIFixSceneView.h"

namespace hotshell {

void ResetProcessState() {
    engine::World::Get().Reset();  // ends routines before the instances they use go
    CAppInfo::ResetForTests();
    CServerConfig_Summary::ResetForTests();
    CDLLHotFixManager::ResetForTests();  // and the download component
    // Gives up only this reference; a view also held elsewhere outlives the call.
    UIFixSceneView::Instance.reset();
    CAudioManager::Instance.reset();
    CEventHandlerMgr::ResetChannels();
}

}  // namespace hotshell
