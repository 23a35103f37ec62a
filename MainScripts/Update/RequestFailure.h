#pragma once
#include <optional>
#include <string>

#include "Engine/Core/Api.h"

namespace engine {
class WebRequest;
}

// Why a request failed, for the developer: `what` ("the module download"), the address, and the
// HTTP status or the transfer's own reason.
HOTSHELL_API std::string RequestFailureCause(const char* what, const engine::WebRequest& req, const std::string& url);

namespace hotshell {

// A failure another server of the same content may not have: no answer (refused, unreachable,
// timed out, stalled), a server error (5xx) or an overloaded server (429). Another 4xx, a body over
// its limit or a file that cannot be written would be the same anywhere.
HOTSHELL_API bool AnotherServerMayAnswer(const engine::WebRequest& req);

// The delay a failed request's answer asks for (a 429 or 503 with Retry-After), in seconds from
// now, held to a day; none when it asks for none.
HOTSHELL_API std::optional<double> ServerRetryDelay(const engine::WebRequest& req);

}  // namespace hotshell
