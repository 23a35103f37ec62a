#pragma once
// Safe launch: a downloaded code version that never reaches a healthy run is given up, and the
// boot enters the last code that did instead, so a broken update cannot crash every start.
//
// The guard keeps its bookkeeping in the persistent data folder (hotshell::DataFolderLayout),
// beside the code-version file and the kept module:
//   the launch record   the version being launched, how many launches of each version were not
//                       confirmed, the versions that had a good launch, those given up, and the
//                       app version the folder's code was downloaded for; replaced atomically
//                       and flushed
//   the last-good copy  the kept module that last had a good launch, trailer and all
// Every step leaves a folder from which the next start enters verified code whose version the
// code-version file names: the record is the commit point, and Begin finishes whatever a killed
// process left half done. A damaged or missing file is rebuilt.
//
// Failed launches are counted per version, whatever runs between them, so a server that flips
// between versions cannot reset the count; a version is given up once its count reaches the
// allowance, and stays given up (the record keeps thousands of them, each as a short digest).
// A version that had a good launch and is still held (kept or last-good copy) is entered from
// there when the server names it again, not downloaded.
//
// The boot driver calls, in this order: Begin (before the code-version file is read), PlanUpdate
// (once the server's version is known), BeforeReplaceKept (just before a download is renamed
// over the kept module), BeforeLaunch (just before the main module is loaded and entered), and
// LoadFailed when the module cannot be loaded or has no entry point. Confirmation comes from
// hotshell::ConfirmLaunch, from WatchFrames' window, or from the game asking the engine to quit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/DataFolderLayout.h"

class HOTSHELL_API CLaunchGuard {
public:
    struct Settings {
        std::string dataFolder;                  // the persistent data folder, no trailing separator
        std::string appVersion;                  // the packaged code's version (the app version)
        std::optional<hotshell::CodeKeys> key;  // what kept modules are signed with
        // Seconds of frames after which a launch is good, and unconfirmed launches before a
        // version is given up: the app's settings.
        double confirmSeconds = CAppInfo::kDefaultConfirmSeconds;
        int maxFailedLaunches = CAppInfo::kDefaultMaxFailedLaunches;
    };

    // What the start found.
    struct StartReport {
        bool recovered = false;    // a version was given up at this start and other code runs instead
        std::string failedVersion;  // the version given up
        int failures = 0;           // how many of its launches never became good
        std::string runsInstead;    // the version that runs instead
        bool appChanged = false;    // a new app install: code downloaded for the older app was dropped
    };

    enum class Plan {
        EnterLocal,     // the code-version file's version, as it stands
        EnterPackaged,  // rewrite the code-version file with the app version and enter the packaged module
        EnterHeld,      // the server's version, which had a good launch, from the copy the device holds,
                        // or the update staged during the last run, verified: the guard has made it
                        // the kept module and the code-version file names it
        Download,       // download the server's version
    };

    // A launch outcome, for the launch-health reports: "entered" (the entry is called), "confirmed"
    // (a first good launch), "failed" (a launch died or could not be loaded: `reason`), "rolledback"
    // (`previous` given up, `version` runs instead). Reasons: crash_load (died before its entry
    // call), crash_entry (died after it, before it was good), load_failure; the boot driver tells
    // verify_failure (a kept module that no longer verifies, discarded and fetched again).
    struct LaunchEvent {
        std::string event;
        std::string version;
        std::string previous;
        std::string reason;
    };
    // Told of each outcome as it happens (main thread); none by default.
    static inline std::function<void(const LaunchEvent&)> OnLaunchEvent;

    explicit CLaunchGuard(Settings settings);
    ~CLaunchGuard();
    CLaunchGuard(const CLaunchGuard&) = delete;
    CLaunchGuard& operator=(const CLaunchGuard&) = delete;

    // The guard of this process, once the boot has made one (hotshell::ConfirmLaunch reaches it).
    static CLaunchGuard* Active() noexcept;
    static void SetActive(CLaunchGuard* guard) noexcept;

    // At start, before the code-version file is read: removes leftovers, drops code downloaded
    // for an older app, gives up a version whose launches kept dying, and brings the kept module,
    // the last-good copy and the code-version file back in line with the marks. Logs what it did.
    StartReport Begin();

    // Whether to download, given the server's version and the code-version file's. A version
    // that was given up is never downloaded or entered again while the server names it. An
    // update staged during the last run is entered when it is the server's version and verifies;
    // any other staged module goes, so a version withdrawn meanwhile is never entered.
    Plan PlanUpdate(const std::string& serverVersion, const std::string& localVersion);

    // Just before a download replaces the kept module: a kept module that had a good launch
    // becomes the last-good copy. False (and a log line) when it could not be kept; the download
    // may go on, the packaged module stays the last resort.
    bool BeforeReplaceKept();

    // Just before code `version` is loaded and entered: records the launch (flushed) unless that
    // version has had a good launch already. False when the record could not be written.
    bool BeforeLaunch(const std::string& version);

