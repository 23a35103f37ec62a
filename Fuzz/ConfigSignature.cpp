// The configuration's signature file and the kept sequence record on arbitrary bytes.
//
// The input is split at its first byte: the rest before the split is taken as a .sig file, the
// rest after it as the document. The key pair comes from a fixed seed, so a signature that
// verifies must be exactly the one our key makes (Ed25519 is deterministic); anything else
// verifying would be a forgery. A sequence record read back must be the text it was read from,
// and the device's rule for it must hold around its sequence.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Fuzz/FixedKeys.h"
#include "MainScripts/Update/ConfigSignature.h"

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

    // The packer trusts the sequence of a .sig file it replaces only when it verifies here.
    const std::vector<std::uint8_t> sigFile(sigData, sigData + sigSize), document(doc, doc + docSize);
    const auto previous = hotshell::CheckPreviousConfigSignature(sigFile, document, keys.pk);
    Check((previous.state == hotshell::PreviousConfigSignature::State::Verified) == ok);
    Check(hotshell::CheckPreviousConfigSignature(sigFile, std::nullopt, keys.pk).state ==
          hotshell::PreviousConfigSignature::State::NoDocument);

    // The next publication is always higher, or there is none: never the same sequence again.
    const auto next = hotshell::NextConfigSequence(sig->sequence, sig->sequence ^ 0x5555);
    Check(next ? *next > sig->sequence : sig->sequence == UINT64_MAX);
}

void CheckSequenceRecord(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = hotshell::ParseSequenceRecord(text);
    if (!record) return;
    // The digits, then a space and 64 lowercase hex digits or nothing; it reads back the same,
    // leading zeros aside.
    const std::string back = hotshell::EncodeSequenceRecord(*record);
    std::string_view digits = text.substr(0, text.find(' '));
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    const std::string_view rest = text.substr(text.find(' ') == std::string_view::npos ? size : text.find(' '));
    Check(back == std::string(digits) + std::string(rest));
    Check(rest.empty() == !record->document);

    // The device's rule: below the record never, above it always, at it only for its document
    // (or once, for a record without one).
    const std::uint64_t at = record->sequence;
    engine::Sha256Digest other = record->document.value_or(engine::Sha256Digest{});
    other[0] ^= 1;
    using V = hotshell::SequenceVerdict;
    if (at > 0) Check(hotshell::CheckConfigSequence(record, at - 1, other) == V::Older);
    if (at < UINT64_MAX) Check(hotshell::CheckConfigSequence(record, at + 1, other) == V::Taken);
    if (record->document) Check(hotshell::CheckConfigSequence(record, at, *record->document) == V::Taken);
    Check(hotshell::CheckConfigSequence(record, at, other) ==
          (record->document ? V::SameSequenceOtherDocument : V::Taken));
    Check(hotshell::CheckConfigSequence(std::nullopt, at, other) == V::Taken);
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
