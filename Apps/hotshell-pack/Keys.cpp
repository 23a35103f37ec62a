#include "Apps/hotshell-pack/Keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Apps/hotshell-pack/ContentCheck.h"
#include "Engine/IO/Files.h"
#include "MainScripts/Update/ContentLayout.h"
#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Update/Trust.h"

namespace fs = std::filesystem;

namespace hotshell::pack {

namespace {

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::uint64_t Now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

fs::path KeyFile(const fs::path& dir, const char* role, const KeyId& id, const char* ending) {
    return dir / (std::string(role) + "-" + KeyIdText(id) + ending);
}

// Created owner-only from its first byte, never over an existing file or through a link.
void WriteNewFile(const fs::path& path, const std::string& text, mode_t mode) {
    engine::files::OpenedFile file =
        engine::files::OpenRegularFile(path.string(), {.flags = O_WRONLY | O_CREAT | O_EXCL, .mode = mode});
    if (!file) throw Refused("cannot create " + path.string() + ": " + std::strerror(file.Errno()) +
                             " (a key file is never overwritten)");
    ::fchmod(file.fd.Get(), mode);
    const bool ok = ::write(file.fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(file.fd.Get()) == 0;
    if (!ok) {
        ::unlink(path.c_str());
        throw Refused("cannot write " + path.string());
    }
}

// A new key pair of `role` in `dir`: its listed key.
ListedKey NewKey(const fs::path& dir, const char* role) {
    PublicKey pk{};
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk.data(), sk);
    const KeyId id = KeyIdOf(pk);
    std::string secret = ToHex(sk, sizeof sk) + "\n";
    sodium_memzero(sk, sizeof sk);
    try {
        WriteNewFile(KeyFile(dir, role, id, ".secret"), secret, 0600);
    } catch (...) {
        sodium_memzero(secret.data(), secret.size());
        throw;
    }
    sodium_memzero(secret.data(), secret.size());
    WriteNewFile(KeyFile(dir, role, id, ".public"), ToHex(pk.data(), pk.size()) + "\n", 0644);
    return {id, pk};
}

RoleKeys NewRole(const fs::path& dir, const char* role, unsigned count, unsigned threshold) {
    RoleKeys keys;
    for (unsigned i = 0; i < count; ++i) keys.keys.push_back(NewKey(dir, role));
    keys.threshold = threshold;
    return keys;
}

// The secret key of `id` for `role` in `dir`, if it is there.
std::optional<std::vector<std::uint8_t>> SecretOf(const fs::path& dir, const char* role, const KeyId& id) {
    const fs::path path = KeyFile(dir, role, id, ".secret");
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
    std::string why;
    auto bytes = ReadInput(path, &why);
    if (!bytes) throw Refused(why);
    std::string hex;
    for (auto c : *bytes)
        if (!std::isspace(c)) hex.push_back(static_cast<char>(c));
    sodium_memzero(bytes->data(), bytes->size());
    std::vector<std::uint8_t> sk(crypto_sign_SECRETKEYBYTES);
    const bool ok = FromHex(hex, sk.data(), sk.size());
    sodium_memzero(hex.data(), hex.size());
    if (!ok || KeyIdOf(PublicKeyOfSecret(sk.data())) != id) throw Refused(path.string() + " is not the secret key of " + KeyIdText(id));
    return sk;
}

const char* RoleOfRoot() { return "root"; }

std::vector<KeyedSignature> Sign(const fs::path& dir, const RoleKeys& role, const char* fileRole, const char* what,
                                 const std::string& message) {
    std::vector<KeyedSignature> out;
    for (const auto& k : role.keys) {
        auto sk = SecretOf(dir, fileRole, k.id);
        if (!sk) continue;
        out.push_back(SignMessage(message, sk->data()));
        sodium_memzero(sk->data(), sk->size());
    }
    if (out.size() < role.threshold)
        throw Refused(std::string("the ") + what + " needs " + std::to_string(role.threshold) + " signatures and " +
                      dir.string() + " holds the secrets of " + std::to_string(out.size()) +
                      " of its keys (bring the others' secret files into the folder for this command)");
    return out;
}

void WriteList(const fs::path& dir, const KeyListDocument& doc) {
    std::string error;
    if (!engine::files::ReplaceAtomically((dir / kKeyListFileName).string(), EncodeKeyList(doc), &error))
        throw Refused(error);
}

// Re-signs the list body with the current root and writes it, one version up.
void Publish(const fs::path& dir, KeyListDocument& doc, unsigned expiresDays, const std::string& what) {
    doc.body.version += 1;
    doc.body.expires = Now() + std::uint64_t(expiresDays) * 86400;
    doc.body.rootVersion = CurrentRoot(doc).version;
    doc.signatures = Sign(dir, CurrentRoot(doc).keys, RoleOfRoot(), "key list (root keys)", KeyListMessage(doc.body));
    std::string why;
    if (!CheckKeyList(doc.roots.front().root, doc, &why)) throw Refused("the new key list does not check: " + why);
    WriteList(dir, doc);
    std::cout << "wrote " << (dir / kKeyListFileName).string() << " (version " << doc.body.version << ", " << what
              << "; expires " << ExpiryText(doc.body.expires) << ")\n"
              << "publish it beside the configuration: hotshell-pack config --keys " << dir.string() << " ...\n";
}

nlohmann::json RoleJson(const fs::path& dir, const RoleKeys& role, const char* fileRole) {
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& k : role.keys) {
        std::error_code ec;
        keys.push_back({{"id", KeyIdText(k.id)},
                        {"secretHere", fs::exists(KeyFile(dir, fileRole, k.id, ".secret"), ec)}});
    }
    return {{"threshold", role.threshold}, {"keys", keys}};
}

}  // namespace

