#pragma once
// Release operations on the device: the install id and its buckets, the channel, and which code
// version a configuration entry with a staged rollout gives this device.
//
// Nothing here is personal: the install id is random (the system's random source), made at the
// first start and kept in the data folder; a bucket is a stable hash of (install id, a release's
// salt), 0..9999, so a rollout's share picks the same devices for as long as its salt stays.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Update/DataFolderLayout.h"

namespace hotshell {

// ---- install id ----

// 128 bits as 32 lowercase hex digits.
inline constexpr std::size_t kInstallIdDigits = 32;
HOTSHELL_API bool IsInstallIdText(std::string_view text) noexcept;
// The id kept in the data folder; a missing or damaged one is made afresh from the system's
// random source and written atomically. When it cannot be written the id still serves this
// process (and a new one is made at the next start).
HOTSHELL_API std::string LoadOrCreateInstallId(const DataFolderLayout& layout);

// ---- buckets ----

inline constexpr std::uint32_t kBuckets = 10000;
// First 8 bytes (big-endian) of SHA-256(install id, '\n', salt), mod kBuckets.
HOTSHELL_API std::uint32_t BucketOf(std::string_view installId, std::string_view salt);

// ---- channels ----

inline constexpr const char* kDefaultChannel = "production";
inline constexpr std::size_t kMaxChannelName = 64;
// Checked like module names (letters, digits, '.', '_', '-'), at most kMaxChannelName bytes.
HOTSHELL_API bool IsChannelName(std::string_view name) noexcept;
// The channel this start runs in: the one the game chose (kept in the data folder), else the
// packaged app info's, else kDefaultChannel. A kept name that is not a channel name is ignored.
HOTSHELL_API std::string CurrentChannel(const DataFolderLayout& layout, const std::optional<std::string>& packaged);
// Keeps `name` for the next start; false (and why) when it is not a channel name or cannot be
// written.
HOTSHELL_API bool KeepChannel(const DataFolderLayout& layout, std::string_view name, std::string* error = nullptr);

// ---- what a configuration says about releases ----

// Two decimals of a percent: 0..10000 hundredths.
inline constexpr std::uint32_t kShareSteps = 10000;
inline constexpr std::size_t kMaxSalt = 64;
inline constexpr std::size_t kMaxWithdrawn = 256;
inline constexpr std::size_t kMaxEntryChannels = 32;
inline constexpr std::size_t kMaxReportUrl = 1024;

struct HOTSHELL_API Rollout {
    std::string version;              // the new code version
    std::uint32_t shareHundredths = 0;  // devices with a bucket below it take the new version
    std::optional<std::string> from;  // what the others run; absent: the entry's "dllVersion"
    std::string salt;
};

// One thing a release field gets wrong, at its key path ("modData[0].versionList[1].rollout.share").
struct HOTSHELL_API ReleaseFieldProblem {
    std::string where;
    std::string reason;
};
using ReleaseFieldProblems = std::vector<ReleaseFieldProblem>;

// The document's fields, each optional: "withdrawn" (a list of code versions) and "reportUrl"
// (an http:// or https:// address, no spaces or control characters). Problems are appended.
struct HOTSHELL_API DocumentRelease {
    std::vector<std::string> withdrawn;
    std::optional<std::string> reportUrl;
};
HOTSHELL_API DocumentRelease DecodeDocumentRelease(const engine::json::Value& document, ReleaseFieldProblems& problems);

// An entry's fields, each optional: "channels" (a non-empty list of channel names; the entry
// serves only those) and "rollout" ({"version", "share", "salt", "from"?}, nothing else).
// `path` is the entry's key path.
struct HOTSHELL_API EntryRelease {
    std::optional<std::vector<std::string>> channels;
    std::optional<Rollout> rollout;
};
HOTSHELL_API EntryRelease DecodeEntryRelease(const engine::json::Value& entry, const std::string& path,
                                ReleaseFieldProblems& problems);
HOTSHELL_API bool EntryServes(const EntryRelease& entry, std::string_view channel);

// The share text of a rollout ("12.5"), as the packer takes and prints it: nullopt when it is
// not a number from 0 to 100 with at most two decimals.
HOTSHELL_API std::optional<std::uint32_t> ParseShare(std::string_view text);
HOTSHELL_API std::string ShareText(std::uint32_t hundredths);

// ---- the decision ----

struct HOTSHELL_API ReleaseInput {
    std::string dllVersion;            // the entry's
    std::optional<Rollout> rollout;
    std::vector<std::string> withdrawn;
};
// What the device holds without a download.
struct HOTSHELL_API Holdings {
    std::optional<std::string> kept;
    std::optional<std::string> lastGood;
    std::string packaged;  // the app version
};
struct HOTSHELL_API ReleaseChoice {
    std::string version;
    bool download = false;   // the device does not hold it
    bool inShare = false;    // the rollout's new version was chosen by the share
    bool avoided = false;    // a withdrawn version was passed over
};
// The version this device runs: the rollout's new version when its bucket is inside the share,
// else the other version; a withdrawn version is never chosen (the other version, then the
// packaged one, in its place). Pure: same input, same answer.
HOTSHELL_API ReleaseChoice ChooseRelease(const ReleaseInput& input, std::uint32_t bucket, const Holdings& held);

}  // namespace hotshell
