#pragma once
// The shell's process-wide state and how to put it back as at process start.
//
// Every process-wide instance of the shell is a `static inline std::shared_ptr` member of its
// class: the public `Instance` of a component that the engine starts (CDLLHotFixManager,
// UIFixSceneView, CAudioManager), or a private `sInstance` behind an `Instance()` accessor for
// one made on first use or by a factory (CAppInfo, CServerConfig_Summary, UIDownloadDllHandle).
// The event bus's two channels are the one exception: managers name them by address for the
// whole process, so they are never freed and are emptied in place.
namespace hotshell {

// Destroys the scene and ends every routine, then drops every shell instance, empties the event
// channels and restores the boot driver's module list: a fresh process, for tests. Loaded code
// modules stay mapped, as they would not in a new process, but nothing reads them before a boot
// fetches them again.
void ResetProcessState();

}  // namespace hotshell
