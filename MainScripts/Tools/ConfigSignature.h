#pragma once
// Signatures of the server configuration document, with a sequence number against rollback.
//
// The configuration server carries "<document>.sig" beside the document: exactly
// kConfigSignatureFileBytes bytes,
//     "HSCFGSIG" | format 1 (one byte) | sequence (u64, little endian) | Ed25519 signature (64)
// where the signature covers "hotshell-config-v1\0" + sequence (u64, little endian) + the SHA-256
// of the document exactly as served. The context keeps a configuration signature from ever
// passing for a module signature (and back); the sequence is inside the signed bytes, so nobody
// without the secret key can raise or lower it. The packer raises it with every publication;
// the shell refuses a sequence below the last one it accepted, which it keeps in the data folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MainScripts/Tools/CodeSignature.h"

namespace hotshell {

inline constexpr std::size_t kConfigSignatureFileBytes = 8 + 1 + 8 + kSignatureBytes;

struct ConfigSignature {
    std::uint64_t sequence = 0;
    Signature signature;
};

// The .sig file's bytes, and back; nullopt for anything but a well-formed file of format 1.
std::vector<std::uint8_t> EncodeConfigSignature(const ConfigSignature& sig);
std::optional<ConfigSignature> ParseConfigSignature(const std::uint8_t* data, std::size_t size);

// True when `sig` signs `document` (as served) under `key`.
bool VerifyConfigSignature(const std::uint8_t* document, std::size_t size, const ConfigSignature& sig,
                           const PublicKey& key);
// Signs (the packer's side). `secretKey` is the 64-byte Ed25519 secret key.
ConfigSignature SignConfig(const std::uint8_t* document, std::size_t size, std::uint64_t sequence,
                           const std::uint8_t* secretKey);

// The sequence of the next publication: above the one before (the .sig file it replaces, when
// there is one that parses) and not below the clock's seconds, so that a publication from a
// fresh folder or another machine still comes out higher.
std::uint64_t NextConfigSequence(const std::optional<ConfigSignature>& previous, std::uint64_t unixSeconds);

// The packer's side in one step: the .sig file for `document` (as it will be served), with the
// next sequence after the .sig file it replaces (`previousFile`, empty when there is none).
std::vector<std::uint8_t> SignConfigPublication(std::string_view document, const std::vector<std::uint8_t>& previousFile,
                                                const std::uint8_t* secretKey, std::uint64_t unixSeconds,
                                                std::uint64_t* sequence = nullptr);

// The record of the last accepted sequence, as kept in the data folder: its decimal digits.
std::string EncodeSequenceRecord(std::uint64_t sequence);
std::optional<std::uint64_t> ParseSequenceRecord(std::string_view text);

}  // namespace hotshell
