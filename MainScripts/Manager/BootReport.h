#pragma once
// How the boot road reports its failures and its outcome. Collaborators of the boot driver (the
// server configuration, the download) are handed a BootReporter and report through it; the
// driver is the one place that logs a failure, shows its panel and arranges the retry.
#include <optional>
#include <string>

#include "Engine/Core/Api.h"

// What one failure on the boot road says.
struct HOTSHELL_API BootFailure {
    // Logged at error level through the one path; empty when the collaborator's own lines
    // (the packaged app info's) have said it already.
    std::string line;
    // The boot screen's panel prompt; none: the boot ends with log lines only.
    std::optional<std::string> panel;
    // For the developer, in plain English: what failed and why (request, address, status).
    std::string cause;
    // A new pass starts by itself after the back-off, besides the panel's retry.
    bool restartByItself = false;
    // The wait the server asked for (a 429 or 503 with Retry-After), in seconds: it replaces the
    // boot's own back-off for the next automatic attempt.
    std::optional<double> retryAfterSeconds = std::nullopt;
};

// The boot's outcome, as one value the host and the tests read.
struct HOTSHELL_API BootOutcome {
    enum class State {
        Running,          // a pass is under way
        WaitingForRetry,  // a pass failed; a retry (the panel's, or one due by itself) may run
        Entered,          // the game's entry point was called; nothing runs the boot again
        Ended,            // the boot is over without entering the game
    };
    State state = State::Running;
    std::string reason;                  // the failure's log line (or what ended the boot)
    std::string cause;                   // the developer's explanation
    std::optional<std::string> panel;    // the prompt of the panel shown, if any
    bool restartDue = false;             // WaitingForRetry: a new pass starts by itself at retryAt
    double retryAt = 0.0;                // real time since start-up when a retry is due
    std::optional<std::string> recoveredFrom;  // Entered: after giving up this code version
    // The configuration was not used for an update (it or the key list expired): why. The boot
    // entered the code the device holds.
    std::string heldBecause;
};

HOTSHELL_API const char* BootStateName(BootOutcome::State state) noexcept;

class HOTSHELL_API BootReporter {
public:
    virtual void ReportFailure(BootFailure failure) = 0;

protected:
    ~BootReporter() = default;
};
