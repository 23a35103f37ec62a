#pragma once
#include <string>

#include "Engine/Core/Api.h"

namespace engine {
class WebRequest;
}

// Why a request failed, for the developer: `what` ("the module download"), the address, and the
// HTTP status or the transfer's own reason.
HOTSHELL_API std::string RequestFailureCause(const char* what, const engine::WebRequest& req, const std::string& url);
