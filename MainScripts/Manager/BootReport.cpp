/*
 * Turns boot states and failed web requests into short text for people to read.
 */
#include "MainScripts/Manager/BootReport.h"

#include "Engine/Net/WebRequest.h"

const char* BootStateName(BootOutcome::State state) noexcept {
    switch (state) {
        case BootOutcome::State::Running: return "running";
        case BootOutcome::State::WaitingForRetry: return "waiting for retry";
        case BootOutcome::State::Entered: return "entered";
        case BootOutcome::State::Ended: return "ended";
    }
    return "unknown";
}

std::string RequestFailureCause(const char* what, const engine::WebRequest& req, const std::string& url) {
    std::string cause = std::string(what) + ": GET " + url + ": ";
    // A protocol error is told by its status, such as "HTTP status 404"; other results give the
    // error text, or the result's name when that text is empty.
    if (req.result() == engine::WebRequestResult::ProtocolError)
        return cause + "HTTP status " + std::to_string(req.responseCode());
    return cause + (req.error().empty() ? engine::WebRequestResultName(req.result()) : req.error());
}
