#pragma once
// `hotshell-pack publish`: uploads a content folder to an S3-compatible object store, in the order
// that keeps every published state bootable, with the cache headers a CDN honours.
#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace hotshell::pack {

// How long a CDN may keep each kind of object: versioned files for good, the configuration, its
// signature and the key list for a minute at most (so a halt reaches players within one).
inline constexpr const char* kImmutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr const char* kMutableCacheControl = "public, max-age=60, must-revalidate";

// The Cache-Control and Content-Type of the content file at `relative` ("table/vantrel.1.bytes");
// `mutableMaxAge` (at most 60) for the configuration, its signature and the key list.
std::string CacheControlFor(const std::string& relative, int mutableMaxAge = 60);
const char* ContentTypeFor(const std::string& relative);

// Adds the `publish` command to `cli`; choosing it sets `run` to its body. Failures throw
// std::runtime_error (the text never holds a credential).
void AddPublishCommand(CLI::App& cli, std::function<int()>& run, const std::string& footer);

}  // namespace hotshell::pack
