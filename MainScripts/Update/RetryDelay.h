#pragma once
// How long the boot waits before its next automatic attempt. A fleet that failed together must
// not come back together: every wait is spread at random, and a server that says when to come
// back (Retry-After) is believed over the device's own back-off.
#include <cstdint>
#include <optional>
#include <string_view>

#include "Engine/Core/Api.h"

namespace hotshell {

struct HOTSHELL_API RetryDelayPolicy {
    double firstSeconds = 1.0;  // the own back-off after the first failure; it doubles with each
    double maxSeconds = 60.0;   // in a row, up to this
    double jitter = 0.2;        // each wait varies by up to this share of it
};

// The longest wait a server may ask for; a larger one (or a date further off) is held to it.
inline constexpr double kMaxServerDelaySeconds = 24.0 * 3600.0;

// The wait before the next attempt. `failuresInRow`: those before this one (0 at the first);
// `serverSeconds`: what the server asked for, if it did; `random01`: a draw from [0, 1).
// The own back-off varies by ±jitter around its value; a server's delay only upwards (by up to
// jitter of it), since coming back earlier than asked would only be turned away again.
HOTSHELL_API double RetryDelaySeconds(int failuresInRow, std::optional<double> serverSeconds, double random01,
                         const RetryDelayPolicy& policy);

// What a 429 or 503 answer's Retry-After asks for, in seconds from `now` (seconds since 1970):
// a number of seconds or an HTTP date, held to kMaxServerDelaySeconds (a date past is 0). None for
// another status, or a value that is neither.
HOTSHELL_API std::optional<double> RetryAfterSeconds(long status, std::string_view header, std::int64_t now);

// A draw from [0, 1) of the process's own generator, seeded at random so that devices differ.
HOTSHELL_API double RetryRandom();

}  // namespace hotshell
