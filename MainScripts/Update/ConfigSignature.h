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
// the shell refuses a sequence below the last one it accepted, which it keeps in the data folder,
// and the same sequence for any other document than the one it took.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/Core/Api.h"
#include "MainScripts/Update/CodeSignature.h"

namespace hotshell {

inline constexpr std::size_t kConfigSignatureFileBytes = 8 + 1 + 8 + kSignatureBytes;

struct HOTSHELL_TOOLS_API ConfigSignature {
    std::uint64_t sequence = 0;
    Signature signature;
};

// The .sig file's bytes, and back; nullopt for anything but a well-formed file of format 1.
HOTSHELL_TOOLS_API std::vector<std::uint8_t> EncodeConfigSignature(const ConfigSignature& sig);
HOTSHELL_TOOLS_API std::optional<ConfigSignature> ParseConfigSignature(const std::uint8_t* data, std::size_t size);

// True when `sig` signs `document` (as served) under `key`.
HOTSHELL_TOOLS_API bool VerifyConfigSignature(const std::uint8_t* document, std::size_t size, const ConfigSignature& sig,
                           const PublicKey& key);
// Signs (the packer's side). `secretKey` is the 64-byte Ed25519 secret key.
HOTSHELL_TOOLS_API ConfigSignature SignConfig(const std::uint8_t* document, std::size_t size, std::uint64_t sequence,
                           const std::uint8_t* secretKey);

// The .sig file a publication replaces, as the packer finds it beside the document it signed.
// Its sequence counts only once it verifies: a planted file could otherwise lift the sequence to
// the top, where nothing can rise above it.
struct HOTSHELL_TOOLS_API PreviousConfigSignature {
    enum class State {
        None,          // no .sig file: a first publication
        Verified,      // signs the document beside it under the key
        Malformed,     // not a .sig file of format 1
        NoDocument,    // the document it would sign cannot be read
        DoesNotVerify  // another key, another document, or forged
    };
    State state = State::None;
    std::optional<ConfigSignature> signature;  // whenever it parses, verified or not
};
HOTSHELL_TOOLS_API PreviousConfigSignature CheckPreviousConfigSignature(const std::optional<std::vector<std::uint8_t>>& sigFile,
                                                     const std::optional<std::vector<std::uint8_t>>& document,
                                                     const PublicKey& key);

// The sequence of the next publication: above a verified one before it and not below the clock's
// seconds, so that a publication from a fresh folder or another machine still comes out higher.
// nullopt when nothing above the one before is left: a sequence is never given twice.
HOTSHELL_TOOLS_API std::optional<std::uint64_t> NextConfigSequence(std::optional<std::uint64_t> previous, std::uint64_t unixSeconds);

// The public half of a 64-byte Ed25519 secret key.
HOTSHELL_TOOLS_API PublicKey PublicKeyOfSecret(const std::uint8_t* secretKey);

// The record of the last accepted configuration, as kept in the data folder: the sequence's
// decimal digits, a space and the lowercase hex SHA-256 of that very document as served, so that
// the same sequence is taken again for that document only. A record of the digits alone (from an
// older shell) has no digest: the same sequence is then taken once more, and the record written
// with the digest of what was taken.
struct HOTSHELL_TOOLS_API SequenceRecord {
    std::uint64_t sequence = 0;
    std::optional<engine::Sha256Digest> document;
};
HOTSHELL_TOOLS_API std::string EncodeSequenceRecord(const SequenceRecord& record);
HOTSHELL_TOOLS_API std::optional<SequenceRecord> ParseSequenceRecord(std::string_view text);

// Whether a verified configuration at `sequence` with `document`'s digest may be taken after `accepted`.
enum class SequenceVerdict { Taken, Older, SameSequenceOtherDocument };
HOTSHELL_TOOLS_API SequenceVerdict CheckConfigSequence(const std::optional<SequenceRecord>& accepted, std::uint64_t sequence,
                                    const engine::Sha256Digest& document);

}  // namespace hotshell
