#include "MainScripts/Manager/BootReport.h"

const char* BootStateName(BootOutcome::State state) noexcept {
    switch (state) {
        case BootOutcome::State::Running: return "running";
        case BootOutcome::State::WaitingForRetry: return "waiting for retry";
        case BootOutcome::State::Entered: return "entered";
        case BootOutcome::State::Ended: return "ended";
    }
    return "unknown";
}
