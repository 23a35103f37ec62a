// The configuration's signature file and the kept sequence record on arbitrary bytes.
//
// The input is split at its first byte: the rest before the split is taken as a .sig file, the
// rest after it as the document. The key pair comes from a fixed seed, so a signature that
// verifies must be exactly the one our key makes (Ed25519 is deterministic); anything else
// verifying would be a forgery. A sequence record read back must be the digits it was read from.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Fuzz/FixedKeys.h"
#include "MainScripts/Tools/ConfigSignature.h"

namespace {

const FixedKeys& TheKeys() {
    static const FixedKeys keys(5, 3);
    return keys;
}

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void CheckSignatureFile(const std::uint8_t* sigData, std::size_t sigSize, const std::uint8_t* doc, std::size_t docSize) {
    const auto& keys = TheKeys();
    const auto sig = hotshell::ParseConfigSignature(sigData, sigSize);
    if (!sig) {
        Check(sigSize != hotshell::kConfigSignatureFileBytes || sigData[8] != 1 ||
              std::memcmp(sigData, "HSCFGSIG", 8) != 0);
        return;
    }
    // Exactly its size, and it reads back as the very bytes it came from.
    Check(sigSize == hotshell::kConfigSignatureFileBytes);
    const auto encoded = hotshell::EncodeConfigSignature(*sig);
    Check(encoded.size() == sigSize && std::memcmp(encoded.data(), sigData, sigSize) == 0);

    const bool ok = hotshell::VerifyConfigSignature(doc, docSize, *sig, keys.pk);
    const auto ours = hotshell::SignConfig(doc, docSize, sig->sequence, keys.sk);
    Check(ok == (ours.signature == sig->signature));
    Check(hotshell::VerifyConfigSignature(doc, docSize, ours, keys.pk));
    // Bound to its sequence: the same signature never passes for another one.
    auto shifted = ours;
    shifted.sequence ^= 1;
    Check(!hotshell::VerifyConfigSignature(doc, docSize, shifted, keys.pk));
    // And never for a module signature of the same bytes.
    Check(!hotshell::VerifySignature(doc, docSize, "", ours.signature, keys.pk));

    // The next publication is always higher, unless there is nothing higher left.
    const std::uint64_t next = hotshell::NextConfigSequence(sig, sig->sequence ^ 0x5555);
    Check(next > sig->sequence || sig->sequence == UINT64_MAX);
}

void CheckSequenceRecord(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto seq = hotshell::ParseSequenceRecord(text);
    if (!seq) return;
    const std::string back = hotshell::EncodeSequenceRecord(*seq);
    // Leading zeros are the one thing that does not come back the same.
    std::string_view digits = text;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    Check(back == digits);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheKeys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckSequenceRecord(data, size);
    if (size == 0) return 0;
    const std::size_t split = std::min<std::size_t>(data[0], size - 1);
    CheckSignatureFile(data + 1, split, data + 1 + split, size - 1 - split);
    return 0;
}
