#include "MainScripts/Update/KeyList.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "Engine/IO/Digest.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Update/ConfigSignature.h"

namespace hotshell {

namespace {
using Json = engine::json::Value;

constexpr char kRootContext[] = "hotshell-root-v1";
constexpr char kKeysContext[] = "hotshell-keys-v1";
constexpr char kRootType[] = "hotshell-root";
constexpr char kKeysType[] = "hotshell-keys";

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

struct Bad {
    std::string why;
};

// Every member of `object` is one of `known`, and `object` is an object.
void OnlyMembers(const Json& object, std::initializer_list<const char*> known, const std::string& where) {
    if (!object.is_object()) throw Bad{where + " is not an object"};
    for (const auto& item : object.items()) {
        const std::string& name = item.key();
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return name == k; }))
            throw Bad{where + " has an unknown member \"" + name + "\""};
    }
}

const Json& Member(const Json& object, const char* name, const std::string& where) {
    const auto it = object.find(name);
    if (it == object.end()) throw Bad{where + " has no \"" + name + "\""};
    return *it;
}

std::uint64_t Unsigned(const Json& object, const char* name, const std::string& where) {
    const Json& v = Member(object, name, where);
    if (!v.is_number_unsigned()) throw Bad{where + ": \"" + name + "\" is not a whole number"};
    return v.get<std::uint64_t>();
}

const std::string& Text(const Json& object, const char* name, const std::string& where) {
    const Json& v = Member(object, name, where);
    if (!v.is_string()) throw Bad{where + ": \"" + name + "\" is not a text"};
    return v.get_ref<const std::string&>();
}

// `root`: the members of a root version around the keys were checked by the caller.
RoleKeys ReadRole(const Json& object, const std::string& where, bool root = false) {
    if (!root) OnlyMembers(object, {"keys", "threshold"}, where);
    const Json& keys = Member(object, "keys", where);
    if (!keys.is_array()) throw Bad{where + ": \"keys\" is not a list"};
    if (keys.size() > kMaxRoleKeys) throw Bad{where + " lists more than " + std::to_string(kMaxRoleKeys) + " keys"};
    RoleKeys role;
    for (const Json& k : keys) {
        OnlyMembers(k, {"id", "key"}, where + " key");
        const auto id = ParseKeyId(Text(k, "id", where + " key"));
        const auto key = ParsePublicKey(Text(k, "key", where + " key"));
        if (!id || !key) throw Bad{where + ": a key or its id is not hex of its size"};
        role.keys.push_back({*id, *key});
    }
    const std::uint64_t threshold = Unsigned(object, "threshold", where);
    role.threshold = static_cast<std::size_t>(std::min<std::uint64_t>(threshold, kMaxRoleKeys + 1));
    if (const std::string why = RoleProblem(role); !why.empty()) throw Bad{where + ": " + why};
    return role;
}

std::vector<KeyedSignature> ReadSignatures(const Json& object, const std::string& where) {
    const Json& list = Member(object, "signatures", where);
    if (!list.is_array()) throw Bad{where + ": \"signatures\" is not a list"};
    if (list.size() > kMaxSignaturesPerDocument)
        throw Bad{where + " carries more than " + std::to_string(kMaxSignaturesPerDocument) + " signatures"};
    std::vector<KeyedSignature> out;
    for (const Json& s : list) {
        OnlyMembers(s, {"keyid", "sig"}, where + " signature");
        KeyedSignature k;
        const auto id = ParseKeyId(Text(s, "keyid", where + " signature"));
        k.signature.resize(kSignatureBytes);
        if (!id || !FromHex(Text(s, "sig", where + " signature"), k.signature.data(), kSignatureBytes))
            throw Bad{where + ": a signature or its key id is not hex of its size"};
        k.id = *id;
        out.push_back(std::move(k));
    }
    return out;
}

Json RoleJson(const RoleKeys& role) {
    Json keys = Json::array();
    for (const auto& k : role.keys)
        keys.push_back({{"id", KeyIdText(k.id)}, {"key", ToHex(k.key.data(), k.key.size())}});
    return {{"keys", keys}, {"threshold", role.threshold}};
}

Json RootJson(const RootVersion& root) {
    Json j = RoleJson(root.keys);
    j["type"] = kRootType;
    j["version"] = root.version;
    return j;
}

Json BodyJson(const KeyListBody& body) {
    return {{"type", kKeysType},          {"version", body.version},     {"expires", body.expires},
            {"rootversion", body.rootVersion}, {"code", RoleJson(body.code)}, {"config", RoleJson(body.config)}};
}

Json SignaturesJson(const std::vector<KeyedSignature>& signatures) {
    Json list = Json::array();
    for (const auto& s : signatures)
        list.push_back({{"keyid", KeyIdText(s.id)}, {"sig", ToHex(s.signature.data(), s.signature.size())}});
    return list;
}

