#pragma once
// For game code: tells the shell that this launch of the code is healthy.
//
// The shell watches every launch of code that has not yet run well. A launch that dies before it
// is confirmed (a crash, an abort, the process killed) counts against its code version; after a
// few such launches (the app's "maxfailedlaunches", default 2) the shell gives the version up and
// enters the last code that ran well instead, until the server offers another version.
//
// Call ConfirmLaunch once the game has reached a state it can recover from by itself, for example
// when its first scene is up. Without the call a launch counts as healthy after the app's
// "confirmseconds" of frames (default 10), or when the game asks the engine to quit. Calling it
// again, or when no launch is being watched, does nothing. Main thread only.
#include "Engine/Core/Api.h"

namespace hotshell {

HOTSHELL_API void ConfirmLaunch();

}  // namespace hotshell
