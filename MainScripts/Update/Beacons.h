#pragma once
// Launch-health reports: a small GET to the configuration's "reportUrl" after each launch
// outcome, its query the only content, so that any web server's or CDN's access log collects
// them. They wait in a small queue in the data folder (DataFolderLayout::BeaconQueue) and are
// sent after the entry, a frame at a time, never before it; what could not be sent goes at the
// next start. The queue keeps at most kMaxQueuedBeacons (the oldest go first).
//
// A report carries only: event, version, previous (version), channel, reason, bucket, app
// (version), seq (of the configuration). Nothing personal, not the install id.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "Engine/Core/Api.h"

namespace hotshell {

inline constexpr std::size_t kMaxQueuedBeacons = 16;
// New reports a start adds, and reports it sends.
inline constexpr std::size_t kMaxBeaconsPerStart = 4;
inline constexpr std::size_t kMaxBeaconQuery = 512;

struct HOTSHELL_API BeaconFields {
    std::string event;
    std::string version;
    std::string previous;
    std::string channel;
    std::string reason;
    std::optional<std::uint32_t> bucket;
    std::string app;
    std::optional<std::uint64_t> sequence;
};
// "event=...&version=...": the fields present, each value percent-encoded.
HOTSHELL_API std::string BeaconQuery(const BeaconFields& fields);
// Whether `query` could be one BeaconQuery made (bounded, only unreserved characters, '%', '&', '=').
HOTSHELL_API bool IsBeaconQuery(std::string_view query) noexcept;
// The report's address: `base` with the query added ('?' or '&').
HOTSHELL_API std::string BeaconUrl(const std::string& base, const std::string& query);

struct HOTSHELL_API BeaconQueue {
    std::string url;                // where they go; empty: reports are off
    std::deque<std::string> queries;  // oldest first
    // Adds one, dropping the oldest beyond kMaxQueuedBeacons.
    void Push(std::string query);
};
// A missing, damaged or foreign file reads as an empty queue (and a link or non-file is removed).
HOTSHELL_API BeaconQueue ReadBeaconQueue(const std::string& path);
HOTSHELL_API bool WriteBeaconQueue(const std::string& path, const BeaconQueue& queue, std::string* error = nullptr);

}  // namespace hotshell
