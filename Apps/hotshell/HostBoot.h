#pragma once
// The host's side of the boot: one host per data folder, a file-size limit that fails writes
// instead of killing the process, and what the boot's outcome means for the exit status and the
// last line the host prints.
#include <cstdint>
#include <optional>
#include <string>

#include "Apps/hotshell/ExitStatus.h"
#include "MainScripts/Manager/BootReport.h"
#include "MainScripts/Update/DataFolderLayout.h"

namespace hostboot {

// Exit statuses of the host (with 2 for bad arguments).

// The name of the lock file inside the data folder.
inline constexpr const char* kLockFileName = hotshell::DataFolderLayout::kLockFileName;

// How taking the data folder's lock came out.
enum class FolderLock {
    Taken,
    InUse,     // another process holds it (exit kExitFolderInUse)
    Unusable,  // the lock file cannot be made or locked: the system's reason is in the error (exit kExitNotEntered)
};

// Takes the data folder's advisory lock for the rest of the process, waiting up to `waitSeconds`
// for another host to let it go. Anything but Taken comes with `error`.
FolderLock LockDataFolder(const std::string& folder, double waitSeconds, std::string& error);

// A write past the file-size limit then fails (EFBIG) and takes its failure path.
void IgnoreFileSizeSignal();

// Whether the frame loop should stop: the boot is over without entering the game.
bool BootOver(const BootOutcome& outcome);

// The exit status for the outcome; `quitCode` is the game's own, when it asked to quit.
int ExitStatus(const BootOutcome& outcome, bool quitRequested, int quitCode);

// For the developer, printed under a panel: what failed, in plain English.
std::string CauseLine(const BootOutcome& outcome);
// "   why: ..." when the boot entered the code it holds because the configuration was not used for
// an update; empty otherwise.
std::string HeldLine(const BootOutcome& outcome);

// The host's last line: how the boot came out.
std::string LastLine(const BootOutcome& outcome);

// What `--report FILE.json` holds: how the boot ended, for CI and dashboards. Each figure is what
// the host can see from outside the boot (its outcome, its log lines, the download request); one
// it cannot see is written as null.
struct RunReport {
    BootOutcome outcome;
    int exitStatus = 0;
    std::optional<std::string> codeVersion;          // the code that was entered
    // Seconds since start-up, as the host saw them (to the frame for what it reads each frame).
    std::optional<double> configurationSeconds;      // the server's configuration accepted
    std::optional<double> downloadSeconds;           // a code download under way, start to end
    std::optional<double> entrySeconds;              // the game's entry point called
    std::optional<std::uint64_t> bytesFetched;       // body bytes of the code download requests (null after a resume)
    std::optional<std::string> fetchedBy;            // "patch", "resume" or "whole"; null: nothing fetched
};

// The report as JSON text (one object, fixed keys, nulls where a figure is not known).
std::string ReportJson(const RunReport& report);

// Writes the report beside `path` and renames it over `path`: a reader never sees half of one, and
// a link at `path` is replaced, never written through.
bool WriteReport(const std::string& path, const RunReport& report, std::string& error);

}  // namespace hostboot
