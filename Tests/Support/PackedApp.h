#pragma once
// A packed app and its content, made with the real packer, served by a loopback server: the
// fixture of boots that go the whole road (download, signature, module load, entry).
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tests/Support/LoopbackServer.h"
#include "Tests/Support/TempDir.h"

namespace testing_support {

// A built test module: "v1_0_0", "v1_0_1" (log "entered module <version>"), "quit_v1_0_0",
// "quit_v1_0_1" (the same, then ask the host to quit), "good", "no_type", "no_method".
std::string TestModule(const std::string& name);

// Runs a program with arguments; gives its exit status (-1 when it could not run). Standard output
// and error go to `output` when given, the most memory it held at once (resident, in KiB) to
// `peakKiB`.
int RunProgram(const std::string& exe, const std::vector<std::string>& args, std::string* output = nullptr,
               long* peakKiB = nullptr);
// The same, killing the program (KILL) once its output holds `killAt`: a game that hangs at a known
// point is stopped there as soon as it gets there, however slow the machine. `cap` bounds the
// run whatever it prints.
int RunProgramKilledAt(const std::string& exe, const std::vector<std::string>& args, std::string& output,
                       const std::string& killAt, std::chrono::milliseconds cap = std::chrono::seconds(60));

// The 64 bytes of a secret key file the packer wrote.
std::vector<std::uint8_t> SecretKeyBytes(const std::string& secretKeyFile);

class PackedApp {
public:
    explicit PackedApp(LoopbackServer& server);

    // Packs the app's own folder: version files naming `appVersion`, the configuration address
    // on the server and the public key; `module` as its packaged main module; `options` are more
    // of the packer's app options.
    void PackApp(const std::string& appVersion, const std::string& module, const std::vector<std::string>& options = {});
    // Sets `key` of the packed app's information in "appversion.json" (read last, so it wins
    // over "aarversion.json"): the limits and times an app can tune.
    void SetAppInfo(const std::string& key, const nlohmann::json& value);
    // Packs `module` as code version `version` into the content folder and serves the folder.
    // `signWith` is a secret key file (default: the app's own key pair).
    void PackContent(const std::string& version, const std::string& module, const std::string& signWith = "");
    // The same, with a patch to `version` from each older (module, code version) in `from`.
    void PackContentWithPatches(const std::string& version, const std::string& module,
                                const std::vector<std::pair<std::string, std::string>>& from);
    // Serves a configuration document whose entry for `appVersion` names `serverCodeVersion`,
    // encoded as the shell expects, and its signature "/config.txt.sig" with the app's key and
    // the sequence `nextSequence` (raised by one each time).
    void ServeConfig(const std::string& appVersion, const std::string& serverCodeVersion);
    void ServeConfig(const nlohmann::json& plainDocument);
    // Serves `document` as it stands (any text at all) with its signature.
    void ServeConfigText(const std::string& document);
    // Serves only the signature of `document`, for a document served some other way.
    void ServeConfigSignature(const std::string& document);
    nlohmann::json Document(const std::string& appVersion, const std::string& serverCodeVersion) const;

    // Serves (again) every file of the content folder under "/content".
    void ServeContent();

    std::string ConfigUrl() const { return server.BaseUrl() + "/config.txt"; }
    std::string ContentUrl() const { return server.BaseUrl() + "/content"; }
    // The server path of the main module of a code version, and its signature.
    static std::string ModulePath(const std::string& version) { return "/content/table/vantrel." + version + ".bytes"; }
    // The server path of the patch from one code version to another.
    static std::string PatchPath(const std::string& from, const std::string& to) {
        return "/content/table/vantrel." + to + ".from/" + from + ".patch";
    }
    // Serves the index of the patches to `to` that lists a patch from each of `from` (of a few
    // bytes, for any base), as the packer writes it: a device asks only for a listed patch.
    void ServePatchIndex(const std::string& to, const std::vector<std::string>& from);

    std::string AppDir() const { return (root / "app").string(); }
    std::string DataDir() const { return (root / "data").string(); }
    std::string ContentDir() const { return (root / "content").string(); }
    std::string PublicKey() const { return (root / "keys/codekey.public").string(); }
    std::string SecretKey() const { return (root / "keys/codekey.secret").string(); }
    // Makes another key pair in `dir` below the root; gives its secret key file.
    std::string OtherSecretKey(const std::string& dir = "otherkeys");

    LoopbackServer& server;
    TempDir root;
    std::uint64_t nextSequence = 1;
};

}  // namespace testing_support
