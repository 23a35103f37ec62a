#include "MainScripts/Tools/CodeSignature.h"

#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace hotshell {

namespace {
// The function-local static runs sodium_init once, even with several threads calling, and
// remembers a failure as well. sodium_init gives 1 when the library was already initialised, so
// only negative results count as failure.
bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view hex) {
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front()))) hex.remove_prefix(1);
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
    // Checked before the loop so that indexing two digits per byte stays inside the text.
    // Whitespace between digits is not skipped and fails in HexDigit.
    if (hex.size() != kPublicKeyBytes * 2) return std::nullopt;
    PublicKey key{};
    for (std::size_t i = 0; i < kPublicKeyBytes; ++i) {
        const int hi = HexDigit(hex[2 * i]);
        const int lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high digit comes first: "a7" gives 10 * 16 + 7 = 167.
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

std::string ToHex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

bool VerifySignature(const std::uint8_t* data, std::size_t size, const std::vector<std::uint8_t>& signature,
                     const PublicKey& key) {
    if (!SodiumReady() || signature.size() != kSignatureBytes) return false;
    return crypto_sign_verify_detached(signature.data(), data, size, key.data()) == 0;
}

bool VerifyFileSignature(const std::string& path, const std::vector<std::uint8_t>& signature,
                         const PublicKey& key, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (!SodiumReady()) return fail("signature library unavailable");
    if (signature.size() != kSignatureBytes) return fail("signature has the wrong size");
    // Ed25519ph would allow streaming, but the signature scheme is plain Ed25519 over the whole
    // file, which needs the message at once; module files are a few MiB, read them whole.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return fail("cannot open the file");
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) bytes.insert(bytes.end(), buf, buf + n);
    if (std::ferror(f.get())) return fail("cannot read the file");
    if (!VerifySignature(bytes.data(), bytes.size(), signature, key)) return fail("signature does not match");
    return true;
}

}  // namespace hotshell
