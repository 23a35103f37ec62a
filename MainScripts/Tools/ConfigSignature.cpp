#include "MainScripts/Tools/ConfigSignature.h"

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

void PutU64(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t GetU64(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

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

std::uint64_t NextConfigSequence(const std::optional<ConfigSignature>& previous, std::uint64_t unixSeconds) {
    std::uint64_t next = unixSeconds;
    if (previous && previous->sequence < std::numeric_limits<std::uint64_t>::max())
        next = std::max(next, previous->sequence + 1);
    else if (previous)
        next = previous->sequence;  // the top: nothing above it is left
    return next;
}

std::vector<std::uint8_t> SignConfigPublication(std::string_view document, const std::vector<std::uint8_t>& previousFile,
                                                const std::uint8_t* secretKey, std::uint64_t unixSeconds,
                                                std::uint64_t* sequence) {
    const auto previous = ParseConfigSignature(previousFile.data(), previousFile.size());
    const std::uint64_t next = NextConfigSequence(previous, unixSeconds);
    if (sequence) *sequence = next;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(document.data());
    return EncodeConfigSignature(SignConfig(bytes, document.size(), next, secretKey));
}

std::string EncodeSequenceRecord(std::uint64_t sequence) { return std::to_string(sequence); }

std::optional<std::uint64_t> ParseSequenceRecord(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

}  // namespace hotshell
