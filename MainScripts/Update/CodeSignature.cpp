#include "MainScripts/Update/CodeSignature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Engine/IO/Files.h"

namespace hotshell {

namespace {
constexpr char kContext[] = "hotshell-module-sha256";  // the terminating zero is part of the message
constexpr char kTrailerMagic[8] = {'H', 'S', 'M', 'O', 'D', 'S', 'I', 'G'};
constexpr char kKeyedTrailerMagic[8] = {'H', 'S', 'M', 'O', 'D', 'S', 'G', '2'};
constexpr char kCodeSignaturesMagic[8] = {'H', 'S', 'C', 'O', 'D', 'S', 'G', '2'};

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The signed message: context, version and digest, each part's end unambiguous (the context is
// fixed, the version ends at its zero, the digest has a fixed size).
std::vector<unsigned char> Message(const engine::Sha256Digest& digest, std::string_view version) {
    std::vector<unsigned char> m(sizeof kContext + version.size() + 1 + digest.size());
    unsigned char* at = m.data();
    std::memcpy(at, kContext, sizeof kContext);
    at += sizeof kContext;
    std::memcpy(at, version.data(), version.size());
    at += version.size();
    *at++ = 0;
    std::memcpy(at, digest.data(), digest.size());
    return m;
}
}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view hex) {
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front()))) hex.remove_prefix(1);
    while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
    PublicKey key{};
    if (!FromHex(hex, key.data(), key.size())) return std::nullopt;
    return key;
}

std::string ToHex(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};  // the codec takes no null pointer, which an empty buffer may give
    std::string out(size * 2 + 1, '\0');  // the codec ends its text with a zero
    sodium_bin2hex(out.data(), out.size(), data, size);
    out.pop_back();
    return out;
}

bool FromHex(std::string_view hex, std::uint8_t* out, std::size_t size) {
    if (size == 0) return hex.empty();
    std::size_t length = 0;
    // Without an end pointer the codec refuses a text it cannot read to its end.
    return hex.size() == size * 2 &&
           sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &length, nullptr) == 0 && length == size;
}

bool VerifyDigestSignature(const engine::Sha256Digest& digest, std::string_view version, const Signature& signature,
                           const PublicKey& key) {
    if (!SodiumReady() || signature.size() != kSignatureBytes) return false;
    const auto m = Message(digest, version);
    return crypto_sign_verify_detached(signature.data(), m.data(), m.size(), key.data()) == 0;
}

bool VerifySignature(const std::uint8_t* data, std::size_t size, std::string_view version,
                     const Signature& signature, const PublicKey& key) {
    return VerifyDigestSignature(engine::Sha256::Of(data, size), version, signature, key);
}

bool VerifyFileSignature(const std::string& path, std::string_view version, const Signature& signature,
                         const PublicKey& key, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (!SodiumReady()) return fail("signature library unavailable");
    if (signature.size() != kSignatureBytes) return fail("signature has the wrong size");
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return fail("cannot open the file");
    engine::Sha256 sha;
    std::vector<unsigned char> buf(1 << 16);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) sha.Update(buf.data(), n);
    if (std::ferror(f.get())) return fail("cannot read the file");
    if (!VerifyDigestSignature(sha.Final(), version, signature, key)) return fail("signature does not match");
    return true;
}

Signature SignModule(const std::uint8_t* data, std::size_t size, std::string_view version,
                     const std::uint8_t* secretKey) {
    if (!SodiumReady()) return {};
    Signature sig(kSignatureBytes);
    const auto m = Message(engine::Sha256::Of(data, size), version);
    crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), secretKey);
    return sig;
}

std::string CodeVersionProblem(std::string_view version) {
    if (version.empty()) return "it is empty";
    if (version.size() > kMaxTrailerVersion)
        return "it is " + std::to_string(version.size()) + " bytes long, more than the " +
               std::to_string(kMaxTrailerVersion) + " a kept module can carry";
    for (const char c : version) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return "it holds a control character";
        if (c == '/' || c == '\\') return "it holds a path separator";
    }
    if (version == "." || version == "..") return "it names a folder";
    return {};
}