std::string WithContext(const char* context, const Json& canonical) {
    std::string m(context, std::strlen(context) + 1);  // the zero ends the context
    m += canonical.dump();
    return m;
}
}  // namespace

std::string KeyIdText(const KeyId& id) { return ToHex(id.data(), id.size()); }

std::optional<KeyId> ParseKeyId(std::string_view hex) {
    KeyId id{};
    // Lower case only, as written: two spellings of one id would make two keys of one.
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos || !FromHex(hex, id.data(), id.size()))
        return std::nullopt;
    return id;
}

std::string RoleProblem(const RoleKeys& role) {
    if (role.keys.empty()) return "no keys";
    if (role.keys.size() > kMaxRoleKeys) return "more than " + std::to_string(kMaxRoleKeys) + " keys";
    std::set<PublicKey> seen;
    for (const auto& k : role.keys) {
        if (KeyIdOf(k.key) != k.id) return "key id " + KeyIdText(k.id) + " is not the id of its key";
        if (!seen.insert(k.key).second) return "key " + KeyIdText(k.id) + " is listed twice";
    }
    if (role.threshold < 1 || role.threshold > role.keys.size())
        return "threshold " + std::to_string(role.threshold) + " is not from 1 to the " +
               std::to_string(role.keys.size()) + " keys";
    return {};
}

std::string RootMessage(const RootVersion& root) { return WithContext(kRootContext, RootJson(root)); }
std::string KeyListMessage(const KeyListBody& body) { return WithContext(kKeysContext, BodyJson(body)); }

std::optional<KeyListDocument> ParseKeyList(const std::uint8_t* data, std::size_t size, std::string* why) {
    auto fail = [&](std::string text) -> std::optional<KeyListDocument> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    if (size > kMaxKeyListBytes) return fail("the key list is over " + std::to_string(kMaxKeyListBytes) + " bytes");
    std::string error;
    const auto parsed = engine::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!parsed) return fail("the key list is not JSON: " + error);
    try {
        const Json& root = *parsed;
        OnlyMembers(root, {"roots", "signed", "signatures"}, "the key list");
        KeyListDocument doc;
        if (const auto it = root.find("roots"); it != root.end()) {
            if (!it->is_array()) throw Bad{"the key list: \"roots\" is not a list"};
            if (it->size() > kMaxRootVersions)
                throw Bad{"the key list carries more than " + std::to_string(kMaxRootVersions) + " root versions"};
            for (const Json& entry : *it) {
                OnlyMembers(entry, {"signed", "signatures"}, "a root version");
                const Json& s = Member(entry, "signed", "a root version");
                OnlyMembers(s, {"type", "version", "keys", "threshold"}, "a root version");
                if (Text(s, "type", "a root version") != kRootType) throw Bad{"a root version is not of type " + std::string(kRootType)};
                SignedRoot r;
                r.root.version = Unsigned(s, "version", "a root version");
                r.root.keys = ReadRole(s, "root version " + std::to_string(r.root.version), true);
                r.signatures = ReadSignatures(entry, "root version " + std::to_string(r.root.version));
                doc.roots.push_back(std::move(r));
            }
        }
        const Json& s = Member(root, "signed", "the key list");
        OnlyMembers(s, {"type", "version", "expires", "rootversion", "code", "config"}, "the key list");
        if (Text(s, "type", "the key list") != kKeysType) throw Bad{"the key list is not of type " + std::string(kKeysType)};
        doc.body.version = Unsigned(s, "version", "the key list");
        doc.body.expires = Unsigned(s, "expires", "the key list");
        doc.body.rootVersion = Unsigned(s, "rootversion", "the key list");
        doc.body.code = ReadRole(Member(s, "code", "the key list"), "the code keys");
        doc.body.config = ReadRole(Member(s, "config", "the key list"), "the configuration keys");
        doc.signatures = ReadSignatures(root, "the key list");
        return doc;
    } catch (const Bad& bad) {
        return fail(bad.why);
    } catch (const std::exception& e) {
        return fail(std::string("the key list cannot be read: ") + e.what());
    }
}

std::string EncodeKeyList(const KeyListDocument& document) {
    Json roots = Json::array();
    for (const auto& r : document.roots) roots.push_back({{"signed", RootJson(r.root)}, {"signatures", SignaturesJson(r.signatures)}});
    Json j = {{"signed", BodyJson(document.body)}, {"signatures", SignaturesJson(document.signatures)}};
    if (!document.roots.empty()) j["roots"] = roots;
    return j.dump(2) + "\n";
}

KeyedSignature SignMessage(std::string_view message, const std::uint8_t* secretKey) {
    KeyedSignature s;
    s.id = KeyIdOf(PublicKeyOfSecret(secretKey));
    s.signature.resize(kSignatureBytes);
    if (SodiumReady())
        crypto_sign_detached(s.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secretKey);
    return s;
}

}  // namespace hotshell
