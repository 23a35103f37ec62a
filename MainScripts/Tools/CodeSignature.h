#pragma once
// Ed25519 signatures of code module files. The content server carries "<module>.sig" beside
// each module: the 64-byte detached signature of the file exactly as served. The app ships the
// public key (hex) under "codekey" in its packaged version files; the secret key never leaves
// the packer's machine.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotshell {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSecretKeyBytes = 64;
inline constexpr std::size_t kSignatureBytes = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

// Parses the hex text of a public key (64 hex digits, surrounding spaces and line ends allowed).
std::optional<PublicKey> ParsePublicKey(std::string_view hex);
std::string ToHex(const std::uint8_t* data, std::size_t size);

// True when `signature` is a valid detached signature of `data` under `key`.
bool VerifySignature(const std::uint8_t* data, std::size_t size, const std::vector<std::uint8_t>& signature,
                     const PublicKey& key);
// Verifies a file on disk without holding it whole in memory.
bool VerifyFileSignature(const std::string& path, const std::vector<std::uint8_t>& signature,
                         const PublicKey& key, std::string* error = nullptr);

}  // namespace hotshell
