#pragma once
// Updates during play, for game code: check the configuration again while the game runs,
// download a newer code version in the background, and leave it staged for the next start.
//
//   co_await hotshell::Updates::Check();       // the configuration, through the boot's road
//   if (hotshell::Updates::LastCheck().available) hotshell::Updates::Download();
//   ... EMHotUpdateID::UpdateProgress / UpdateReady / UpdateFailed on the client channel
//
// The check takes the configuration as the boot does (the same request limits, signature and
// sequence floor), without touching the entry the boot took. The download is the boot's own
// (signature first, patch or whole, resumed, verified), held to a share of the link, with its
// writes and digests on worker threads; it goes to the staged module of the data folder, never
// over the code that runs. The next start enters it without a download while the configuration
// still names it; a version withdrawn or given up meanwhile is not entered.
//
// Main thread only, as all shell code. Nothing here throws: failures are logged, kept in
// LastCheck() / State() and sent as UpdateFailed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Engine/Core/Api.h"
#include "Engine/Core/Routine.h"

namespace hotshell {

struct ProcessState;

class HOTSHELL_API Updates {
public:
    enum class Phase {
        Idle,         // nothing asked yet
        Checking,     // a check is on its way
        UpToDate,     // the last check found nothing to download
        Found,        // the last check found a newer code version; Download() fetches it
        Downloading,  // in the background
        Ready,        // staged and verified: the next start enters it
        Failed,       // the last check or download failed; a later one may succeed
    };

    struct CheckResult {
        bool available = false;  // a newer code version is meant for this device
        std::string version;     // the code version the configuration names
        // The module's size as the server announces it; with a patch, the patch's size.
        std::optional<std::uint64_t> moduleBytes;
        bool patch = false;  // a patch from the code this device holds applies
        std::optional<std::uint64_t> patchBytes;
        bool ready = false;   // already staged and verified: nothing to download
        std::string failure;  // why the check failed (empty: it did not)
    };

    // Fetches the configuration and says whether a newer code version is meant for this device.
    // Sends UpdateFound when one is (and not staged already), UpdateReady when it is staged.
    static engine::RoutineOf<CheckResult> Check();
    // Starts the background download of the version the last check found; false (and nothing
    // started) when there is none to download or one runs already.
    static bool Download();
    // Stops a check or download in progress; a download's part is kept to resume.
    static void Cancel();

    static Phase State() noexcept;
    static const CheckResult& LastCheck() noexcept;
    // The download in progress: bytes held, and in all (0 when not announced).
    static std::uint64_t DownloadedBytes() noexcept;
    static std::uint64_t TotalBytes() noexcept;
    // The most the download takes of the link, in bytes per second: the app's
    // "updatebytespersecond", else a quarter of the fastest the link gave in this process (at
    // least 256 KiB/s), else 1 MiB/s. SetBytesPerSecond replaces it for the next download.
    static std::uint64_t BytesPerSecond() noexcept;
    static void SetBytesPerSecond(std::uint64_t bytesPerSecond) noexcept;

    // Periodic checks, off unless started: every `seconds` (at least 300; the app's
    // "updatecheckseconds" when 0), each pause drawn within 10% of it so that devices spread out.
    // A check that finds a version sends UpdateFound; downloading is the game's choice.
    static void StartPeriodicChecks(double seconds = 0.0);
    static void StopPeriodicChecks();
    static bool PeriodicChecks() noexcept;

    // Asks the host to end the frame loop and start itself again, so that the next start
    // enters the staged code at once. Only when State() is Ready; false otherwise.
    static bool RequestRestart();
    // For the host: whether the game asked for a restart.
    static bool RestartRequested() noexcept;

    // The service's state, made on first use (Updates.cpp); ResetProcessState puts it back.
    struct Service;

private:
    static Service& The();
    static inline std::shared_ptr<Service> sInstance;
    friend struct ProcessState;
    static void Reset();
};

}  // namespace hotshell
