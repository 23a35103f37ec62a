#pragma once
// The boot pass: the steps of one attempt at entering the game, in order, and what they share.
// The driver (CDLLHotFixManager) runs passes in its retry loop; a pass returns how it ended and
// never shows a panel or arranges a retry itself. Not installed: game code sees the driver only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Code/ModuleImage.h"
#include "Engine/Code/ModulePrefetch.h"
#include "Engine/Core/Expected.h"
#include "Engine/Core/Routine.h"
#include "Engine/IO/Digest.h"
#include "MainScripts/Manager/BootReport.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/DataFolderLayout.h"
#include "MainScripts/Update/ModuleSource.h"

class CLaunchGuard;
class CServerConfig_Summary;
namespace engine {
class WebRequest;
}
namespace hotshell {
struct ProcessState;
}

// How a pass ended: the game was entered, or the failure that stopped it.
using PassResult = engine::Expected<void, BootFailure>;

// What earlier passes of this process found out, so that a retry skips it; and what outlives the
// boot scene. One value, reset with the rest of the process state.
struct HOTSHELL_TOOLS_API BootMemo {
    bool appInfoRead = false;     // the packaged app info gave a version and a configuration address
    bool configTaken = false;     // the server configuration's entry for this app was taken
    bool extrasListed = false;    // the server's extra modules are in the metadata list
    bool downloaded = false;      // this process's download of the server's version is kept
    bool entered = false;         // the game's entry point has been called
    int failuresInRow = 0;        // passes that failed since the last that got in
    BootOutcome outcome;
    // The launch guard lives for the whole process: its launch watch outlasts the boot scene.
    std::shared_ptr<CLaunchGuard> guard;
    // The fetched bytes of the listed modules, until the game has been entered.
    std::map<std::string, std::vector<std::uint8_t>> fetched;
};

// A failure as a step returns it, its line logged where it arose: the retry loop shows the panel
// and arranges the retry, and never logs the line again.
HOTSHELL_TOOLS_API engine::Unexpected<BootFailure> Failed(BootFailure failure);

// Collects the failure a collaborator reports (the configuration request, the download), so that
// the pass returns it. Its line is logged at once, where the collaborator's own lines stand.
class HOTSHELL_TOOLS_API FailureSlot final : public BootReporter {
public:
    void ReportFailure(BootFailure failure) override;
    // The failure reported, or `otherwise` (logged now) when none was.
    BootFailure Take(BootFailure otherwise);

private:
    std::optional<BootFailure> mFailure;
};

// The steps of a pass and the state one driver keeps between them (reads made ahead, the main
// module staged for the runtime, the code version chosen).
class HOTSHELL_TOOLS_API BootPass {
public:
    explicit BootPass(std::vector<std::string>& metadataModules) : mMetadataModules(metadataModules) {}

    // The pass, as the list of its steps. Every step takes the context; none reaches for the
    // process's singletons.
    engine::RoutineOf<PassResult> Run();

    // The code version of the main module that will be loaded.
    const std::string& LocalVersion() const noexcept { return mLocalVersion; }

    // The process-wide memo.
    static BootMemo& Memo() noexcept { return sMemo; }

private:
    // What the steps share: read once at the start of a pass.
    struct Context {
        CAppInfo* app = nullptr;
        CServerConfig_Summary* config = nullptr;
        hotshell::DataFolderLayout folder{""};
        BootMemo* memo = nullptr;
    };
    using Step = engine::Expected<void, BootFailure>;

    // The steps, in their order.
    void ReadAhead();
    engine::RoutineOf<Step> TakeAppInfo();
    engine::RoutineOf<Step> TakeConfiguration();
    void ListExtraModules();
    Step CheckServerVersion() const;
    void StartGuard();
    Step ReadCodeVersion();
    engine::RoutineOf<Step> UpdateIfOutOfDate();
    engine::RoutineOf<PassResult> LoadAndEnter();

    // The parts of the steps.
    Step SaveLocalVersion(const std::string& version);
    Step RecoverCutOffVersionWrite();
    engine::RoutineOf<Step> Download();
    engine::RoutineOf<Step> LoadCode();
    Step StageMainModule(const hotshell::ModuleSource& source);
    Step CheckKeptImage(engine::code::ModuleImage& image);
    // A kept module's signed size, or why it fails its check (logged). `bytes` are the image's;
    // its digest taken while copying serves when it is of the signed part.
    engine::Expected<std::size_t, std::string> CheckPersistentModule(std::span<const std::uint8_t> bytes,
                                                                     const engine::code::ModuleImage& image) const;
    BootFailure DiscardPersistentModule(const std::string& why);
    engine::Expected<void, std::string> EnterGame();
    void MarkEntered();
    // The kept module's version to load next when the guard falls back; the failure when the
    // failure of the version that was tried leaves nothing to enter.
    engine::Expected<std::string, BootFailure> FallBackAfterLoadFailure(const std::string& why);
    void LoadMetadataForAOTAssemblies() const;

    // Reads made ahead, so that no step waits a frame for a read of its own.
    // Starts reading the packaged files of `names` (a module already being read is read once).
    void Prefetch(std::span<const std::string> names);
    void StageMainModuleAhead();
    void DropStaging();
    void ReleaseReadAhead();

    hotshell::ModuleSource SourceOf(const std::string& asset) const;
    std::string PackagedMainModule() const;
    std::uint64_t KeptModuleBytesLimit() const;
    CLaunchGuard* Guard() const noexcept { return mContext.memo->guard.get(); }

    static inline BootMemo sMemo;
    friend struct hotshell::ProcessState;

    std::vector<std::string>& mMetadataModules;
    Context mContext;
    std::string mLocalVersion = "1.0.0";
    std::map<std::string, std::shared_ptr<engine::WebRequest>> mPrefetched;  // by location
    std::optional<engine::code::ModuleImage> mMainImage;  // fetched, not yet loaded
    std::unique_ptr<engine::code::ModulePrefetch> mStaging;  // copied ahead, not yet taken
};
