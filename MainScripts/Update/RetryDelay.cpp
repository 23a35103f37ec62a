#include "MainScripts/Update/RetryDelay.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "Engine/Net/WebRequest.h"

namespace hotshell {

double RetryDelaySeconds(int failuresInRow, std::optional<double> serverSeconds, double random01,
                         const RetryDelayPolicy& policy) {
    const double r = std::clamp(std::isfinite(random01) ? random01 : 0.5, 0.0, 1.0);
    const double jitter = std::clamp(policy.jitter, 0.0, 1.0);
    if (serverSeconds && std::isfinite(*serverSeconds)) {
        const double asked = std::clamp(*serverSeconds, 0.0, kMaxServerDelaySeconds);
        return asked * (1.0 + jitter * r);
    }
    const double own = std::min(policy.maxSeconds,
                                policy.firstSeconds * std::pow(2.0, std::clamp(failuresInRow, 0, 30)));
    return std::max(0.0, own * (1.0 + jitter * (2.0 * r - 1.0)));
}

std::optional<double> RetryAfterSeconds(long status, std::string_view header, std::int64_t now) {
    if (status != 429 && status != 503) return std::nullopt;
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    if (header.empty()) return std::nullopt;
    if (std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Digits only; any count past the cap is the cap (no overflow on a long run of digits).
        double seconds = 0;
        for (char c : header) {
            seconds = seconds * 10 + (c - '0');
            if (seconds >= kMaxServerDelaySeconds) return kMaxServerDelaySeconds;
        }
        return seconds;
    }
    const auto date = engine::ParseHttpDate(std::string(header));
    if (!date) return std::nullopt;
    return std::clamp(static_cast<double>(*date - now), 0.0, kMaxServerDelaySeconds);
}

double RetryRandom() {
    static std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace hotshell
