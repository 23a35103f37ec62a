#pragma once
// The boot driver. Started by the engine in the first scene, it keeps the screen awake, sets the
// frame rate and runs the boot: passes of app info, server configuration, extra code modules, the
// local code-version file and the version check, the download and the hand-over to the game
// code. A pass that fails shows its panel; its retry (the panel's button, or one due by itself
// after the back-off) runs the next pass, which skips what earlier passes have done.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/Routine.h"
#include "MainScripts/Manager/BootReport.h"

class BootPass;
class UIFixSceneView;
namespace hotshell {
struct ProcessState;
}

class HOTSHELL_API CDLLHotFixManager : public engine::Component {
public:
    CDLLHotFixManager();
    ~CDLLHotFixManager() override;

    // The single boot driver, set when the engine starts it.
    static inline std::shared_ptr<CDLLHotFixManager> Instance;
    // Modules whose supplementary metadata is loaded; the boot appends the server's extras as
    // hotshell::PlanExtraModules decides (never the main module, each module once).
    static std::vector<std::string> AOTMetaAssemblyNames;

    // Assigned by the scene; the boot road reaches the view through UIFixSceneView::Instance.
    std::shared_ptr<UIFixSceneView> UIFixScene;

    // The code version of the main module that will be loaded.
    const std::string& LocalDLLVersion() const noexcept;

    // Retries the boot: the next pass starts at once. While a pass runs, or once the game was
    // entered, this does nothing but an info line, so retries never stack up two passes and
    // never enter the game twice.
    void ContinueProcess();

    // The boot's outcome: running, waiting for a retry, entered, or ended, with the reason.
    static BootOutcome Outcome();
    // Shorthands of Outcome for frame loops and tests.
    static bool IsBootRunning();
    // Whether a new pass is due without anyone clicking retry (the back-off pause).
    static bool RestartPending();
    // Whether the game's entry point has been called.
    static bool EntryCalled();

    // The retry action of every panel on the boot road: ContinueProcess of Instance.
    static engine::Delegate<void()> RetryAction();

    // The fetched bytes of a listed module (disguise removed), or null with an error line. They
    // stay valid until the modules are fetched again or the game has been entered, when they go.
    // The main module's bytes go straight to the code runtime and are not kept here.
    static const std::vector<std::uint8_t>* GetAssetData(const std::string& dllName);

protected:
    void Start() override;

private:
    // Where the boot loop is: within a pass, or between passes (waiting for a retry).
    enum class LoopState { Idle, InPass, Waiting };

    // The retry loop: runs passes until one enters the game or a failure ends the boot.
    engine::Routine BootLoop();
    // Shows the failure's panel and arranges its retry; false when it ends the boot.
    bool ShowFailure(BootFailure failure);
    void EndBoot(BootFailure failure);
    // Whether the back-off of a failure that restarts by itself has passed.
    static bool RetryDue(const BootOutcome& outcome);

    std::unique_ptr<BootPass> mPass;
    engine::RoutineHandle mLoop;
    LoopState mLoopState = LoopState::Idle;
    bool mRetryAsked = false;
};