const RootVersion& CurrentRoot(const KeyListDocument& document) { return document.roots.back().root; }

KeyListDocument LoadKeyFolder(const fs::path& dir) {
    const fs::path path = dir / kKeyListFileName;
    std::string why;
    const auto bytes = ReadInput(path, &why);
    if (!bytes) throw Refused(why + " (hotshell-pack keys init --dir " + dir.string() + " makes a key folder)");
    auto doc = ParseKeyList(bytes->data(), bytes->size(), &why);
    if (!doc) throw Refused(path.string() + ": " + why);
    if (doc->roots.empty() || doc->roots.front().root.version != 1)
        throw Refused(path.string() + ": the chain of root versions does not start at version 1");
    if (!CheckKeyList(doc->roots.front().root, *doc, &why)) throw Refused(path.string() + ": " + why);
    return std::move(*doc);
}

std::vector<KeyedSignature> SignWithRole(const fs::path& dir, const RoleKeys& role, const char* what,
                                         const std::string& message) {
    return Sign(dir, role, what, (std::string(what) + " keys").c_str(), message);
}

RoleKeys KnownKeys(const fs::path& dir, const char* role) {
    RoleKeys known;
    known.threshold = 1;
    std::error_code ec;
    const std::string prefix = std::string(role) + "-";
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || !name.starts_with(prefix) || !name.ends_with(".public")) continue;
        const auto bytes = ReadInput(e.path());
        if (!bytes) continue;
        const auto key = ParsePublicKey(std::string(bytes->begin(), bytes->end()));
        if (key && known.keys.size() < 4 * kMaxRoleKeys) known.keys.push_back({KeyIdOf(*key), *key});
    }
    return known;
}

int KeysInit(const KeysOptions& o) {
    if (o.rootThreshold < 1 || o.rootThreshold > o.rootKeys || o.rootKeys > kMaxRoleKeys)
        throw Refused("--root-threshold must be from 1 to --root-keys (at most " + std::to_string(kMaxRoleKeys) + ")");
    if (o.releaseThreshold < 1 || o.releaseThreshold > o.releaseKeys || o.releaseKeys > kMaxRoleKeys)
        throw Refused("--release-threshold must be from 1 to --release-keys (at most " + std::to_string(kMaxRoleKeys) + ")");
    std::error_code ec;
    if (fs::symlink_status(o.dir / kKeyListFileName, ec).type() != fs::file_type::not_found)
        throw Refused((o.dir / kKeyListFileName).string() +
                      " exists: this folder has its keys already (keys status shows them; keys rotate replaces them)");
    std::string error;
    if (!engine::files::CreateDirectory(o.dir.string(), &error)) throw Refused(error);
    KeyListDocument doc;
    SignedRoot root;
    root.root.version = 1;
    root.root.keys = NewRole(o.dir, "root", o.rootKeys, o.rootThreshold);
    root.signatures = Sign(o.dir, root.root.keys, RoleOfRoot(), "root version 1", RootMessage(root.root));
    doc.roots.push_back(std::move(root));
    doc.body.code = NewRole(o.dir, "code", o.releaseKeys, o.releaseThreshold);
    doc.body.config = NewRole(o.dir, "config", o.releaseKeys, o.releaseThreshold);
    std::cout << "wrote " << o.rootKeys << " root, " << o.releaseKeys << " code and " << o.releaseKeys
              << " configuration key pairs in " << o.dir.string()
              << " (secrets owner-only; keep root-*.secret offline once the key list is signed)\n";
    Publish(o.dir, doc, o.expiresDays, "first");
    return 0;
}

