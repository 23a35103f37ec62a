#pragma once
// The packer's key folder: the root keys, the release keys for code and for the configuration,
// and the key list the root signs (DIR/keys.json, published beside the configuration).
//
//   DIR/keys.json                  the current key list
//   DIR/<role>-<id>.secret         a secret key (owner-only, never overwritten): role root, code or config
//   DIR/<role>-<id>.public         its public half
//
// Signing code or the configuration takes only the release secrets; changing the key list takes
// the root secrets, which can stay on another machine the rest of the time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MainScripts/Update/KeyList.h"

namespace hotshell::pack {

struct KeysOptions {
    std::filesystem::path dir;
    std::string role;        // rotate: release or root
    std::string id;          // revoke
    bool json = false;       // status
    unsigned expiresDays = 365;
    unsigned rootKeys = 1, rootThreshold = 1;        // init
    unsigned releaseKeys = 1, releaseThreshold = 1;  // init
};

int KeysInit(const KeysOptions& o);
int KeysRotate(const KeysOptions& o);
int KeysRevoke(const KeysOptions& o);
int KeysStatus(const KeysOptions& o);

// The key folder's current list, parsed and checked against its own first root version.
KeyListDocument LoadKeyFolder(const std::filesystem::path& dir);
// The last root version of the list's chain.
const RootVersion& CurrentRoot(const KeyListDocument& document);
// Signatures of `message` by every key of `role` whose secret is in `dir`; throws when they are
// fewer than its threshold. `what` names the role in the message.
std::vector<KeyedSignature> SignWithRole(const std::filesystem::path& dir, const RoleKeys& role, const char* what,
                                         const std::string& message);
// Every public key of `role` ("code", "config") kept in `dir`, listed or not any more: the keys
// this team ever signed with.
RoleKeys KnownKeys(const std::filesystem::path& dir, const char* role);

}  // namespace hotshell::pack
