#pragma once
// The key list: which release keys sign code and which sign the configuration, signed by the
// root keys the app ships. It is served as "keys.json" beside the configuration and the newest
// one the device has taken is kept in its data folder.
//
//   {"roots": [ {"signed": <root version>, "signatures": [...]}, ... ],
//    "signed": {"type": "hotshell-keys", "version": N, "expires": T, "rootversion": R,
//               "code": <role>, "config": <role>},
//    "signatures": [ {"keyid": "<16 hex>", "sig": "<128 hex>"}, ... ]}
//   <root version> = {"type": "hotshell-root", "version": R, "keys": [...], "threshold": k}
//   <role>         = {"keys": [ {"id": "<16 hex>", "key": "<64 hex>"}, ... ], "threshold": k}
//
// A key's id is the first 8 bytes of the SHA-256 of its 32 bytes, so a signature names the key
// that made it. What is signed is not the served text but a canonical text rebuilt from the
// parsed values (compact JSON, members in byte order), behind a context of its own: the served
// form may be reindented, and nothing outside the known members is ever read, let alone signed.
// Each root version after the app's is signed by the threshold of the version before it and by
// its own, so a device several root versions behind walks the chain up.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/Core/Api.h"
#include "MainScripts/Update/CodeSignature.h"

namespace hotshell {

inline constexpr std::size_t kMaxKeyListBytes = 64 << 10;
inline constexpr std::size_t kMaxRootVersions = 32;

HOTSHELL_API std::string KeyIdText(const KeyId& id);
HOTSHELL_API std::optional<KeyId> ParseKeyId(std::string_view hex);

// Why `role` cannot stand (empty when it can): 1 to kMaxRoleKeys keys, each id the key's own and
// each key once, and a threshold from 1 to the number of keys.
HOTSHELL_API std::string RoleProblem(const RoleKeys& role);

struct HOTSHELL_API RootVersion {
    std::uint64_t version = 1;
    RoleKeys keys;
};

struct HOTSHELL_API KeyListBody {
    std::uint64_t version = 0;
    std::uint64_t expires = 0;  // Unix seconds
    std::uint64_t rootVersion = 1;
    RoleKeys code;
    RoleKeys config;
};

struct HOTSHELL_API SignedRoot {
    RootVersion root;
    std::vector<KeyedSignature> signatures;
};

struct HOTSHELL_API KeyListDocument {
    std::vector<SignedRoot> roots;
    KeyListBody body;
    std::vector<KeyedSignature> signatures;
};

// The bytes a signature covers: a context, a zero, the canonical text.
HOTSHELL_API std::string RootMessage(const RootVersion& root);
HOTSHELL_API std::string KeyListMessage(const KeyListBody& body);

// Strict: bounded in size and counts, known members only, every value of its type; nullopt with
// `why` for anything else. Signatures are not checked here.
HOTSHELL_API std::optional<KeyListDocument> ParseKeyList(const std::uint8_t* data, std::size_t size, std::string* why = nullptr);
// The served text (indented, one line end).
HOTSHELL_API std::string EncodeKeyList(const KeyListDocument& document);

// Signs `message` (the packer's side) with a 64-byte Ed25519 secret key, named by its key's id.
HOTSHELL_API KeyedSignature SignMessage(std::string_view message, const std::uint8_t* secretKey);

}  // namespace hotshell
