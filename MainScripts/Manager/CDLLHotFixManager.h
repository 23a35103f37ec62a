#pragma once
// The boot driver. Started by the engine in the first scene, it keeps the screen awake, sets the
// frame rate and runs the boot routine: app info, server configuration, extra code modules, the
// local code-version file and the version check, then the download and the hand-over to the
// game code. Every failure that offers a retry gives ContinueProcess as the retry action; steps
// that succeeded in an earlier pass are skipped because each collaborator keeps its own flag.
#include <memory>
#include <string>
#include <vector>

#include "Engine/Core/Component.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/Routine.h"

class UIFixSceneView;

class CDLLHotFixManager : public engine::Component {
public:
    // The single boot driver, set when the engine starts it.
    static std::shared_ptr<CDLLHotFixManager> Instance;
    // Modules whose supplementary metadata is loaded; the boot routine appends the server's extras.
    static std::vector<std::string> AOTMetaAssemblyNames;

    // Clears Instance and restores AOTMetaAssemblyNames, as at process start (tests only).
    static void ResetForTests();

    // Assigned by the scene; the boot road reaches the view through UIFixSceneView::Instance.
    std::shared_ptr<UIFixSceneView> UIFixScene;

    // The code version of the main module that will be loaded.
    const std::string& LocalDLLVersion() const noexcept { return mLocalDLLVersion; }
    void SetLocalDLLVersion(std::string version) { mLocalDLLVersion = std::move(version); }

    // Starts the boot routine again from its first step. While one runs this does nothing but
    // an info line, so retries never stack up two routines.
    void ContinueProcess();

    // For the host's frame loop: whether a boot routine of Instance runs right now.
    static bool IsBootRunning();
    // Whether a restart waits for the running routine to end. Retries during a routine are
    // ignored rather than queued, so none ever waits.
    static bool RestartPending() { return false; }
    // Whether the game's entry point has been called; set by the entry step.
    static bool EntryCalled() { return sEntryCalled; }

    // The retry action of every panel on the boot road: ContinueProcess of Instance.
    static engine::Delegate<void()> RetryAction();
    // Shows the boot screen's error panel with `prompt` and RetryAction.
    static void ShowRetryPanel(const std::string& prompt);

protected:
    void Start() override;

private:
    engine::Routine HotFixProcess();
    // Step 8 onwards: download when the local code is out of date, fetch the modules and enter
    // the game. `upToDate` says whether the local code version equals the server's.
    engine::Routine UpdateAndEnterGame(bool upToDate);
    // Replaces the local code-version file with exactly `version`; logs and gives false on failure.
    bool SaveLocalDLLVersion(const std::string& version);

    std::string DLLVersionPath() const;
    std::string DLLSavePath() const;
    std::string DLLPathInAPP() const;

    static inline bool sEntryCalled = false;

    std::string mLocalDLLVersion = "1.0.0";
    engine::RoutineHandle mBootRoutine;
};
