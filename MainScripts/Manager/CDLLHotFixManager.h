#pragma once
// The boot driver. Started by the engine in the first scene, it keeps the screen awake, sets the
// frame rate and runs the boot routine: app info, server configuration, extra code modules, the
// local code-version file and the version check, then the download and the hand-over to the
// game code. Every failure that offers a retry gives ContinueProcess as the retry action; steps
// that succeeded in an earlier pass are skipped because each collaborator keeps its own flag.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Engine/Code/ModuleImage.h"
#include "Engine/Code/ModulePrefetch.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/Expected.h"
#include "Engine/Core/Routine.h"
#include "Engine/IO/Digest.h"
#include "MainScripts/Manager/BootReport.h"
#include "MainScripts/Update/DataFolderLayout.h"
#include "MainScripts/Update/ModuleSource.h"

class CLaunchGuard;
class UIFixSceneView;
namespace engine {
class WebRequest;
}
namespace hotshell {
struct ProcessState;
}

class CDLLHotFixManager : public engine::Component, public BootReporter {
public:
    // The single boot driver, set when the engine starts it.
    static inline std::shared_ptr<CDLLHotFixManager> Instance;
    // Modules whose supplementary metadata is loaded; the boot routine appends the server's extras
    // as hotshell::PlanExtraModules decides (never the main module, each module once).
    static std::vector<std::string> AOTMetaAssemblyNames;

    // Assigned by the scene; the boot road reaches the view through UIFixSceneView::Instance.
    std::shared_ptr<UIFixSceneView> UIFixScene;

    // The code version of the main module that will be loaded.
    const std::string& LocalDLLVersion() const noexcept { return mLocalDLLVersion; }

    // Starts the boot routine again from its first step. While one runs, or once the game was
    // entered, this does nothing but an info line, so retries never stack up two routines and
    // never enter the game twice.
    void ContinueProcess();

    // The boot's outcome: running, waiting for a retry, entered, or ended, with the reason.
    static BootOutcome Outcome();
    // Shorthands of Outcome for frame loops and tests.
    static bool IsBootRunning();
    // Whether a new boot routine is due without anyone clicking retry (the back-off pause).
    static bool RestartPending();
    // Whether the game's entry point has been called; set by the entry step.
    static bool EntryCalled() { return sEntryCalled; }

    // The retry action of every panel on the boot road: ContinueProcess of Instance.
    static engine::Delegate<void()> RetryAction();

    // The one failure path: logs the failure, shows its panel, arranges the retry with its
    // back-off or ends the boot, and records the outcome.
    void ReportFailure(BootFailure failure) override;

    // The first automatic or offered retry after a failure waits this long; each further failure
    // in a row doubles it, up to BackoffMaxSeconds.
    static inline double BackoffFirstSeconds = 1.0;
    static inline double BackoffMaxSeconds = 60.0;

    // The safe-launch guard of this process, once the boot has made one.
    static CLaunchGuard* Guard() noexcept;

    // The fetched bytes of a listed module (disguise removed), or null with an error line. They
    // stay valid until the modules are fetched again or the game has been entered, when they go.
    // The main module's bytes go straight to the code runtime and are not kept here.
    static const std::vector<std::uint8_t>* GetAssetData(const std::string& dllName);

protected:
    void Start() override;

private:
    // The SHA-256 of a kept module's signed part (the bytes before its trailer), taken ahead.
    struct StagedDigest {
        std::size_t moduleSize = 0;
        engine::Sha256Digest value{};
    };

    engine::Routine HotFixProcess();
    // Step 7 onwards: download when the local code is out of date, fetch the modules and enter
    // the game; a module that cannot be entered falls back to older code in the same pass.
    engine::Routine UpdateAndEnterGame();
    // Replaces the local code-version file with exactly `version`; logs and gives false on failure.
    bool SaveLocalDLLVersion(const std::string& version);
    // Brings the code-version file up to a kept module whose update was cut off after its rename;
    // gives false when the file could not be rewritten.
    bool RecoverCutOffVersionWrite();

    // The loader: stages the main module for the runtime and fetches every listed module into
    // s_assetDatas; false when the fetch had to stop (a damaged or unverified main module).
    engine::RoutineOf<bool> LoadCode();
    // Where this pass takes module `asset` from.
    hotshell::ModuleSource SourceOf(const std::string& asset) const;
    // Starts reading the packaged modules every boot loads, so that they arrive while the boot
    // waits for app info and the server; LoadCode takes them up by location.
    void PrefetchPackagedModules();
    // Starts copying the main module this pass will most likely load into the runtime's memory
    // file, on a worker, so the copy overlaps the frames spent waiting for app info and the server.
    void StageMainModuleAhead();
    // Drops the copy made ahead at once (stopping it if it still runs).
    void DropStaging();
    // The most a kept module can hold: the download's size limit and its trailer.
    static std::uint64_t KeptModuleBytesLimit();
    static void LoadMetadataForAOTAssemblies();
    // The entry sequence: load the main module, its metadata, and call the game's entry point.
    // The error says why the module could not be loaded or has no entry point.
    engine::Expected<void, std::string> EnterGame();
    // The main module, read from its file straight into the runtime's memory file, checked and
    // restored there; false when the fetch has to stop (the failure reported).
    // The copy made ahead is taken when it is of exactly that file.
    bool StageMainModule(const hotshell::ModuleSource& source);
    // A kept download must still carry a valid signature for the version about to load; gives
    // the size of the module before its trailer, or nullopt with the reason in `why` and the log.
    // `ahead`, when given and of the same signed part, spares hashing it again.
    std::optional<std::size_t> CheckPersistentModule(std::span<const std::uint8_t> bytes, std::string& why,
                                                     const StagedDigest* ahead = nullptr) const;
    void DiscardPersistentModule(const std::string& why);
    engine::Routine RestartAfter(double seconds);
    bool CanStartPass() const;
    void StartPass();
    // Ends the pass without a retry (nothing the player can mend in this run).
    void EndBoot(BootFailure failure);
    // Hides the error panel of a failure that has been recovered from.
    static void HidePanel();
    // Gives the kept module's version to load next when the guard falls back; nullopt when the
    // failure of `version` leaves nothing to enter.
    std::optional<std::string> FallBackAfterLoadFailure(const std::string& why);

    static hotshell::DataFolderLayout DataFolder();
    std::string DLLVersionPath() const;
    std::string DLLSavePath() const;
    std::string DLLPathInAPP() const;

    static inline bool sEntryCalled = false;
    static inline bool sExtrasListed = false;  // the server's extra modules are in the list
    static inline BootOutcome sOutcome;
    static inline int sFailuresInRow = 0;
    static inline std::map<std::string, std::vector<std::uint8_t>> s_assetDatas;
    // The launch guard lives for the whole process: its launch watch outlasts the boot scene.
    static inline std::shared_ptr<CLaunchGuard> sGuard;
    friend struct hotshell::ProcessState;

    std::string mLocalDLLVersion = "1.0.0";
    engine::RoutineHandle mBootRoutine;
    engine::RoutineHandle mRestart;
    std::map<std::string, std::shared_ptr<engine::WebRequest>> mPrefetched;  // by location
    std::optional<engine::code::ModuleImage> mMainImage;  // fetched, not yet loaded
    std::unique_ptr<engine::code::ModulePrefetch> mStaging;  // copied ahead, not yet taken
    std::shared_ptr<std::optional<StagedDigest>> mStagedDigest;  // of the kept module copied ahead
};
