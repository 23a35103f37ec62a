#pragma once
// The shell's process-wide state as at process start: the singletons of the boot road and the
// boot screen. Loaded code modules and their bytes stay, as they would not in a new process,
// but nothing reads them before a boot fetches them again.
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/UI/UIFixSceneView.h"

namespace testing_support {

inline void ResetShellState() {
    CAppInfo::ResetForTests();
    CServerConfig_Summary::ResetForTests();
    CDLLHotFixManager::ResetForTests();
    UIFixSceneView::Instance.reset();
}

}  // namespace testing_support