    // The launch in progress is healthy: the version is marked good and the record cleared.
    // Does nothing when no launch is waiting for confirmation.
    enum class ConfirmedBy { Game, Window, Quit };
    void Confirm(ConfirmedBy by);
    // Counts frame time after the entry call, from the world's canvas pre-render notification;
    // confirms when the window is full or the game asks the engine to quit.
    void WatchFrames();
    // The same by hand: `seconds` of one frame.
    void AdvanceFrame(double seconds, bool quitRequested);

    // The code `version` could not be loaded or entered: it is given up now and the folder
    // prepared for what runs instead. Gives the version to load next (the code-version file names
    // it already), or nullopt when there is nothing older to run.
    std::optional<std::string> LoadFailed(const std::string& version, const std::string& why);

    // The code version this process entered (BeforeLaunch's), once it has.
    const std::optional<std::string>& EnteredVersion() const noexcept { return mEnteredVersion; }
    // Whether an update to `version` may be downloaded now: not given up, not the code running,
    // and not held already as a good copy the next start enters without a download.
    bool MayStage(const std::string& version) const;

    // For the host and the boot outcome: the version this run gave up or refused, if any.
    const std::optional<std::string>& RecoveredFrom() const noexcept { return mRecoveredFrom; }
    bool LaunchPending() const noexcept { return mPendingVersion.has_value(); }
    bool IsBad(const std::string& version) const;
    bool HadGoodLaunch(const std::string& version) const;
    // Launches of `version` that never became good, counted so far (given up or not).
    int FailedLaunches(const std::string& version) const;
    const Settings& settings() const noexcept { return mSettings; }

    // Files in the data folder.
    hotshell::DataFolderLayout Layout() const { return hotshell::DataFolderLayout(mSettings.dataFolder); }
    std::string RecordPath() const { return Layout().LaunchRecord(); }
    std::string VersionPath() const { return Layout().VersionFile(); }
    std::string KeptPath() const { return Layout().KeptModule(); }
    std::string LastGoodPath() const { return Layout().LastGoodModule(); }
    std::string StagedPath() const { return Layout().StagedModule(); }

    // Longest lists of version texts kept in the record (good versions, the newest given-up
    // ones); older entries go first.
    static constexpr std::size_t kMaxMarks = 16;
    // Most versions whose failed launches are counted (given up or not), by digest; the oldest goes
    // first. A server would have to give the device this many broken versions before one comes back.
    static constexpr std::size_t kMaxCounted = 4096;

private:
    static inline CLaunchGuard* sActive = nullptr;  // not owned

    struct Bad {
        std::string version;
        int failures = 0;
    };
    // The failed launches of one version, under the first 8 bytes of the SHA-256 of its text.
    struct Count {
        std::uint64_t digest = 0;
        int failures = 0;
        bool givenUp = false;
    };
    struct Record {
        std::optional<std::string> app;        // app version the downloaded code is for
        std::optional<std::string> launching;  // version whose launch is not confirmed
        bool entered = false;                  // that launch ran a frame after its entry call
        std::vector<std::string> good;         // newest first
        std::vector<Bad> bad;                  // the newest given-up versions by name, newest first
        std::vector<Count> counts;             // newest first; what IsBad and the counts go by
    };

    void Load();
    bool Save();
    void RemoveLeftovers() const;
    void DropDownloadedCode();
    void MarkBad(const std::string& version, int failures);
    const Count* FindCount(const std::string& version) const;
    // The count of `version`, made the newest (created at zero when there is none).
    Count& TouchCount(const std::string& version);
    // Makes the good `version`, held as the kept module or the last-good copy, the kept module
    // named by the code-version file; false when it is not held or does not verify.
    bool EnterHeld(const std::string& version);
    // Makes the staged update the kept module when it is `serverVersion`'s and verifies; removes
    // any other staged module. False when it was not entered.
    bool EnterStaged(const std::string& serverVersion, const std::string& localVersion);
    void DropStaged();
    // The code-version file names the app version and the packaged module is what runs: a good
    // kept module becomes the last-good copy, any other goes.
    void PutPackagedInPlace();
    // Makes the kept module, the last-good copy and the code-version file agree with the marks;
    // gives the version that runs instead when it had to fall back.
    std::optional<std::string> Reconcile();
    std::optional<std::string> FallBack();
    // What the code-version file names, when it can be read.
    std::optional<std::string> NamedVersion() const;
    bool WriteVersionFile(const std::string& version);
    std::string Describe(const std::string& version) const;
    std::string FailureLine(const std::string& failed, int failures, const std::string& instead) const;
    void StopWatching();
    void OnPreRender();
    static void Tell(LaunchEvent event);

    Settings mSettings;
    Record mRecord;
    std::optional<std::string> mPendingVersion;  // launched this run, not yet confirmed
    std::optional<std::string> mLaunched;        // launched this run, its entry not yet told
    std::optional<std::string> mEnteredVersion;  // launched this run
    double mRunSeconds = 0.0;
    bool mWatching = false;
    std::optional<std::string> mRecoveredFrom;
    std::string mFellBackFrom;  // the given-up version Reconcile last fell back from
};
