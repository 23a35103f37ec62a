#pragma once
// The HTTP client's bookkeeping, for the shell's own checks (not installed).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "Engine/Core/Api.h"
#include "Engine/Net/WebRequest.h"

namespace engine {

// Number of transfers the worker holds right now: a released request must go away.
HOTSHELL_TOOLS_API std::size_t ActiveWebTransfers() noexcept;

// What a request sent after others waits for from one of them: to end with success (and, when
// given, a body of exactly `bodyBytes`), or to end in any other way.
struct HOTSHELL_TOOLS_API RequestGate {
    WebRequest* before;  // sent here if it was not yet
    bool success = true;
    std::optional<std::uint64_t> bodyBytes;
};
// Sends `request` to begin on the worker the moment every gate is met, with no frame between the
// two answers: a chain of requests costs no frame's wait at each step. When one of them ends
// otherwise, the request ends unbegun, as a connection error ("Request not started: ..."), without
// a byte asked for or its file touched. Cancelling it before that (Dispose) is cheap.
HOTSHELL_TOOLS_API void SendAfter(WebRequest& request, std::initializer_list<RequestGate> gates);

}  // namespace engine
