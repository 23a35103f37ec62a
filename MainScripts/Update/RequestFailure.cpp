#include "MainScripts/Update/RequestFailure.h"

#include <ctime>

#include "Engine/Net/WebRequest.h"
#include "MainScripts/Update/RetryDelay.h"

std::string RequestFailureCause(const char* what, const engine::WebRequest& req, const std::string& url) {
    std::string cause = std::string(what) + ": GET " + url + ": ";
    if (req.result() == engine::WebRequestResult::ProtocolError)
        return cause + "HTTP status " + std::to_string(req.responseCode());
    return cause + (req.error().empty() ? engine::WebRequestResultName(req.result()) : req.error());
}

namespace hotshell {

bool AnotherServerMayAnswer(const engine::WebRequest& req) {
    using engine::WebRequestResult;
    const long code = req.responseCode();
    return req.result() == WebRequestResult::ConnectionError ||
           (req.result() == WebRequestResult::ProtocolError && ((code >= 500 && code <= 599) || code == 429));
}

std::optional<double> ServerRetryDelay(const engine::WebRequest& req) {
    if (req.result() != engine::WebRequestResult::ProtocolError) return std::nullopt;
    return RetryAfterSeconds(req.responseCode(), req.retryAfter(), static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace hotshell
