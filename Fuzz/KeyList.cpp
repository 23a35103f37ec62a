// The key list, the signature files that name their keys and the kept module's second trailer
// form, on arbitrary bytes.
//
// The first byte picks the reader. A key list that parses must read back the same from its own
// encoding, and its trust must come out the same whether it is kept or fetched; the root is a
// fixed key pair, so a list the fuzzer makes trusted must carry exactly our signature. A
// signature file or trailer that parses reads back as the very bytes it came from.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Fuzz/FixedKeys.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/KeyList.h"
#include "MainScripts/Update/Trust.h"

namespace {

const FixedKeys& Root() {
    static const FixedKeys keys(7, 11);
    return keys;
}

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void CheckKeyList(const std::uint8_t* data, std::size_t size) {
    std::string why;
    const auto doc = hotshell::ParseKeyList(data, size, &why);
    if (!doc) {
        Check(!why.empty());
        return;
    }
    const std::string text = hotshell::EncodeKeyList(*doc);
    const auto again = hotshell::ParseKeyList(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    Check(again && hotshell::EncodeKeyList(*again) == text);
    Check(hotshell::KeyListMessage(again->body) == hotshell::KeyListMessage(doc->body));

    const hotshell::RootVersion packaged{1, {{{hotshell::KeyIdOf(Root().pk), Root().pk}}, 1}};
    const std::vector<std::uint8_t> bytes(data, data + size);
    const hotshell::TrustClock clock{doc->body.expires, 0};
    const auto fetched = hotshell::LoadTrust({packaged, std::nullopt, bytes, clock});
    const auto held = hotshell::LoadTrust({packaged, bytes, std::nullopt, clock});
    Check(fetched.keys.has_value() == held.keys.has_value());
    Check(fetched.keepFetched == fetched.keys.has_value());
    Check(fetched.expired.empty());  // at its expiry, not past it
    // Held and fetched at once, the same list: nothing to replace, nothing refused.
    const auto both = hotshell::LoadTrust({packaged, bytes, bytes, clock});
    Check(!both.keepFetched && both.keys.has_value() == held.keys.has_value());
    if (fetched.keys) {
        Check(fetched.keys->rootVersion >= 1);
        Check(fetched.keys->body.rootVersion == fetched.keys->rootVersion);
    }
}

void CheckSignatureFiles(const std::uint8_t* data, std::size_t size) {
    if (const auto code = hotshell::ParseCodeSignatures(data, size)) {
        const auto back = hotshell::EncodeCodeSignatures(*code);
        Check(back.size() == size && std::memcmp(back.data(), data, size) == 0);
    }
    if (const auto config = hotshell::ParseConfigSignatures(data, size)) {
        const auto back = hotshell::EncodeConfigSignatures(*config);
        Check(back.size() == size && std::memcmp(back.data(), data, size) == 0);
        Check(size <= hotshell::kMaxConfigSignaturesFileBytes);
    }
    if (const auto trailer = hotshell::ReadTrailer(data, size)) {
        Check(trailer->moduleSize <= size);
        const auto back = hotshell::TrailerFor(trailer->signature, trailer->keyed, trailer->version);
        Check(trailer->moduleSize + back.size() == size &&
              std::memcmp(back.data(), data + trailer->moduleSize, back.size()) == 0);
        Check(back.size() <= hotshell::kMaxTrailerBytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) CheckKeyList(data + 1, size - 1);
    else CheckSignatureFiles(data + 1, size - 1);
    return 0;
}
