// Signature checks on arbitrary bytes: the trailer of a kept module, the verification of its
// signature (in memory and streamed from a file) and the public key text of the packaged files.
//
// The key pair comes from a fixed seed, so the target can sign what it reads: a signature that
// verifies must be exactly the one our secret key makes (Ed25519 signing is deterministic), and
// anything else verifying would be a forgery the checks let through.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Fuzz/FixedKeys.h"
#include "MainScripts/Update/CodeSignature.h"

namespace {

// A folder of our own for the streamed check; removed again when the run ends.
struct Scratch {
    std::string dir;
    std::string file;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hotshell-fuzz.XXXXXX";
        if (!::mkdtemp(pattern.data())) __builtin_trap();
        dir = pattern;
        file = dir + "/module.bytes";
    }
    ~Scratch() {
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
    }
};

const FixedKeys& TheKeys() {
    static const FixedKeys keys(7, 1);
    return keys;
}

const Scratch& TheScratch() {
    static const Scratch scratch;
    return scratch;
}

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

bool VerifyOnDisk(const std::uint8_t* data, std::size_t size, std::string_view version,
                  const hotshell::Signature& sig, const hotshell::PublicKey& key) {
    const auto& s = TheScratch();
    FILE* f = std::fopen(s.file.c_str(), "wb");
    Check(f != nullptr);
    Check(size == 0 || std::fwrite(data, 1, size, f) == size);
    Check(std::fclose(f) == 0);
    std::string error;
    bool ok = hotshell::VerifyFileSignature(s.file, version, sig, key, &error);
    Check(ok || !error.empty());
    return ok;
}

void CheckTrailer(const std::uint8_t* data, std::size_t size) {
    const auto& keys = TheKeys();
    auto trailer = hotshell::ReadTrailer(data, size);
    hotshell::Signature sig;
    std::string version;
    std::size_t moduleSize = size;
    if (trailer) {
        // The trailer read back must be the very bytes it was read from.
        Check(trailer->moduleSize <= size);
        auto encoded = hotshell::EncodeTrailer(trailer->signature, trailer->version);
        Check(trailer->moduleSize + encoded.size() == size);
        Check(std::memcmp(encoded.data(), data + trailer->moduleSize, encoded.size()) == 0);
        sig = trailer->signature;
        version = trailer->version;
        moduleSize = trailer->moduleSize;
    } else if (size >= hotshell::kSignatureBytes) {
        // No trailer: take the first 64 bytes as a detached signature of the rest.
        sig.assign(data, data + hotshell::kSignatureBytes);
        data += hotshell::kSignatureBytes;
        moduleSize = size - hotshell::kSignatureBytes;
        version = "1.0.1";
    }

    bool ok = hotshell::VerifySignature(data, moduleSize, version, sig, keys.pk);
    if (ok) Check(sig == hotshell::SignModule(data, moduleSize, version, keys.sk));
    Check(VerifyOnDisk(data, moduleSize, version, sig, keys.pk) == ok);
    if (ok) {
        // Bound to its version: the same bytes never pass as another one.
        Check(!hotshell::VerifySignature(data, moduleSize, version + "0", sig, keys.pk));
    }
}

void CheckKeyText(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto key = hotshell::ParsePublicKey(text);
    if (!key) return;
    // Accepted text is 64 hex digits between spaces; they name exactly the key's bytes.
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    Check(hotshell::ToHex(key->data(), key->size()) == lower);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheKeys();
    TheScratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckTrailer(data, size);
    CheckKeyText(data, size);
    return 0;
}