std::vector<std::uint8_t> EncodeTrailer(const Signature& signature, std::string_view version) {
    std::vector<std::uint8_t> out(signature.begin(), signature.end());
    out.insert(out.end(), version.begin(), version.end());
    const auto len = static_cast<std::uint32_t>(version.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    out.insert(out.end(), std::begin(kTrailerMagic), std::end(kTrailerMagic));
    return out;
}

std::optional<ModuleTrailer> ReadTrailer(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kMagic = sizeof kTrailerMagic;
    if (size < kMagic + 4) return std::nullopt;
    const bool keyed = std::memcmp(data + size - kMagic, kKeyedTrailerMagic, kMagic) == 0;
    if (!keyed && std::memcmp(data + size - kMagic, kTrailerMagic, kMagic) != 0) return std::nullopt;
    std::size_t count = 0;
    std::size_t fixed = kSignatureBytes + 4 + kMagic;
    if (keyed) {
        if (size < kMagic + 1) return std::nullopt;
        count = data[size - kMagic - 1];
        if (count < 1 || count > kMaxSignaturesPerDocument) return std::nullopt;
        fixed = count * kKeyedSignatureBytes + 1 + 4 + kMagic;
    }
    if (size < fixed) return std::nullopt;
    const std::uint8_t* lenAt = data + size - kMagic - (keyed ? 1 : 0) - 4;
    const std::uint32_t len = lenAt[0] | (lenAt[1] << 8) | (lenAt[2] << 16) | (std::uint32_t(lenAt[3]) << 24);
    if (len > kMaxTrailerVersion || size < fixed + len) return std::nullopt;
    ModuleTrailer t;
    t.moduleSize = size - fixed - len;
    const std::uint8_t* sigAt = data + t.moduleSize;
    if (keyed) {
        t.keyed.resize(count);
        for (auto& k : t.keyed) {
            std::copy_n(sigAt, kKeyIdBytes, k.id.begin());
            k.signature.assign(sigAt + kKeyIdBytes, sigAt + kKeyedSignatureBytes);
            sigAt += kKeyedSignatureBytes;
        }
    } else {
        t.signature.assign(sigAt, sigAt + kSignatureBytes);
        sigAt += kSignatureBytes;
    }
    t.version.assign(reinterpret_cast<const char*>(sigAt), len);
    return t;
}

std::optional<ModuleTrailer> ReadFileTrailer(const std::string& path) {
    const engine::files::OpenedFile file = engine::files::OpenRegularFile(path);
    if (!file) return std::nullopt;
    const int fd = file.fd.Get();
    const auto size = static_cast<std::size_t>(file.status.st_size);
    const std::size_t take = std::min(size, kMaxTrailerBytes);
    std::vector<std::uint8_t> tail(take);
    if (::pread(fd, tail.data(), take, static_cast<off_t>(size - take)) != static_cast<ssize_t>(take))
        return std::nullopt;
    auto trailer = ReadTrailer(tail.data(), tail.size());
    if (trailer) trailer->moduleSize += size - take;
    return trailer;
}

std::optional<std::string> VerifiedFileVersion(const std::string& path, const CodeKeys& keys) {
    const auto trailer = ReadFileTrailer(path);
    if (!trailer) return std::nullopt;
    // The module part is hashed in pieces: however large the file, it is never held whole.
    const engine::files::OpenedFile file = engine::files::OpenRegularFile(path);
    if (!file) return std::nullopt;
    engine::Sha256 sha;
    std::vector<std::uint8_t> buf(1 << 16);
    for (std::size_t left = trailer->moduleSize; left > 0;) {
        const ssize_t n = ::read(file.fd.Get(), buf.data(), std::min(left, buf.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        sha.Update(buf.data(), static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
    if (!VerifyTrailer(keys, sha.Final(), *trailer)) return std::nullopt;
    return trailer->version;
}

KeyId KeyIdOf(const PublicKey& key) {
    const auto digest = engine::Sha256::Of(key.data(), key.size());
    KeyId id{};
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

const ListedKey* RoleKeys::Find(const KeyId& id) const {
    for (const auto& k : keys)
        if (k.id == id) return &k;
    return nullptr;
}

CodeKeys::CodeKeys(const PublicKey& appKey) : role{{{KeyIdOf(appKey), appKey}}, 1}, bare(true) {}

std::size_t CountValidSignatures(const RoleKeys& role, std::string_view message,
                                 const std::vector<KeyedSignature>& signatures) {
    if (!SodiumReady()) return 0;
    std::vector<KeyId> counted;
    for (const auto& s : signatures) {
        if (s.signature.size() != kSignatureBytes || std::find(counted.begin(), counted.end(), s.id) != counted.end())
            continue;
        const ListedKey* key = role.Find(s.id);
        if (key && crypto_sign_verify_detached(s.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                               message.size(), key->key.data()) == 0)
            counted.push_back(s.id);
    }
    return counted.size();
}

std::string ModuleMessage(const engine::Sha256Digest& digest, std::string_view version) {
    const auto m = Message(digest, version);
    return std::string(m.begin(), m.end());
}

bool VerifyCodeDigest(const CodeKeys& keys, const engine::Sha256Digest& digest, std::string_view version,
                      const Signature& bare, const std::vector<KeyedSignature>& keyed) {
    if (keys.role.threshold < 1) return false;
    if (!keyed.empty()) return CountValidSignatures(keys.role, ModuleMessage(digest, version), keyed) >= keys.role.threshold;
    if (keys.role.threshold != 1) return false;
    for (const auto& k : keys.role.keys)
        if (VerifyDigestSignature(digest, version, bare, k.key)) return true;
    return false;
}

bool VerifyTrailer(const CodeKeys& keys, const engine::Sha256Digest& digest, const ModuleTrailer& trailer) {
    return VerifyCodeDigest(keys, digest, trailer.version, trailer.signature, trailer.keyed);
}

std::vector<std::uint8_t> EncodeKeyedTrailer(const std::vector<KeyedSignature>& signatures, std::string_view version) {
    std::vector<std::uint8_t> list;
    AppendSignatureList(list, signatures);
    std::vector<std::uint8_t> out(list.begin() + 1, list.end());  // the count goes at the end
    out.insert(out.end(), version.begin(), version.end());
    const auto len = static_cast<std::uint32_t>(version.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    out.push_back(list[0]);
    out.insert(out.end(), std::begin(kKeyedTrailerMagic), std::end(kKeyedTrailerMagic));
    return out;
}

std::vector<std::uint8_t> TrailerFor(const Signature& bare, const std::vector<KeyedSignature>& keyed,
                                     std::string_view version) {
    return keyed.empty() ? EncodeTrailer(bare, version) : EncodeKeyedTrailer(keyed, version);
}

void AppendSignatureList(std::vector<std::uint8_t>& out, const std::vector<KeyedSignature>& signatures) {
    const std::size_t n = std::min(signatures.size(), kMaxSignaturesPerDocument);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        out.insert(out.end(), signatures[i].id.begin(), signatures[i].id.end());
        Signature sig = signatures[i].signature;
        sig.resize(kSignatureBytes);
        out.insert(out.end(), sig.begin(), sig.end());
    }
}

std::optional<std::vector<KeyedSignature>> ReadSignatureList(const std::uint8_t* data, std::size_t size,
                                                             std::size_t* used) {
    if (size < 1) return std::nullopt;
    const std::size_t n = data[0];
    if (n < 1 || n > kMaxSignaturesPerDocument || size < 1 + n * kKeyedSignatureBytes) return std::nullopt;
    std::vector<KeyedSignature> out(n);
    const std::uint8_t* at = data + 1;
    for (auto& s : out) {
        std::copy_n(at, kKeyIdBytes, s.id.begin());
        s.signature.assign(at + kKeyIdBytes, at + kKeyedSignatureBytes);
        at += kKeyedSignatureBytes;
    }
    if (used) *used = 1 + n * kKeyedSignatureBytes;
    return out;
}

std::vector<std::uint8_t> EncodeCodeSignatures(const std::vector<KeyedSignature>& signatures) {
    std::vector<std::uint8_t> out(std::begin(kCodeSignaturesMagic), std::end(kCodeSignaturesMagic));
    AppendSignatureList(out, signatures);
    return out;
}

std::optional<std::vector<KeyedSignature>> ParseCodeSignatures(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kMagic = sizeof kCodeSignaturesMagic;
    if (size < kMagic || std::memcmp(data, kCodeSignaturesMagic, kMagic) != 0) return std::nullopt;
    std::size_t used = 0;
    auto list = ReadSignatureList(data + kMagic, size - kMagic, &used);
    if (!list || kMagic + used != size) return std::nullopt;
    return list;
}

}  // namespace hotshell
