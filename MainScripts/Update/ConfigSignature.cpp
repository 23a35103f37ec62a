#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Update/LittleEndianInternal.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Engine/IO/Digest.h"

namespace hotshell {

namespace {
constexpr char kMagic[8] = {'H', 'S', 'C', 'F', 'G', 'S', 'I', 'G'};
constexpr std::uint8_t kFormat = 1;
constexpr char kContext[] = "hotshell-config-v1";  // the terminating zero is part of the message


std::vector<unsigned char> Message(const std::uint8_t* document, std::size_t size, std::uint64_t sequence) {
    const engine::Sha256Digest digest = engine::Sha256::Of(document, size);
    std::vector<unsigned char> m(sizeof kContext + 8 + digest.size());
    std::memcpy(m.data(), kContext, sizeof kContext);
    PutU64(m.data() + sizeof kContext, sequence);
    std::memcpy(m.data() + sizeof kContext + 8, digest.data(), digest.size());
    return m;
}

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}
}  // namespace

std::vector<std::uint8_t> EncodeConfigSignature(const ConfigSignature& sig) {
    std::vector<std::uint8_t> out(kConfigSignatureFileBytes);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    out[8] = kFormat;
    PutU64(out.data() + 9, sig.sequence);
    std::copy_n(sig.signature.begin(), std::min(sig.signature.size(), kSignatureBytes), out.begin() + 17);
    return out;
}

std::optional<ConfigSignature> ParseConfigSignature(const std::uint8_t* data, std::size_t size) {
    if (size != kConfigSignatureFileBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0 || data[8] != kFormat)
        return std::nullopt;
    ConfigSignature sig;
    sig.sequence = GetU64(data + 9);
    sig.signature.assign(data + 17, data + 17 + kSignatureBytes);
    return sig;
}

bool VerifyConfigSignature(const std::uint8_t* document, std::size_t size, const ConfigSignature& sig,
                           const PublicKey& key) {
    if (!SodiumReady() || sig.signature.size() != kSignatureBytes) return false;
    const auto m = Message(document, size, sig.sequence);
    return crypto_sign_verify_detached(sig.signature.data(), m.data(), m.size(), key.data()) == 0;
}

ConfigSignature SignConfig(const std::uint8_t* document, std::size_t size, std::uint64_t sequence,
                           const std::uint8_t* secretKey) {
    ConfigSignature sig;
    sig.sequence = sequence;
    if (!SodiumReady()) return sig;
    sig.signature.resize(kSignatureBytes);
    const auto m = Message(document, size, sequence);
    crypto_sign_detached(sig.signature.data(), nullptr, m.data(), m.size(), secretKey);
    return sig;
}

PreviousConfigSignature CheckPreviousConfigSignature(const std::optional<std::vector<std::uint8_t>>& sigFile,
                                                     const std::optional<std::vector<std::uint8_t>>& document,
                                                     const PublicKey& key) {
    using State = PreviousConfigSignature::State;
    PreviousConfigSignature previous;
    if (!sigFile) return previous;
    previous.signature = ParseConfigSignature(sigFile->data(), sigFile->size());
    if (!previous.signature)
        previous.state = State::Malformed;
    else if (!document)
        previous.state = State::NoDocument;
    else if (!VerifyConfigSignature(document->data(), document->size(), *previous.signature, key))
        previous.state = State::DoesNotVerify;
    else
        previous.state = State::Verified;
    return previous;
}

std::optional<std::uint64_t> NextConfigSequence(std::optional<std::uint64_t> previous, std::uint64_t unixSeconds) {
    if (!previous) return unixSeconds;
    if (*previous == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return std::max(unixSeconds, *previous + 1);
}

PublicKey PublicKeyOfSecret(const std::uint8_t* secretKey) {
    PublicKey key{};
    if (SodiumReady()) crypto_sign_ed25519_sk_to_pk(key.data(), secretKey);
    return key;
}

std::string EncodeSequenceRecord(const SequenceRecord& record) {
    std::string text = std::to_string(record.sequence);
    if (record.document) text += " " + ToHex(record.document->data(), record.document->size());
    return text;
}

std::optional<SequenceRecord> ParseSequenceRecord(std::string_view text) {
    const std::size_t space = text.find(' ');
    const std::string_view digits = text.substr(0, space);
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    SequenceRecord record;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (record.sequence > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        record.sequence = record.sequence * 10 + digit;
    }
    if (space == std::string_view::npos) return record;  // written by an older shell: no digest
    const std::string_view hex = text.substr(space + 1);
    engine::Sha256Digest digest{};
    // Lower case only: the record is only ever written so, and anything else is not one of ours.
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
        !FromHex(hex, digest.data(), digest.size()))
        return std::nullopt;
    record.document = digest;
    return record;
}

SequenceVerdict CheckConfigSequence(const std::optional<SequenceRecord>& accepted, std::uint64_t sequence,
                                    const engine::Sha256Digest& document) {
    if (!accepted || sequence > accepted->sequence) return SequenceVerdict::Taken;
    if (sequence < accepted->sequence) return SequenceVerdict::Older;
    // The same sequence: the very document taken before (fetched anew at every start), or, from
    // a record without a digest, the one it is about to be written with.
    if (!accepted->document || *accepted->document == document) return SequenceVerdict::Taken;
    return SequenceVerdict::SameSequenceOtherDocument;
}

}  // namespace hotshell