int KeysRotate(const KeysOptions& o) {
    KeyListDocument doc = LoadKeyFolder(o.dir);
    if (o.role == "release") {
        const std::size_t n = doc.body.code.keys.size(), m = doc.body.config.keys.size();
        const auto retired = doc.body.code.keys;
        doc.body.code = NewRole(o.dir, "code", static_cast<unsigned>(n), static_cast<unsigned>(doc.body.code.threshold));
        doc.body.config = NewRole(o.dir, "config", static_cast<unsigned>(m), static_cast<unsigned>(doc.body.config.threshold));
        for (const auto& k : retired) std::cout << "code key " << KeyIdText(k.id) << " leaves the key list\n";
        Publish(o.dir, doc, o.expiresDays, "new release keys");
        std::cout << "devices refuse the old release keys once they take this list; sign content and the "
                     "configuration again (hotshell-pack content / config --keys "
                  << o.dir.string() << ")\n";
        return 0;
    }
    if (o.role != "root") throw Refused("--role takes release or root, not '" + o.role + "'");
    if (doc.roots.size() >= kMaxRootVersions)
        throw Refused("the chain holds " + std::to_string(kMaxRootVersions) + " root versions already");
    const RootVersion old = CurrentRoot(doc);
    SignedRoot next;
    next.root.version = old.version + 1;
    next.root.keys = NewRole(o.dir, "root", static_cast<unsigned>(old.keys.keys.size()),
                             static_cast<unsigned>(old.keys.threshold));
    const std::string message = RootMessage(next.root);
    next.signatures = Sign(o.dir, old.keys, RoleOfRoot(), "new root version (by the old root)", message);
    for (auto& s : Sign(o.dir, next.root.keys, RoleOfRoot(), "new root version (by itself)", message))
        next.signatures.push_back(std::move(s));
    doc.roots.push_back(std::move(next));
    Publish(o.dir, doc, o.expiresDays, "root version " + std::to_string(old.version + 1));
    std::cout << "apps packed from now on ship root version " << old.version + 1
              << "; devices with an older root walk the chain up\n";
    return 0;
}

int KeysRevoke(const KeysOptions& o) {
    KeyListDocument doc = LoadKeyFolder(o.dir);
    const auto id = ParseKeyId(o.id);
    if (!id) throw Refused("--id takes a key id of 16 lower-case hex digits (keys status lists them)");
    if (CurrentRoot(doc).keys.Find(*id))
        throw Refused("key " + o.id + " is a root key: a root key is replaced by a new root version (keys rotate --role root)");
    bool found = false;
    for (auto* role : {&doc.body.code, &doc.body.config}) {
        const auto it = std::find_if(role->keys.begin(), role->keys.end(), [&](const ListedKey& k) { return k.id == *id; });
        if (it == role->keys.end()) continue;
        if (role->keys.size() - 1 < role->threshold)
            throw Refused("removing key " + o.id + " leaves fewer keys than the threshold of " +
                          std::to_string(role->threshold) + "; replace the release keys instead (keys rotate --role release)");
        role->keys.erase(it);
        found = true;
    }
    if (!found) throw Refused("key " + o.id + " is not a release key of the current key list (keys status lists them)");
    Publish(o.dir, doc, o.expiresDays, "key " + o.id + " revoked");
    return 0;
}

int KeysStatus(const KeysOptions& o) {
    const KeyListDocument doc = LoadKeyFolder(o.dir);
    const RootVersion& root = CurrentRoot(doc);
    const std::uint64_t now = Now();
    if (o.json) {
        nlohmann::json j = {{"version", doc.body.version},
                            {"expires", doc.body.expires},
                            {"expired", now > doc.body.expires},
                            {"rootVersion", root.version},
                            {"root", RoleJson(o.dir, root.keys, "root")},
                            {"code", RoleJson(o.dir, doc.body.code, "code")},
                            {"config", RoleJson(o.dir, doc.body.config, "config")}};
        std::cout << j.dump(2) << "\n";
        return 0;
    }
    std::cout << "key list version " << doc.body.version << ", root version " << root.version << ", expires "
              << ExpiryText(doc.body.expires) << (now > doc.body.expires ? " (EXPIRED)" : "") << "\n";
    auto show = [&](const char* what, const RoleKeys& role, const char* fileRole) {
        std::cout << what << ": " << role.threshold << " of " << role.keys.size() << "\n";
        for (const auto& k : role.keys) {
            std::error_code ec;
            const bool here = fs::exists(KeyFile(o.dir, fileRole, k.id, ".secret"), ec);
            std::cout << "  " << KeyIdText(k.id) << (here ? "  secret here" : "  secret elsewhere") << "\n";
        }
    };
    show("root", root.keys, "root");
    show("code", doc.body.code, "code");
    show("config", doc.body.config, "config");
    return 0;
}

}  // namespace hotshell::pack
