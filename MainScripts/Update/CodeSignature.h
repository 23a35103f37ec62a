#pragma once
// Signatures of code module files (Ed25519 with libsodium, over a SHA-256 digest), bound to the
// code version.
//
// The content server carries "<module file>.sig" beside each main module: the 64-byte detached
// Ed25519 signature of the message "hotshell-module-sha256\0" + version + "\0" + the 32-byte
// SHA-256 of the file exactly as served. The version inside the message means a signed module
// cannot be passed off as another version; signing the digest lets a download be checked from the
// digest taken while it arrived, without reading the file again.
// The app ships the public key (hex) under "codekey" in its packaged version files; the secret
// key never leaves the packer's machine.
//
// A verified download is kept with a trailer that carries its signature and version, so module,
// signature and version are replaced together by one rename and can be checked again at every
// load:  module bytes | signature (64) | version | version length (u32, little endian) | "HSMODSIG".
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/IO/Digest.h"

namespace hotshell {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSecretKeyBytes = 64;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kKeyedSignatureBytes = kKeyIdBytes + kSignatureBytes;
inline constexpr std::size_t kMaxRoleKeys = 16;
inline constexpr std::size_t kMaxSignaturesPerDocument = 16;
// The longest version text a trailer carries, and the longest trailer (of either form).
inline constexpr std::size_t kMaxTrailerVersion = 256;
inline constexpr std::size_t kMaxTrailerBytes =
    kMaxSignaturesPerDocument * kKeyedSignatureBytes + 1 + kMaxTrailerVersion + 4 + 8;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Signature = std::vector<std::uint8_t>;

// A key's id: the first 8 bytes of the SHA-256 of its 32 bytes. A signature that names its key
// is checked against that key only.
using KeyId = std::array<std::uint8_t, kKeyIdBytes>;
HOTSHELL_API KeyId KeyIdOf(const PublicKey& key);

struct HOTSHELL_API KeyedSignature {
    KeyId id{};
    Signature signature;  // kSignatureBytes
};

struct HOTSHELL_API ListedKey {
    KeyId id{};
    PublicKey key{};
};

// The keys of one role and how many of them must sign.
struct HOTSHELL_API RoleKeys {
    std::vector<ListedKey> keys;
    std::size_t threshold = 1;
    const ListedKey* Find(const KeyId& id) const;
};

// How many distinct keys of `role` sign `message` among `signatures`: a key counts once, a
// signature by a key outside the role not at all.
HOTSHELL_API std::size_t CountValidSignatures(const RoleKeys& role, std::string_view message,
                                 const std::vector<KeyedSignature>& signatures);

// The keys code must be signed with. An app packed with one code key and no root keys takes
// that key's bare signature (".sig"); an app with root keys takes the release code keys of its
// key list, by signatures that name their keys (".sigs"), as many as the threshold.
struct HOTSHELL_API CodeKeys {
    RoleKeys role;
    bool bare = false;  // the app's one code key: bare signatures
    CodeKeys() = default;
    CodeKeys(const PublicKey& appKey);  // NOLINT: the app's one key converts as it always did
    explicit CodeKeys(RoleKeys release) : role(std::move(release)) {}
};

// Parses the hex text of a public key (64 hex digits, surrounding spaces and line ends allowed).
HOTSHELL_API std::optional<PublicKey> ParsePublicKey(std::string_view hex);
// Lower-case hex of the bytes, and back: exactly `size` bytes from 2 * `size` hex digits (either
// case), false for anything else.
HOTSHELL_API std::string ToHex(const std::uint8_t* data, std::size_t size);
HOTSHELL_API bool FromHex(std::string_view hex, std::uint8_t* out, std::size_t size);

// True when `signature` signs `data` as code version `version` under `key`.
HOTSHELL_API bool VerifySignature(const std::uint8_t* data, std::size_t size, std::string_view version,
                     const Signature& signature, const PublicKey& key);
// The same for the SHA-256 digest of the data.
HOTSHELL_API bool VerifyDigestSignature(const engine::Sha256Digest& digest, std::string_view version, const Signature& signature,
                           const PublicKey& key);
// The same for a file on disk, read in pieces.
HOTSHELL_API bool VerifyFileSignature(const std::string& path, std::string_view version, const Signature& signature,
                         const PublicKey& key, std::string* error = nullptr);
// Signs (the packer's side). `secretKey` is the 64-byte Ed25519 secret key.
HOTSHELL_API Signature SignModule(const std::uint8_t* data, std::size_t size, std::string_view version,
                     const std::uint8_t* secretKey);

// Why `version` cannot be a code version (empty when it can): it must fit a trailer and name a
// file, so no control characters, no separators, no more than kMaxTrailerVersion bytes.
HOTSHELL_API std::string CodeVersionProblem(std::string_view version);

// The signed message of a module: its digest bound to its version.
HOTSHELL_API std::string ModuleMessage(const engine::Sha256Digest& digest, std::string_view version);

// The trailer of a kept module. A bare signature is kept in the form above; signatures that name
// their keys in a second form an older shell does not take for its own (it fetches the module
// again):  module bytes | n x (key id (8) | signature (64)) | version | version length (u32) |
// n (u8) | "HSMODSG2".
struct HOTSHELL_API ModuleTrailer {
    Signature signature;                // the bare form's
    std::vector<KeyedSignature> keyed;  // the second form's
    std::string version;
    std::size_t moduleSize = 0;  // bytes before the trailer
};
HOTSHELL_API std::vector<std::uint8_t> EncodeTrailer(const Signature& signature, std::string_view version);
HOTSHELL_API std::vector<std::uint8_t> EncodeKeyedTrailer(const std::vector<KeyedSignature>& signatures, std::string_view version);
// True when the signatures sign `digest` as `version` under `keys`: the threshold of keyed
// signatures; a bare one, when any key of a threshold of one verifies it.
HOTSHELL_API bool VerifyCodeDigest(const CodeKeys& keys, const engine::Sha256Digest& digest, std::string_view version,
                      const Signature& bare, const std::vector<KeyedSignature>& keyed);
HOTSHELL_API bool VerifyTrailer(const CodeKeys& keys, const engine::Sha256Digest& digest, const ModuleTrailer& trailer);
// The trailer the signatures make: the keyed form when there are keyed ones.
HOTSHELL_API std::vector<std::uint8_t> TrailerFor(const Signature& bare, const std::vector<KeyedSignature>& keyed,
                                     std::string_view version);

// The detached signatures of a module that name their keys ("<module file>.sigs"):
// "HSCODSG2" | n (u8, 1 to kMaxSignaturesPerDocument) | n x (key id | signature).
inline constexpr std::size_t kMaxCodeSignaturesFileBytes = 8 + 1 + kMaxSignaturesPerDocument * kKeyedSignatureBytes;
HOTSHELL_API std::vector<std::uint8_t> EncodeCodeSignatures(const std::vector<KeyedSignature>& signatures);
HOTSHELL_API std::optional<std::vector<KeyedSignature>> ParseCodeSignatures(const std::uint8_t* data, std::size_t size);
// A list of keyed signatures as bytes: n (one byte, 1 to kMaxSignaturesPerDocument), then each
// key id and signature. Reading takes exactly that many bytes (`used`); nullopt when malformed.
HOTSHELL_API void AppendSignatureList(std::vector<std::uint8_t>& out, const std::vector<KeyedSignature>& signatures);
HOTSHELL_API std::optional<std::vector<KeyedSignature>> ReadSignatureList(const std::uint8_t* data, std::size_t size,
                                                             std::size_t* used);
// Finds the trailer at the end of `bytes`; nullopt when there is none or it is malformed.
HOTSHELL_API std::optional<ModuleTrailer> ReadTrailer(const std::uint8_t* data, std::size_t size);
// The trailer of a module file, read from its last bytes only (never through a link); nullopt
// when there is no such file or no well-formed trailer. moduleSize counts from the file's start.
HOTSHELL_API std::optional<ModuleTrailer> ReadFileTrailer(const std::string& path);
// The version a module file is signed for, when its whole contents verify under `key`.
HOTSHELL_API std::optional<std::string> VerifiedFileVersion(const std::string& path, const CodeKeys& keys);

}  // namespace hotshell
