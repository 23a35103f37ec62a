#pragma once
// The shell's process-wide state and how to put it back as at process start.
//
// One idiom for all of it: every process-wide piece is a static member of the class it belongs
// to (`static inline` where its start is a constant), and an instance is held by a
// `std::shared_ptr`. A component that the engine starts keeps its instance in a public
// `Instance` (CDLLHotFixManager, UIFixSceneView, CAudioManager); one made on first use or by a
// factory keeps it in a private `sInstance` behind an `Instance()` accessor (CAppInfo,
// CServerConfig_Summary, UIDownloadDllHandle). Each piece has one row in the table of
// ProcessState.cpp, which puts it back; a class whose pieces are private makes
// hotshell::ProcessState its friend for that. A new piece needs its row here and its case in
// Tests/Boot/ProcessStateTest.cpp, which fails while either is missing.
//
// The event bus's two channels differ in one point: managers name them by address for the whole
// process, so they are never freed and are emptied in place. The safe-area panels' pre-render
// registry holds live panels only, which leave it as the world destroys them. Settings that a
// host or a test chooses (time limits, size limits, the back-off) are not state: they stay as set.
#include <string_view>
#include <vector>

#include "Engine/Core/Api.h"

namespace hotshell {

// Destroys the scene and ends every routine, then puts every other piece back: a fresh process,
// for tests and for tools that draw one screen after another. Loaded code modules stay mapped,
// as they would not in a new process, but nothing reads them before a boot fetches them again.
HOTSHELL_TOOLS_API void ResetProcessState();

// The table's pieces by name, in the order they are put back.
HOTSHELL_TOOLS_API std::vector<std::string_view> ProcessStateNames();

// The table behind both; classes with private process-wide pieces make it their friend.
struct ProcessState;

}  // namespace hotshell
