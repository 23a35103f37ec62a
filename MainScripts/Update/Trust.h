#pragma once
// Which keys the device trusts, as pure functions of what it holds and what it fetched.
//
// The app ships its root keys and threshold (the packaged root). A key list (KeyList.h) is
// trusted when its chain of root versions walks up from the packaged root, every step signed by
// the threshold of the version before it and by its own, and its body is signed by the
// threshold of the last root version. Of the key list the device keeps and the one the server
// hands out, the newer is used: a lower version than the one kept, an equal version with other
// contents or a lower root version is refused (a replay), and the kept one stays in force.
//
// The configuration is then checked against the configuration keys of that list, through its
// ".sigs" file: "HSCFGSG2" | sequence (u64 LE) | expires (u64 LE, Unix seconds) | signature list
// (CodeSignature.h), each signature over "hotshell-config-v2\0" | sequence | expires | SHA-256
// of the document as served. Code is checked against the list's code keys (CodeKeys).
//
// Expiry: a key list or configuration past its expiry is not taken for an update (a server that
// keeps handing out an old one freezes no device on old code for ever without it being seen);
// the device enters the code it holds. A clock earlier than the app's build time is plainly
// wrong, and expiry is then not used to refuse anything.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/KeyList.h"

namespace hotshell {

struct HOTSHELL_API TrustClock {
    std::uint64_t now = 0;        // Unix seconds
    std::uint64_t buildTime = 0;  // the app's, Unix seconds (0: unknown)
    // Whether expiry may refuse: only with a clock not before the app was built.
    bool Plausible() const noexcept { return now >= buildTime; }
};

// A key list whose signatures hold from the packaged root.
struct HOTSHELL_API TrustedKeyList {
    KeyListBody body;
    std::uint64_t rootVersion = 1;  // the last root version its chain reached
    std::string canonical;          // KeyListMessage(body): what "the same list" means
};
// Walks the chain of `document` up from `packaged` and checks the body; nullopt with `why`.
HOTSHELL_API std::optional<TrustedKeyList> CheckKeyList(const RootVersion& packaged, const KeyListDocument& document,
                                           std::string* why);

struct HOTSHELL_API TrustInputs {
    RootVersion packaged;
    std::optional<std::vector<std::uint8_t>> held;     // the key list kept in the data folder
    std::optional<std::vector<std::uint8_t>> fetched;  // the one the server handed out
    TrustClock clock;
};

struct HOTSHELL_API Trust {
    std::optional<TrustedKeyList> keys;  // the list in force; none: nothing can be verified
    bool keepFetched = false;            // the fetched list is newer than the kept one: keep it
    std::string heldProblem;             // why the kept list was not used (empty: it was, or none)
    std::string fetchedProblem;          // why the fetched list was not used (empty: it was, or none)
    std::string expired;                 // the list in force is past its expiry (empty: it is not)
    std::string NoKeysReason() const;
};
HOTSHELL_API Trust LoadTrust(const TrustInputs& inputs);

struct HOTSHELL_API ConfigSignatures {
    std::uint64_t sequence = 0;
    std::uint64_t expires = 0;
    std::vector<KeyedSignature> signatures;
};
inline constexpr std::size_t kMaxConfigSignaturesFileBytes = 8 + 8 + 8 + 1 + kMaxSignaturesPerDocument * kKeyedSignatureBytes;
HOTSHELL_API std::string ConfigMessage(const std::uint8_t* document, std::size_t size, std::uint64_t sequence, std::uint64_t expires);
HOTSHELL_API std::vector<std::uint8_t> EncodeConfigSignatures(const ConfigSignatures& sigs);
HOTSHELL_API std::optional<ConfigSignatures> ParseConfigSignatures(const std::uint8_t* data, std::size_t size);

struct HOTSHELL_API ConfigVerdict {
    bool verified = false;
    std::string why;      // not verified: why
    std::uint64_t sequence = 0;
    std::string expired;  // verified but past its expiry, or the key list is: not taken for an update
};
HOTSHELL_API ConfigVerdict VerifyConfig(const Trust& trust, const std::vector<std::uint8_t>& document,
                           const std::optional<std::vector<std::uint8_t>>& sigsFile, const TrustClock& clock);

// The code keys of the list in force; none without a list.
HOTSHELL_API std::optional<CodeKeys> CodeKeysOf(const Trust& trust);

// Why a moment has passed an expiry, in words ("expired at 2026-01-01 00:00:00 UTC").
HOTSHELL_API std::string ExpiryText(std::uint64_t expires);

}  // namespace hotshell
