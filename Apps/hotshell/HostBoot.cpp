#include "Apps/hotshell/HostBoot.h"


#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "Engine/IO/Files.h"
#include "Engine/IO/UniqueFd.h"

namespace hostboot {

FolderLock LockDataFolder(const std::string& folder, double waitSeconds, std::string& error) {
    const std::string path = hotshell::DataFolderLayout(folder).LockFile();
    // Never through a link (one planted there goes); kept open, and so locked, until the process
    // ends.
    engine::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == ELOOP && ::unlink(path.c_str()) == 0)
        fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return FolderLock::Unusable;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    for (;;) {
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
            (void)fd.Release();  // closing it would give the lock up
            return FolderLock::Taken;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            return FolderLock::Unusable;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fd.Reset();
    error = "the data folder '" + folder + "' is in use by another hotshell";
    return FolderLock::InUse;
}

// By default SIGXFSZ kills the process; ignored, an oversized write fails with EFBIG instead.
void IgnoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

bool BootOver(const BootOutcome& outcome) { return outcome.state == BootOutcome::State::Ended; }

// After recovery, quit code 7 gives 7 but 0 gives kExitRecovered; without entry, both give
// kExitNotEntered.
int ExitStatus(const BootOutcome& outcome, bool quitRequested, int quitCode) {
    if (outcome.state != BootOutcome::State::Entered) return kExitNotEntered;
    if (quitRequested && quitCode != 0) return quitCode;
    return outcome.recoveredFrom ? kExitRecovered : kExitEntered;
}

std::string CauseLine(const BootOutcome& outcome) {
    if (outcome.cause.empty()) return {};
    return "   why: " + outcome.cause;
}

std::string HeldLine(const BootOutcome& outcome) {
    if (outcome.state != BootOutcome::State::Entered || outcome.heldBecause.empty()) return {};
    return "   why: " + outcome.heldBecause + "; entered the code the device holds";
}

std::string LastLine(const BootOutcome& outcome) {
    // The reason stands in only when no cause is known.
    const std::string why = outcome.cause.empty() ? outcome.reason : outcome.cause;
    switch (outcome.state) {
        case BootOutcome::State::Entered:
            if (outcome.recoveredFrom)
                return "hotshell: entered the game after recovering from code version " + *outcome.recoveredFrom;
            return "hotshell: entered the game";
        case BootOutcome::State::Ended:
            return "hotshell: the boot ended without entering the game" + (why.empty() ? "" : ": " + why);
        case BootOutcome::State::WaitingForRetry:
            return "hotshell: stopped while the boot waited for a retry" + (why.empty() ? "" : ": " + why);
        case BootOutcome::State::Running:
            break;
    }
    return "hotshell: stopped while the boot was running";
}

namespace {

template <typename T>
nlohmann::json OrNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string ReportJson(const RunReport& r) {
    const BootOutcome& o = r.outcome;
    const bool entered = o.state == BootOutcome::State::Entered;
    nlohmann::json j;
    j["entered"] = entered;
    j["state"] = BootStateName(o.state);
    j["exitStatus"] = r.exitStatus;
    j["codeVersion"] = OrNull(r.codeVersion);
    j["recoveredFrom"] = OrNull(o.recoveredFrom);
    j["reason"] = o.reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.reason);
    j["cause"] = o.cause.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.cause);
    j["panel"] = OrNull(o.panel);
    j["seconds"] = {{"configuration", OrNull(r.configurationSeconds)},
                    {"download", OrNull(r.downloadSeconds)},
                    {"entry", OrNull(r.entrySeconds)}};
    j["download"] = {{"bytes", OrNull(r.bytesFetched)}, {"by", OrNull(r.fetchedBy)}};
    // Server text may hold anything: replaced, not refused, so that the report is always written.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool WriteReport(const std::string& path, const RunReport& report, std::string& error) {
    return engine::files::ReplaceAtomically(path, ReportJson(report), &error);
}

}  // namespace hostboot
