#include "MainScripts/Update/RequestFailure.h"

#include "Engine/Net/WebRequest.h"

std::string RequestFailureCause(const char* what, const engine::WebRequest& req, const std::string& url) {
    std::string cause = std::string(what) + ": GET " + url + ": ";
    if (req.result() == engine::WebRequestResult::ProtocolError)
        return cause + "HTTP status " + std::to_string(req.responseCode());
    return cause + (req.error().empty() ? engine::WebRequestResultName(req.result()) : req.error());
}
