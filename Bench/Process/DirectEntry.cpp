// The floor of a boot with current code: what a program needs that reads the same files as the
// boot road (both version files, the configuration document, the local code-version file, every
// module) and loads the same modules straight through the code runtime, then calls the entry.
//
//   bench_direct_entry APP_DIR DATA_DIR [kept | kept-unchecked]
//
// kept: the main module is the downloaded copy kept in the data folder, as a boot whose code is
// current after an update loads it: read into the memory file, then its signed part hashed and
// its signature checked against the app's code key, the trailer cut off. kept-unchecked: the
// same file loaded without the check (only the trailer cut off), the floor of that boot.
// The configuration address must be a file:// location or a plain path. Exit status 0 once the
// entry point ran.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Engine/Code/CodeRuntime.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/DataFolderLayout.h"
#include "MainScripts/Update/ModuleFiles.h"

namespace json = engine::json;

namespace {
// A whole file in one read straight into a buffer of its size, so the floor is not slowed by
// chunked copies.
std::optional<std::vector<std::uint8_t>> ReadBytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::vector<std::uint8_t>> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        out.emplace(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < out->size()) {
            const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        out->resize(done);
    }
    ::close(fd);
    return out;
}

std::optional<std::string> ReadText(const std::string& path) {
    auto bytes = ReadBytes(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "bench_direct_entry: %s\n", why.c_str());
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[3] : "";
    if ((argc != 3 && argc != 4) || (argc == 4 && mode != "kept" && mode != "kept-unchecked"))
        return Fail("usage: bench_direct_entry APP_DIR DATA_DIR [kept | kept-unchecked]");
    const std::string app = argv[1], data = argv[2];
    const hotshell::DataFolderLayout folder(data);

    std::optional<std::string> configUrl, appVersion, codeKey;
    for (const char* name : {"/aarversion.json", "/appversion.json"}) {
        auto text = ReadText(app + name);
        if (!text) return Fail("cannot read " + app + name);
        auto doc = json::Parse(*text);
        if (!doc || !doc->is_object()) return Fail(app + name + " is not a JSON object");
        if (auto v = json::GetString(*doc, "appversion")) appVersion = v;
        if (auto v = json::GetString(*doc, "configurl")) configUrl = v;
        if (auto v = json::GetString(*doc, "codekey")) codeKey = v;
    }
    if (!appVersion || !configUrl) return Fail("no app version or configuration address");
    std::string configPath = *configUrl;
    if (configPath.rfind("file://", 0) == 0) configPath.erase(0, 7);
    auto config = ReadText(configPath);
    if (!config) return Fail("cannot read the configuration " + configPath);
    auto doc = json::Parse(Encryption::White(*config));
    if (!doc) return Fail("the configuration is not JSON");
    const auto localVersion = ReadText(folder.VersionFile());  // absent on a first start

    // The main module the fastest way the runtime offers: from its file into the memory file.
    std::string error;
    const std::string mainPath = mode.empty() ? app + "/table/vantrel.bytes" : folder.KeptModule();
    auto main = engine::code::ModuleImage::FromFile(mainPath, &error);
    if (!main) return Fail("cannot read the main module: " + error);
    if (!mode.empty()) {
        const auto bytes = main->Bytes();
        const auto trailer = hotshell::ReadTrailer(bytes.data(), bytes.size());
        if (!trailer) return Fail("the kept module has no trailer");
        if (mode == "kept") {
            const auto key = hotshell::ParsePublicKey(codeKey.value_or(""));
            if (!key) return Fail("the app carries no code key");
            if (trailer->version != localVersion.value_or(""))
                return Fail("the kept module is signed for version " + trailer->version);
            const auto digest = engine::Sha256::Of(bytes.data(), trailer->moduleSize);
            if (!hotshell::VerifyTrailer(hotshell::CodeKeys(*key), digest, *trailer))
                return Fail("the kept module's signature does not match");
        }
        if (!main->Truncate(trailer->moduleSize)) return Fail("cannot cut the trailer off");
    }
    if (!hotshell::ApplyDisguise(*main, -1)) return Fail("the main module is too short");
    std::vector<std::vector<std::uint8_t>> metadata;
    for (const auto& name : CDLLHotFixManager::AOTMetaAssemblyNames) {
        auto bytes = ReadBytes(app + "/table/" + name + ".bytes");
        if (!bytes) continue;
        if (hotshell::IsDisguisedModule(name)) hotshell::ApplyDisguise(*bytes, -1);
        metadata.push_back(std::move(*bytes));
    }

    auto module = engine::code::LoadModule(std::move(*main), "vantrel", &error);
    if (!module) return Fail(error);
    for (const auto& bytes : metadata)
        engine::code::LoadSupplementaryMetadata(bytes, engine::code::MetadataMode::Superset);
    const auto* type = module->GetType("CHotFixManager");
    const auto* method = type ? type->GetMethod("OpenNewChapter") : nullptr;
    if (!method) return Fail("no entry point");
    method->Invoke();
    return 0;
}
