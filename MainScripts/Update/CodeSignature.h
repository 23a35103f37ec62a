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
// The longest version text a trailer carries, and the longest trailer.
inline constexpr std::size_t kMaxTrailerVersion = 256;
inline constexpr std::size_t kMaxTrailerBytes = kSignatureBytes + kMaxTrailerVersion + 4 + 8;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Signature = std::vector<std::uint8_t>;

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

// The trailer of a kept module.
struct HOTSHELL_API ModuleTrailer {
    Signature signature;
    std::string version;
    std::size_t moduleSize = 0;  // bytes before the trailer
};
HOTSHELL_API std::vector<std::uint8_t> EncodeTrailer(const Signature& signature, std::string_view version);
// Finds the trailer at the end of `bytes`; nullopt when there is none or it is malformed.
HOTSHELL_API std::optional<ModuleTrailer> ReadTrailer(const std::uint8_t* data, std::size_t size);
// The trailer of a module file, read from its last bytes only (never through a link); nullopt
// when there is no such file or no well-formed trailer. moduleSize counts from the file's start.
HOTSHELL_API std::optional<ModuleTrailer> ReadFileTrailer(const std::string& path);
// The version a module file is signed for, when its whole contents verify under `key`.
HOTSHELL_API std::optional<std::string> VerifiedFileVersion(const std::string& path, const PublicKey& key);

}  // namespace hotshell
