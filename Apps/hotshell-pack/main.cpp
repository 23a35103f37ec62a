// hotshell-pack: prepares what the shell reads (key pair, app folder, content, configuration),
// checks a content folder against an app, and serves a content folder on loopback.
// Run `hotshell-pack --help` for the commands; the exit statuses are listed in kFooter.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Apps/Common/CommandLine.h"
#include "Apps/hotshell-pack/ContentCheck.h"
#include "Apps/hotshell-pack/Keys.h"
#include "Apps/hotshell-pack/Preview.h"
#include "Apps/hotshell-pack/Publish.h"
#include "Apps/hotshell-pack/Release.h"
#include "Engine/Assets/PngDecoder.h"
#include "Engine/IO/Digest.h"
#include "Engine/IO/Files.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Update/ContentLayout.h"
#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/UI/PlayerTexts.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/ModulePatch.h"
#include "MainScripts/Update/PatchDecoder.h"
#include "MainScripts/Update/PatchIndex.h"
#include "Engine/IO/Digest.h"
#include "MainScripts/Update/Precompression.h"
#include "MainScripts/Update/Trust.h"
#include "hotshell/Version.h"


namespace fs = std::filesystem;

namespace {

// The value 2 is left out here because a bad command line gets its status from hotshell::cli. With
// 3 apart from 1, a script can tell unusable content from a check that could not run.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;      // the command failed or refused; the reason is on stderr
constexpr int kExitProblems = 3;    // verify: the content would not boot the app

const char* const kFooter =
    "Exit status: 0 done, 1 the command failed or refused (the reason is printed), 2 a bad command\n"
    "line, 3 verify found problems.\n"
    "The guide: /usr/share/doc/hotshell-tools/GUIDE.md (docs/GUIDE.md in the source tree).";

// Not derived from std::exception, so main needs a handler of its own for it. The text is printed
// behind the command's name and should read as the rest of that line.
struct Failure {
    std::string text;
};

// Every option of every command, filled in by the parser.
struct Options {
    std::string out, in, dir, key, module, aot, pictures, audio, strings, appVersion, configUrl, version, content, app, config,
        portFile;
    int port = 0;
    bool force = false;
    bool skipEntryCheck = false;  // app, content: publish a main module the shell cannot enter
    bool checkOnly = false;  // serve: only the folder's checks (scripts/serve-nginx.sh runs them)
    unsigned dllListLimit = 0;  // app: 0 leaves the shell's default
    std::uint64_t moduleBytesLimit = 0;  // app: 0 leaves the shell's default
    std::optional<double> confirmSeconds;       // app: absent leaves the shell's default
    std::optional<long long> maxFailedLaunches;  // app: absent leaves the shell's default
    bool allowUnsignedConfig = false;
    std::string restartSequence;  // config: "clock" or a number to start the sequence afresh from
    // app, content, config: the key folder (hotshell-pack keys init); content, config: the old
    // single key, also signed with for apps packed before the key list
    std::string keys, legacyKey;
    unsigned expiresDays = 90;                // config: how long the signed configuration holds
    std::optional<std::uint64_t> expiresAt;   // config: an exact expiry (Unix seconds)
    hotshell::pack::KeysOptions keyCommand;   // keys
    // content: older modules and their versions, pairwise, to write patches from
    std::vector<std::string> deltaFrom, deltaVersion;
    std::string patchMethod = "smallest";  // or one method's name
    // preview
    std::string device, orientation, show, profiles, cell;
    bool all = false;
};

// Turns a failed read into a Failure with the reader's reason, so callers go on only with the
// bytes in hand. The move takes the bytes out of the optional instead of copying them.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::string why;
    auto bytes = hotshell::pack::ReadInput(path, &why);
    if (!bytes) throw Failure{why};
    return std::move(*bytes);
}

std::string ReadText(const std::string& path) {
    auto b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}

// Published files are replaced in one rename, so a server never hands out half of one, and a
// link planted at the name is replaced rather than written through.
void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::string error;
    // The folder is created on demand, so commands can write to table/ or audio/ without preparing
    // them. A bare file name has an empty parent and skips this step.
    if (!path.parent_path().empty() && !engine::files::CreateDirectory(path.parent_path().string(), &error))
        throw Failure{error};
    if (!engine::files::ReplaceAtomically(path.string(), bytes.data(), bytes.size(), &error)) throw Failure{error};
}

void WriteText(const fs::path& path, const std::string& text) {
    WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> FromHex(const std::string& text, std::size_t bytes, const std::string& what) {
    std::string hex;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) hex.push_back(c);
    // The other half of the pair, given for this one: said as such.
    if (bytes == crypto_sign_PUBLICKEYBYTES && hex.size() == crypto_sign_SECRETKEYBYTES * 2)
        throw Failure{what + " is a secret key, where the public key belongs (codekey.public); the secret key "
                             "signs content and never goes into an app"};
    if (bytes == crypto_sign_SECRETKEYBYTES && hex.size() == crypto_sign_PUBLICKEYBYTES * 2)
        throw Failure{what + " is a public key, where the secret key belongs (codekey.secret): signing takes the "
                             "secret key"};
    std::vector<std::uint8_t> out(bytes);
    if (!hotshell::FromHex(hex, out.data(), out.size())) throw Failure{what + " is not a valid key file"};
    return out;
}

// Looks at the plain library, so it has to run before ApplyDisguise. Only the four ELF marker
// bytes are compared; the size test keeps that comparison inside the buffer.
std::vector<std::uint8_t> LoadModuleFile(const std::string& path) {
    auto bytes = ReadBytes(path);
    static const std::uint8_t kElf[] = {0x7f, 'E', 'L', 'F'};
    if (bytes.size() < 4 || !std::equal(kElf, kElf + 4, bytes.begin()))
        throw Failure{path + " is not a shared library"};
    return bytes;
}

// A main module is published only once the shell could enter it (unless told it is a broken
// release on purpose): every device would fail on it otherwise.
void CheckEntry(const Options& o, const std::vector<std::uint8_t>& module) {
    if (o.skipEntryCheck) return;
    if (const std::string why = hotshell::pack::EntryProblem(module); !why.empty())
        throw Failure{o.module + ": the shell cannot enter it: " + why +
                      " (--skip-entry-check publishes it even so, to stage a failed update)"};
}

// Writes a key file with `mode` from its first byte on, never through a link. Without `replace`
// an existing file (or link) stops it; with it the new file is written beside and renamed over.
void WriteKeyFile(const fs::path& path, const std::string& text, mode_t mode, bool replace) {
    const fs::path target = replace ? fs::path(path.string() + ".new") : path;
    if (replace) ::unlink(target.c_str());
    engine::files::OpenedFile file =
        engine::files::OpenRegularFile(target.string(), {.flags = O_WRONLY | O_CREAT | O_EXCL, .mode = mode});
    if (!file) throw Failure{"cannot create " + target.string() + ": " + std::strerror(file.Errno())};
    const int fd = file.fd.Get();
    ::fchmod(fd, mode);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    file.fd.Reset();
    if (!ok || (replace && ::rename(target.c_str(), path.c_str()) != 0)) {
        ::unlink(target.c_str());
        throw Failure{"cannot write " + path.string()};
    }
}

// Looks at both names first, then makes the pair in memory and writes the secret half before the
// public one. Having either file already is enough to need --force.
int Keygen(const Options& o) {
    const fs::path dir = o.out;
    const fs::path secretPath = dir / "codekey.secret";
    const fs::path publicPath = dir / "codekey.public";
    // Every app shipped with the old public key refuses what the new secret key signs.
    bool existed = false;
    for (const auto& p : {secretPath, publicPath}) {
        std::error_code ec;
        // symlink_status does not follow links, so a link that points nowhere still counts as
        // existing. The same goes for a name whose status cannot be read.
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) {
            if (!o.force)
                throw Failure{p.string() + " exists; a new key pair would make every app shipped with the old "
                                           "public key refuse every update (--force replaces it)"};
            existed = true;
        }
    }
    if (existed)
        std::cerr << "hotshell-pack keygen: warning: replacing the key pair in " << dir.string()
                  << "; apps already shipped keep the old public key and will refuse content signed with the new one\n";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Failure{"cannot create " + dir.string() + ": " + ec.message()};

    std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::string secretHex = hotshell::ToHex(sk, sizeof sk) + "\n";
    // The raw key is wiped as soon as its hex text exists. That text is wiped after the secret
    // file is written, or in the handler if a write throws.
    sodium_memzero(sk, sizeof sk);
    // Tells the handler whether the secret file on disk comes from this run, since only then may
    // it be removed.
    bool wroteSecret = false;
    try {
        // `existed` selects the way of writing. In an empty folder the files are created
        // exclusively, so a key that appears after the check above makes this fail instead of
        // being overwritten.
        WriteKeyFile(secretPath, secretHex, 0600, existed);
        wroteSecret = true;
        sodium_memzero(secretHex.data(), secretHex.size());
        WriteKeyFile(publicPath, hotshell::ToHex(pk, sizeof pk) + "\n", 0644, existed);
    } catch (...) {
        sodium_memzero(secretHex.data(), secretHex.size());
        // Half a pair is worse than none: the next keygen would refuse over it. Only our own
        // half goes: a secret key another keygen created meanwhile is that one's.
        if (wroteSecret && !existed) ::unlink(secretPath.c_str());
        throw;
    }
    std::cout << "wrote " << publicPath.string() << " and " << secretPath.string()
              << " (owner-only; keep it off the content server)\n";
    return kExitDone;
}

fs::path DefaultAotDir(const char* argv0) {
    std::error_code ec;
    // argv[0] may be a bare name found through PATH, so the running program's own link is asked
    // first. The aot folder is looked for beside the program's folder: /opt/pack/bin/hotshell-pack
    // leads to /opt/pack/aot.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = fs::absolute(argv0);
    return exe.parent_path().parent_path() / "aot";
}

// The metadata files of the modules the shell loads metadata for are the shell's libraries
// themselves, the very ones this packer runs with (installed beside the host): their paths, by
// module name. A name whose library is not loaded is left out.
std::map<std::string, fs::path> LoadedAotLibraries() {
    // "Main" is the shell itself.
    static const std::map<std::string, std::string> kLibrary = {
        {"hotshell_engine", "libhotshell_engine.so"}, {"stdc++", "libstdc++.so"}, {"protobuf", "libprotobuf.so"},
        {"Main", "libhotshell.so"}};
    std::vector<std::string> loaded;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &loaded);
    std::map<std::string, fs::path> found;
    for (const auto& name : hotshell::BuiltInMetadataModules()) {
        const auto library = kLibrary.find(name);
        if (library == kLibrary.end()) continue;
        for (const auto& path : loaded) {
            const std::string file = fs::path(path).filename().string();
            // "libprotobuf.so.32", not "libprotobuf-lite.so.32".
            if (file == library->second || file.rfind(library->second + ".", 0) == 0) {
                found.emplace(name, path);
                break;
            }
        }
    }
    return found;
}

// Where `app` reads the metadata file of `name`: the --aot folder; else the build's aot folder
// beside the packer's own; else (an installed SDK) the library this packer runs with.
fs::path AotFile(const Options& o, const char* argv0, const std::string& name) {
    if (!o.aot.empty()) return fs::path(o.aot) / (name + ".bytes");
    const fs::path beside = DefaultAotDir(argv0);
    std::error_code ec;
    if (fs::is_directory(beside, ec)) return beside / (name + ".bytes");
    static const auto loaded = LoadedAotLibraries();
    if (const auto it = loaded.find(name); it != loaded.end()) return it->second;
    throw Failure{"no metadata file for " + name + ": --aot names none, " + beside.string() +
                  " does not exist and the library is not loaded in this packer (pack with --aot DIR)"};
}

// The folder `app` writes into, beside its target and renamed over it once whole: a failed
// command leaves no partial app, and a device never sees one half old and half new. Removed
// unless committed.
class StagedFolder {
public:
    explicit StagedFolder(fs::path target) : mTarget(std::move(target)) {
        if (mTarget.filename().empty()) mTarget = mTarget.parent_path();  // "app/"
        const fs::path parent = mTarget.parent_path().empty() ? fs::path(".") : mTarget.parent_path();
        std::string error;
        if (!engine::files::CreateDirectory(parent.string(), &error)) throw Failure{error};
        std::string name = (parent / ("." + mTarget.filename().string() + ".partial-XXXXXX")).string();
        if (!::mkdtemp(name.data())) throw Failure{"cannot create a folder beside " + mTarget.string() + ": " + std::strerror(errno)};
        mStaged = name;
        // As a folder made the ordinary way would be, not owner-only.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(mStaged.c_str(), 0777 & ~mask);
    }
    ~StagedFolder() {
        std::error_code ec;
        if (!mStaged.empty()) fs::remove_all(mStaged, ec);
    }
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;
    const fs::path& Path() const { return mStaged; }
    // Puts the staged folder in the target's place; an old target is swapped out and removed.
    void Commit() {
        std::error_code ec;
        const auto type = fs::symlink_status(mTarget, ec).type();
        if (type == fs::file_type::not_found) {
            if (::rename(mStaged.c_str(), mTarget.c_str()) != 0)
                throw Failure{"cannot move the app into " + mTarget.string() + ": " + std::strerror(errno)};
            mStaged.clear();
            return;
        }
        if (type != fs::file_type::directory)
            throw Failure{mTarget.string() + " exists and is not a folder; nothing was written"};
        if (::renameat2(AT_FDCWD, mStaged.c_str(), AT_FDCWD, mTarget.c_str(), RENAME_EXCHANGE) != 0)
            throw Failure{"cannot move the app into " + mTarget.string() + ": " + std::strerror(errno)};
        // mStaged now names the old app, removed by the destructor.
    }

private:
    fs::path mTarget, mStaged;
};

// Copies the regular files of `from` with one of `extensions` into `to` (nothing when `from` is empty).
void CopyFiles(const std::string& from, std::initializer_list<const char*> extensions, const fs::path& to,
               const char* what) {
    if (from.empty()) return;
    std::error_code ec;
    int copied = 0;
    // A folder that cannot be opened gives an empty loop and sets `ec`, which is reported after
    // it.
    for (const auto& e : fs::directory_iterator(from, ec)) {
        const auto ext = e.path().extension().string();
        // Subfolders are not entered, and extensions are compared as written, so "A.PNG" is not
        // taken for ".png".
        if (!e.is_regular_file() || std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
        WriteBytes(to / e.path().filename(), ReadBytes(e.path().string()));
        ++copied;
    }
    if (ec) throw Failure{std::string("cannot read the ") + what + " folder " + from + ": " + ec.message()};
    // Finding nothing is only a warning; the app folder is still completed.
    if (copied == 0) std::cerr << "hotshell-pack app: warning: no " << what << " files in " << from << "\n";
}

// Each picture of `from` that CopyFiles would take, decoded as the boot screen decodes it: one
// that the device would refuse (a header claiming a size past its limits, bytes that are no
// whole picture) is refused here, before the app is written. A folder that cannot be read is
// left to CopyFiles, which says so.
void CheckPictures(const std::string& from) {
    if (from.empty()) return;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(from, ec)) {
        if (!e.is_regular_file() || e.path().extension() != ".png") continue;
        const auto bytes = ReadBytes(e.path().string());
        engine::DecodedImage image;
        std::string why;
        if (!engine::DecodePng(bytes.data(), bytes.size(), image, why))
            throw Failure{"the picture " + e.path().string() + " cannot be shown on the boot screen: " + why};
    }
}

int App(const Options& o, const char* argv0) {
    if (o.key.empty() && o.keys.empty()) throw Failure{"give the key folder (--keys DIR) or the public key (--key FILE)"};
    const auto publicHex = o.key.empty() ? std::string() : ReadText(o.key);
    if (!o.key.empty()) FromHex(publicHex, crypto_sign_PUBLICKEYBYTES, o.key);
    std::optional<hotshell::RootVersion> root;
    if (!o.keys.empty()) root = hotshell::pack::CurrentRoot(hotshell::pack::LoadKeyFolder(o.keys));
    auto module = LoadModuleFile(o.module);
    CheckEntry(o, module);
    CheckPictures(o.pictures);
    // The players' texts, checked as the boot screen reads them, and packed as given.
    std::vector<std::uint8_t> strings;
    if (!o.strings.empty()) {
        strings = ReadBytes(o.strings);
        const std::string why =
            hotshell::pack::StringsTableProblem(std::string_view(reinterpret_cast<const char*>(strings.data()), strings.size()));
        if (!why.empty()) throw Failure{"the strings table " + o.strings + " cannot be used: " + why};
    }
    StagedFolder staged(o.out);
    const fs::path& out = staged.Path();

    nlohmann::json info = {{"appversion", o.appVersion}, {"configurl", o.configUrl}};
    std::string key = publicHex;
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    if (!key.empty()) info["codekey"] = key;
    if (root) {
        // The app trusts what this root signs; the build time tells a device its clock is wrong.
        nlohmann::json keys = nlohmann::json::array();
        for (const auto& k : root->keys.keys) keys.push_back(hotshell::ToHex(k.key.data(), k.key.size()));
        info["rootkeys"] = keys;
        info["rootthreshold"] = root->keys.threshold;
        info["rootversion"] = root->version;
        info["buildtime"] = static_cast<std::uint64_t>(std::time(nullptr));
    }
    if (o.dllListLimit > 0) info["dlllistlimit"] = o.dllListLimit;
    if (o.moduleBytesLimit > 0) info["modulebyteslimit"] = o.moduleBytesLimit;
    if (o.confirmSeconds) info["confirmseconds"] = *o.confirmSeconds;
    if (o.maxFailedLaunches) info["maxfailedlaunches"] = *o.maxFailedLaunches;
    if (o.allowUnsignedConfig) info["allowunsignedconfig"] = true;
    WriteText(out / "aarversion.json", info.dump(2) + "\n");
    WriteText(out / "appversion.json", info.dump(2) + "\n");

    hotshell::ApplyDisguise(module, +1);
    WriteBytes(out / hotshell::ModuleFile(hotshell::kMainModule), module);
    for (const auto& name : hotshell::BuiltInMetadataModules()) {
        auto bytes = ReadBytes(AotFile(o, argv0, name).string());
        if (hotshell::IsDisguisedModule(name)) hotshell::ApplyDisguise(bytes, +1);
        WriteBytes(out / hotshell::ModuleFile(name), bytes);
    }
    // The boot screen's pictures sit at the top of the packaged data folder, the audio assets the
    // game loads by name in audio/ (where the host looks for them).
    CopyFiles(o.pictures, {".png"}, out, "pictures");
    if (!o.strings.empty()) WriteBytes(out / std::string(hotshell::kStringsTableFile), strings);
    CopyFiles(o.audio, {".wav", ".ogg", ".flac"}, out / "audio", "audio");
    staged.Commit();
    std::cout << "wrote app " << o.appVersion << " to " << o.out << "\n";
    return kExitDone;
}

std::optional<std::vector<std::uint8_t>> ReadIfThere(const fs::path& path) {
    std::error_code ec;
    // Only a name that does not exist gives nullopt. A file that is there but cannot be read goes
    // on to ReadBytes and fails the command, so it is not mistaken for an unpublished one.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
    return ReadBytes(path.string());
}

// The older modules' patches, checked before anything is published: a bad pair refuses the
// whole command instead of leaving a version without the patches asked for.
struct DeltaBase {
    std::string version;
    std::vector<std::uint8_t> module;  // as served
};

std::vector<DeltaBase> LoadDeltaBases(const Options& o) {
    if (o.deltaFrom.size() != o.deltaVersion.size())
        throw Failure{"--delta-from and --delta-version come in pairs (" + std::to_string(o.deltaFrom.size()) + " and " +
                      std::to_string(o.deltaVersion.size()) + " given)"};
    std::vector<DeltaBase> bases;
    for (std::size_t i = 0; i < o.deltaFrom.size(); ++i) {
        const std::string& version = o.deltaVersion[i];
        if (const auto why = hotshell::pack::VersionProblem(version); !why.empty())
            throw Failure{"--delta-version " + why};
        if (!hotshell::ModulePatchPath(hotshell::kMainModule, version, o.version))
            throw Failure{"--delta-version " + version + ": no patch from a version to itself, or to or from a version "
                          "that cannot name a file"};
        for (const auto& b : bases)
            if (b.version == version) throw Failure{"--delta-version " + version + " is given twice"};
        auto module = LoadModuleFile(o.deltaFrom[i]);
        // Patches go between modules as served, so devices patch from the bytes they hold.
        hotshell::ApplyDisguise(module, +1);
        // A device holding this version holds the published bytes; a patch from others fits none.
        const fs::path published = fs::path(o.out) / hotshell::VersionedModuleFile(hotshell::kMainModule, version);
        if (const auto held = ReadIfThere(published); held && *held != module)
            throw Failure{o.deltaFrom[i] + " is not the module published as version " + version + " (" +
                          published.string() + "); a patch from it would fit no device"};
        bases.push_back({version, std::move(module)});
    }
    return bases;
}

// The index of the patches to this version, which devices read before asking for one: the ones
// this run wrote, with those an earlier run listed or left in the folder, each only while its
// patch file is there.
void WritePatchIndex(const Options& o, const std::vector<DeltaBase>& bases,
                     const std::vector<hotshell::PatchIndexEntry>& written) {
    const fs::path index = fs::path(o.out) / *hotshell::PatchIndexPath(hotshell::kMainModule, o.version);
    const fs::path folder = index.parent_path();
    std::vector<hotshell::PatchIndexEntry> entries = written;
    const auto listed = [&](const std::string& from) {
        return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.from == from; });
    };
    const auto ofThisRun = [&](const std::string& from) {
        return std::any_of(bases.begin(), bases.end(), [&](const DeltaBase& b) { return b.version == from; });
    };
    const auto patchFile = [&](const std::string& from) {
        return fs::path(o.out) / *hotshell::ModulePatchPath(hotshell::kMainModule, from, o.version);
    };
    if (const auto old = ReadIfThere(index)) {
        std::string why;
        const auto earlier = hotshell::ParsePatchIndex(std::string_view(reinterpret_cast<const char*>(old->data()), old->size()), &why);
        if (!earlier)
            std::cerr << "hotshell-pack content: warning: " << index.string() << " cannot be read (" << why
                      << "); it is written afresh from the patches in its folder\n";
        for (const auto& e : earlier ? earlier->patches : std::vector<hotshell::PatchIndexEntry>{})
            if (!ofThisRun(e.from) && !listed(e.from)) entries.push_back(e);
    }
    // Patches left by an earlier run that no index listed: what their files and the published
    // bases say of them.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string from = e.path().stem().string();
        if (e.path().extension() != ".patch" || !e.is_regular_file() || listed(from) || ofThisRun(from) ||
            !hotshell::ModulePatchPath(hotshell::kMainModule, from, o.version))
            continue;
        const auto patch = ReadBytes(e.path().string());
        hotshell::PatchIndexEntry entry{from, patch.size(), std::nullopt, std::nullopt, ""};
        if (const auto method = hotshell::PatchMethodOf(patch.data(), patch.size()))
            entry.method = hotshell::PatchMethodName(*method);
        if (const auto base = ReadIfThere(fs::path(o.out) / hotshell::VersionedModuleFile(hotshell::kMainModule, from))) {
            entry.baseBytes = base->size();
            entry.base = engine::Sha256::Of(base->data(), base->size());
        }
        entries.push_back(std::move(entry));
    }
    std::erase_if(entries, [&](const auto& e) { return !fs::is_regular_file(patchFile(e.from), ec); });
    if (entries.size() > hotshell::kPatchIndexMaxEntries)
        throw Failure{"more than " + std::to_string(hotshell::kPatchIndexMaxEntries) + " patches to version " + o.version +
                      " in " + folder.string() + "; remove the patches from versions no device holds any more"};
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
    WriteText(index, hotshell::FormatPatchIndex({entries}));
    std::cout << "wrote " << index.string() << " (" << entries.size() << (entries.size() == 1 ? " patch" : " patches")
              << ")\n";
}

// Compressed copies for a server that sends them as they are, and the patches from older versions.
void WriteCopiesAndPatches(const Options& o, const fs::path& file, const std::vector<std::uint8_t>& module,
                           const std::vector<DeltaBase>& bases) {
    std::string error;
    if (!hotshell::WritePrecompressedCopies(file.string(), &error)) throw Failure{error};
    std::cout << "wrote " << file.string() << ".gz and .zst\n";
    std::vector<hotshell::PatchIndexEntry> written;
    for (const auto& base : bases) {
        // Every method asked for, the smallest kept; the others' sizes are said beside it.
        std::optional<std::vector<std::uint8_t>> best;
        hotshell::PatchMethod bestMethod{};
        std::string others;
        for (const hotshell::PatchMethod method : hotshell::kPatchMethods) {
            if (o.patchMethod != "smallest" && o.patchMethod != hotshell::PatchMethodName(method)) continue;
            auto patch = hotshell::MakePatch(method, base.module.data(), base.module.size(), module.data(),
                                             module.size(), &error);
            if (!patch) {
                // A method that cannot make this pair (too many control entries for one in place)
                // leaves it to the others.
                if (o.patchMethod != "smallest") throw Failure{error};
                others += "; " + std::string(hotshell::PatchMethodName(method)) + " none (" + error + ")";
                continue;
            }
            if (best && patch->size() >= best->size()) {
                others += "; " + std::string(hotshell::PatchMethodName(method)) + " " + std::to_string(patch->size());
                continue;
            }
            if (best)
                others += "; " + std::string(hotshell::PatchMethodName(bestMethod)) + " " + std::to_string(best->size());
            best = std::move(patch);
            bestMethod = method;
        }
        const fs::path path = fs::path(o.out) / *hotshell::ModulePatchPath(hotshell::kMainModule, base.version, o.version);
        if (!best) throw Failure{"no patch from " + base.version + ": no method can make one" + others};
        if (best->size() >= module.size()) {
            // A device refuses it, and the module itself costs no more: none is published.
            std::error_code ec;
            fs::remove(path, ec);
            std::cout << "no patch from " << base.version << ": the smallest (" << best->size() << " bytes by "
                      << hotshell::PatchMethodName(bestMethod) << ") is not smaller than the module (" << module.size()
                      << ")\n";
            continue;
        }
        WriteBytes(path, *best);
        std::cout << "wrote " << path.string() << " (" << best->size() << " bytes by "
                  << hotshell::PatchMethodName(bestMethod) << others << "; the module is " << module.size() << ")\n";
        written.push_back({base.version, best->size(), base.module.size(),
                           engine::Sha256::Of(base.module.data(), base.module.size()),
                           std::string(hotshell::PatchMethodName(bestMethod))});
    }
    if (!bases.empty()) WritePatchIndex(o, bases, written);
}

// Two packers publishing into one folder take turns: a lock on the folder itself (so nothing
// extra lands in the content), held while the object lives.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder) {
        std::string error;
        if (!engine::files::CreateDirectory(folder.string(), &error)) throw Failure{error};
        mFd.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!mFd || ::flock(mFd.Get(), LOCK_EX) != 0) {
            const int err = errno;
            throw Failure{"cannot lock " + folder.string() + ": " + std::strerror(err)};
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    engine::UniqueFd mFd;  // closing it releases the lock
};

int KeyedContent(const Options& o);

int Content(const Options& o) {
    if (const auto why = hotshell::pack::VersionProblem(o.version); !why.empty())
        throw Failure{"--version " + why};
    if (!o.keys.empty()) return KeyedContent(o);
    if (o.key.empty()) throw Failure{"give the key folder (--keys DIR) or the secret key (--key FILE)"};
    auto sk = FromHex(ReadText(o.key), crypto_sign_SECRETKEYBYTES, o.key);
    auto module = LoadModuleFile(o.module);
    CheckEntry(o, module);
    hotshell::ApplyDisguise(module, +1);
    const auto bases = LoadDeltaBases(o);

    const auto sig = hotshell::SignModule(module.data(), module.size(), o.version, sk.data());
    sodium_memzero(sk.data(), sk.size());
    const fs::path file = fs::path(o.out) / hotshell::VersionedModuleFile(hotshell::kMainModule, o.version);
    const fs::path sigFile = file.string() + ".sig";
    // The check below and the writes after it are one step.
    const FolderLock lock(file.parent_path());
    // Devices may already hold the published module of this version; other bytes under its name
    // would never reach them and would fail the signature check on the others.
    const auto oldModule = ReadIfThere(file);
    const auto oldSig = ReadIfThere(sigFile);
    if (oldModule || oldSig) {
        if (oldModule == module && oldSig == sig) {
            std::cout << file.string() << " is already published with these bytes\n";
            WriteCopiesAndPatches(o, file, module, bases);
            return kExitDone;
        }
        if (!o.force)
            throw Failure{"version " + o.version + " is already published in " + o.out +
                          " with other bytes; publish a new version (--force replaces it)"};
        std::cerr << "hotshell-pack content: warning: replacing the published version " << o.version << "\n";
    }
    // The module first: until the signature follows, a client refuses the pair, never takes it.
    WriteBytes(file, module);
    WriteBytes(sigFile, sig);
    std::cout << "wrote " << file.string() << " and its signature\n";
    WriteCopiesAndPatches(o, file, module, bases);
    return kExitDone;
}

// Content signed by the release code keys of the key folder (FILE.sigs), and with --legacy-key
// also as apps packed before the key list check it (FILE.sig).
int KeyedContent(const Options& o) {
    const auto list = hotshell::pack::LoadKeyFolder(o.keys);
    auto module = LoadModuleFile(o.module);
    CheckEntry(o, module);
    hotshell::ApplyDisguise(module, +1);
    const auto bases = LoadDeltaBases(o);
    const auto message = hotshell::ModuleMessage(engine::Sha256::Of(module.data(), module.size()), o.version);
    const auto sigs = hotshell::EncodeCodeSignatures(
        hotshell::pack::SignWithRole(o.keys, list.body.code, "code", message));
    std::optional<std::vector<std::uint8_t>> legacy;
    if (!o.legacyKey.empty()) {
        auto sk = FromHex(ReadText(o.legacyKey), crypto_sign_SECRETKEYBYTES, o.legacyKey);
        legacy = hotshell::SignModule(module.data(), module.size(), o.version, sk.data());
        sodium_memzero(sk.data(), sk.size());
    }
    const fs::path file = fs::path(o.out) / hotshell::VersionedModuleFile(hotshell::kMainModule, o.version);
    const FolderLock lock(file.parent_path());
    if (const auto oldModule = ReadIfThere(file); oldModule && *oldModule != module) {
        if (!o.force)
            throw Failure{"version " + o.version + " is already published in " + o.out +
                          " with other bytes; publish a new version (--force replaces it)"};
        std::cerr << "hotshell-pack content: warning: replacing the published version " << o.version << "\n";
    } else if (oldModule) {
        // The same module: its signatures are made anew (after the release keys changed).
        std::cout << file.string() << " is already published with these bytes; its signatures are renewed\n";
    }
    WriteBytes(file, module);
    WriteBytes(file.string() + ".sigs", sigs);
    std::cout << "wrote " << file.string() << " and its signatures (" << file.filename().string()
              << ".sigs, by the release code keys of key list version " << list.body.version << ")\n";
    if (legacy) {
        WriteBytes(file.string() + ".sig", *legacy);
        std::cout << "also wrote " << file.filename().string() << ".sig with the legacy key " << o.legacyKey
                  << ", for apps packed before the key list (--legacy-key); drop it once no such app is in use\n";
    }
    WriteCopiesAndPatches(o, file, module, bases);
    return kExitDone;
}

// The sequence of a signed publication: from --restart-sequence, or above the one of the .sig
// file it replaces once that verifies for the document beside it (a planted one must not set it).
// Refuses, with what to do, when there is no sequence it can trust or none above the last.
std::uint64_t PublicationSequence(const Options& o, const fs::path& documentPath, const std::string& document,
                                  const hotshell::PublicKey& key) {
    using State = hotshell::PreviousConfigSignature::State;
    const fs::path sigPath = documentPath.string() + ".sig";
    const auto previousDocument = ReadIfThere(documentPath);
    const auto previous = hotshell::CheckPreviousConfigSignature(ReadIfThere(sigPath), previousDocument, key);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::string restart = "start the sequence afresh with --restart-sequence clock (the clock's seconds) or "
                                "--restart-sequence N";
    const std::string claimed =
        previous.signature ? " (sequence " + std::to_string(previous.signature->sequence) + ")" : std::string();
    if (!o.restartSequence.empty()) {
        const bool clock = o.restartSequence == "clock";
        const std::uint64_t start = clock ? now : std::stoull(o.restartSequence);
        std::cerr << "hotshell-pack config: starting the sequence afresh at " << start
                  << (clock ? " (the clock's seconds)" : "") << " (--restart-sequence)"
                  << (previous.signature ? ", not above the one of " + sigPath.string() + claimed : std::string())
                  << "\n";
        if (previous.state != State::Verified) return start;
        const std::uint64_t before = previous.signature->sequence;
        if (start == before && previousDocument != std::vector<std::uint8_t>(document.begin(), document.end()))
            throw Failure{"refused: sequence " + std::to_string(start) + " already signs the document in " +
                          documentPath.string() + "; a device that took it must never take another document at it. "
                          "Nothing was written; give a sequence above " + std::to_string(before)};
        if (start < before)
            std::cerr << "hotshell-pack config: warning: devices that took sequence " << before
                      << " refuse this configuration (and every one below " << before << ")\n";
        return start;
    }
    switch (previous.state) {
        case State::None:
            return now;
        case State::Verified:
            if (const auto next = hotshell::NextConfigSequence(previous.signature->sequence, now)) return *next;
            throw Failure{"refused: the sequence cannot rise: " + sigPath.string() + claimed +
                          " is the highest there is, and a second document at one sequence is never signed. "
                          "Nothing was written. To go on, " + restart + "; devices that took sequence " +
                          std::to_string(previous.signature->sequence) +
                          " keep refusing every lower one until their config.seq is removed"};
        case State::Malformed:
            throw Failure{"refused: " + sigPath.string() + " is not a configuration signature, so the sequence it "
                          "would carry cannot be trusted. Nothing was written. If it is damaged, " + restart};
        case State::NoDocument:
            throw Failure{"refused: " + sigPath.string() + claimed + " cannot be checked: the document it signs, " +
                          documentPath.string() + ", cannot be read, so its sequence cannot be trusted. Nothing "
                          "was written. If the document was removed on purpose, " + restart};
        case State::DoesNotVerify:
            break;
    }
    throw Failure{"refused: " + sigPath.string() + claimed + " does not verify under this key for " +
                  documentPath.string() + ", so its sequence cannot be trusted (a planted file could lift it "
                  "beyond reach). Nothing was written. If the key was replaced or the document published "
                  "without --key since, " + restart};
}

// The configuration signed by the release configuration keys (FILE.sigs: sequence, expiry,
// signatures), the key list copied beside it (keys.json), and with --legacy-key the signature
// apps packed before the key list check (FILE.sig, at the same sequence).
int KeyedConfig(const Options& o, const std::string& encoded) {
    const fs::path out = o.out;
    const fs::path folder = out.parent_path().empty() ? fs::path(".") : out.parent_path();
    const FolderLock lock(folder);
    const auto list = hotshell::pack::LoadKeyFolder(o.keys);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // The sequence rises above the one this document's last signatures carry, once a key of this
    // folder (listed now or before) made them: a planted file must not lift it out of reach.
    std::optional<std::uint64_t> previous;
    const fs::path sigsPath = o.out + ".sigs";
    if (const auto old = ReadIfThere(sigsPath); old && o.restartSequence.empty()) {
        const auto parsed = hotshell::ParseConfigSignatures(old->data(), old->size());
        const auto oldDocument = ReadIfThere(out);
        const bool ours = parsed && oldDocument &&
                          hotshell::CountValidSignatures(
                              hotshell::pack::KnownKeys(o.keys, "config"),
                              hotshell::ConfigMessage(oldDocument->data(), oldDocument->size(), parsed->sequence,
                                                      parsed->expires),
                              parsed->signatures) > 0;
        if (!ours)
            throw Failure{"refused: " + sigsPath.string() + " does not verify under a configuration key of " + o.keys +
                          " for " + out.string() + ", so its sequence cannot be trusted. Nothing was written. "
                          "Start the sequence afresh with --restart-sequence clock or --restart-sequence N"};
        previous = parsed->sequence;
    }
    std::uint64_t sequence = 0;
    if (!o.restartSequence.empty()) {
        sequence = o.restartSequence == "clock" ? now : std::stoull(o.restartSequence);
        std::cerr << "hotshell-pack config: starting the sequence afresh at " << sequence << " (--restart-sequence)\n";
    } else if (const auto next = hotshell::NextConfigSequence(previous, now)) {
        sequence = *next;
    } else {
        throw Failure{"refused: the sequence cannot rise above " + std::to_string(*previous) + ". Nothing was written"};
    }
    std::vector<std::uint8_t> sk;
    if (!o.legacyKey.empty()) {
        sk = FromHex(ReadText(o.legacyKey), crypto_sign_SECRETKEYBYTES, o.legacyKey);
        try {
            // The legacy signature keeps its own rule; both carry the higher of the two sequences.
            sequence = std::max(sequence, PublicationSequence(o, out, encoded, hotshell::PublicKeyOfSecret(sk.data())));
        } catch (...) {
            sodium_memzero(sk.data(), sk.size());
            throw;
        }
    }
    const std::uint64_t expires = o.expiresAt ? *o.expiresAt : now + std::uint64_t(o.expiresDays) * 86400;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded.data());
    hotshell::ConfigSignatures sigs{sequence, expires, {}};
    try {
        sigs.signatures = hotshell::pack::SignWithRole(o.keys, list.body.config, "config",
                                                       hotshell::ConfigMessage(bytes, encoded.size(), sequence, expires));
    } catch (...) {
        sodium_memzero(sk.data(), sk.size());
        throw;
    }
    WriteText(out, encoded);
    std::cout << "wrote " << o.out << "\n";
    WriteBytes(sigsPath, hotshell::EncodeConfigSignatures(sigs));
    std::cout << "wrote " << sigsPath.string() << " (sequence " << sequence << ", expires "
              << hotshell::ExpiryText(expires) << ")\n";
    const fs::path keysOut = folder / hotshell::kKeyListFileName;
    WriteBytes(keysOut, ReadBytes((fs::path(o.keys) / hotshell::kKeyListFileName).string()));
    std::cout << "wrote " << keysOut.string() << " (key list version " << list.body.version << ", expires "
              << hotshell::ExpiryText(list.body.expires) << ")\n";
    if (!sk.empty()) {
        const auto sig = hotshell::EncodeConfigSignature(hotshell::SignConfig(bytes, encoded.size(), sequence, sk.data()));
        sodium_memzero(sk.data(), sk.size());
        WriteBytes(o.out + ".sig", sig);
        std::cout << "also wrote " << o.out << ".sig (sequence " << sequence << ") with the legacy key " << o.legacyKey
                  << ", for apps packed before the key list (--legacy-key)\n";
    }
    return kExitDone;
}

int Config(const Options& o) {
    const std::string text = ReadText(o.in);
    std::string why;
    const auto parsed = hotshell::pack::ParseJson(text, &why);
    if (!parsed) throw Failure{o.in + " is not valid JSON: " + why};
    const nlohmann::json& document = *parsed;
    for (const auto& p : hotshell::pack::UnknownConfigKeys(document))
        std::cerr << "hotshell-pack config: warning: " << o.in << ": " << Describe(p) << "\n";
    const auto problems = hotshell::pack::CheckServerConfig(document);
    if (!problems.empty()) {
        for (const auto& p : problems) std::cerr << "hotshell-pack config: " << o.in << ": " << Describe(p) << "\n";
        throw Failure{"refused: the boot cannot use this document (" + std::to_string(problems.size()) + " problem" +
                      (problems.size() == 1 ? ")" : "s)")};
    }
    const std::string encoded = Encryption::Black(text);
    const fs::path out = o.out;
    if (!o.keys.empty()) return KeyedConfig(o, encoded);
    if (o.key.empty()) {
        WriteText(out, encoded);
        std::cout << "wrote " << o.out << "\n";
        return kExitDone;
    }
    const fs::path sigPath = o.out + ".sig";
    // Reading the signature it replaces and writing the new one are one step: two publishers at
    // once would otherwise both take the sequence after it, for two documents.
    const FolderLock lock(out.parent_path().empty() ? fs::path(".") : out.parent_path());
    auto sk = FromHex(ReadText(o.key), crypto_sign_SECRETKEYBYTES, o.key);
    std::uint64_t sequence = 0;
    try {
        sequence = PublicationSequence(o, out, encoded, hotshell::PublicKeyOfSecret(sk.data()));
    } catch (...) {
        sodium_memzero(sk.data(), sk.size());
        throw;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded.data());
    const auto sig = hotshell::EncodeConfigSignature(hotshell::SignConfig(bytes, encoded.size(), sequence, sk.data()));
    sodium_memzero(sk.data(), sk.size());
    WriteText(out, encoded);
    std::cout << "wrote " << o.out << "\n";
    WriteBytes(sigPath, sig);
    std::cout << "wrote " << sigPath.string() << " (sequence " << sequence << ")\n";
    return kExitDone;
}

int Verify(const Options& o) {
    hotshell::pack::VerifyContext context;
    context.content = o.content;
    context.app = o.app;
    context.config = o.config.empty() ? context.content / "config.txt" : fs::path(o.config);
    const auto problems = hotshell::pack::Verify(context);
    for (const auto& n : context.notes) std::cout << "note: " << Describe(n) << "\n";
    if (problems.empty()) {
        std::cout << "ok: " << o.content << " would boot the app in " << o.app;
        if (context.configSequence) std::cout << " (configuration signed, sequence " << *context.configSequence << ")";
        if (context.trust && context.trust->keys)
            std::cout << " (key list version " << context.trust->keys->body.version << ", root version "
                      << context.trust->keys->rootVersion << ")";
        std::cout << "\n";
        return kExitDone;
    }
    for (const auto& p : problems) std::cout << "problem: " << Describe(p) << "\n";
    std::cerr << "hotshell-pack verify: " << problems.size() << " problem" << (problems.size() == 1 ? "" : "s")
              << "; this content would not boot this app\n";
    return kExitProblems;
}

// Why 127.0.0.1:port cannot be listened on, asked of the system directly.
std::string ListenProblem(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays if the attempt succeeds after all, for instance because the port became free in the
    // meantime.
    std::string why = "unknown reason";
    // errno is read before close, which could change it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) why = std::strerror(errno);
    ::close(fd);
    return why;
}

// A signal handler is a plain function and can capture nothing, so it finds the running server
// here.
httplib::Server* gServer = nullptr;

// Answers a content path with the file below `dir`, or 404. The file is read as it goes out (a
// module runs to hundreds of MiB), ranges included.
void ServeFile(const std::string& dir, const httplib::Request& req, httplib::Response& res) {
    auto file = std::make_shared<engine::UniqueFd>(
        engine::files::OpenRegularFileBeneath(dir, std::string_view(req.path).substr(1)));
    struct stat st {};
    if (!*file || ::fstat(file->Get(), &st) != 0) {
        res.status = 404;
        return;
    }
    const std::string& path = req.path;
    const char* type = path.ends_with(".txt") ? "text/plain" : path.ends_with(".png") ? "image/png"
                                                                                       : "application/octet-stream";
    if (st.st_size == 0) {
        res.set_content("", type);
        return;
    }
    res.set_content_provider(static_cast<std::size_t>(st.st_size), type,
                             [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 char buf[64 * 1024];
                                 const ssize_t n = ::pread(file->Get(), buf, std::min(length, sizeof buf),
                                                           static_cast<off_t>(offset));
                                 return n > 0 && sink.write(buf, static_cast<std::size_t>(n));
                             });
}

int Serve(const Options& o) {
    if (!fs::is_directory(o.dir)) throw Failure{o.dir + " is not a folder"};
    if (const std::string key = hotshell::FindSecretKeyFile(o.dir); !key.empty())
        throw Failure{"refusing to serve " + o.dir + ": it holds the signing secret " + key + "; keep keys elsewhere"};
    if (o.checkOnly) return kExitDone;
    httplib::Server server;
    // Small answers (a signature, the configuration) go out at once instead of waiting out the
    // client's delayed acknowledgement behind their headers.
    server.set_tcp_nodelay(true);
    // Address reuse only (a restart after a stop binds at once), never port reuse: with it a
    // second serve on this port would start and take half the requests for its own folder.
    server.set_socket_options([](socket_t sock) {
        const int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    // Each answer is a regular file inside the folder, opened through no link at any part of its
    // path: a link there to a key or a system file is not found, whatever its name.
    server.Get(R"(/.*)", [dir = o.dir](const httplib::Request& req, httplib::Response& res) { ServeFile(dir, req, res); });
    // Only what the shell fetches goes out: a key file or anything else in the folder is not found.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (hotshell::IsContentPath(req.path)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 404;
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::cerr << "serve: " << req.method << " " << req.path << " " << res.status << "\n";
    });
    const int port = o.port > 0 ? (server.bind_to_port("127.0.0.1", o.port) ? o.port : -1)
                                : server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw Failure{"cannot listen on 127.0.0.1:" + std::to_string(o.port) + ": " + ListenProblem(o.port)};
    if (!o.portFile.empty()) WriteText(o.portFile, std::to_string(port) + "\n");
    std::cout << "serving " << o.dir << " on http://127.0.0.1:" << port << std::endl;
    gServer = &server;
    std::signal(SIGINT, [](int) { if (gServer) gServer->stop(); });
    std::signal(SIGTERM, [](int) { if (gServer) gServer->stop(); });
    server.listen_after_bind();
    return kExitDone;
}

// The preview's drawing takes its arguments by name, as "--name" gives them.
int Preview(const Options& o) {
    // The app and output are passed in any case, the rest only when given. PreviewCommand tests
    // some names by presence: an empty "profiles" would be opened as a path and an empty "show"
    // refused.
    std::map<std::string, std::string> args = {{"app", o.app}, {"out", o.out}};
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"device", o.device},
                                      {"orientation", o.orientation}, {"cell", o.cell}, {"show", o.show},
                                      {"profiles", o.profiles}})
        if (!value.empty()) args.emplace(name, value);
    // Only the presence of "all" counts; the value is not read.
    if (o.all) args.emplace("all", "1");
    try {
        return PreviewCommand(args);
    } catch (const std::runtime_error& e) {
        throw Failure{e.what()};
    }
}

// The whole command line, one command after another; `run` is set to the chosen command.
// The callbacks keep pointers: they run during parsing, while main's objects live.
// A command-line check: a whole number above 0 of at most `digits` digits.
CLI::Validator PositiveWholeNumber(std::size_t digits) {
    return CLI::Validator(
        [digits](std::string& v) {
            // The order of the tests matters: stoull runs only on a text that is all digits and no
            // longer than `digits`, so it cannot throw here. "0" and "-5" are refused, "007"
            // passes as 7.
            const bool ok = !v.empty() && v.size() <= digits && v.find_first_not_of("0123456789") == std::string::npos &&
                            std::stoull(v) > 0;
            // An empty string tells CLI11 that the value is accepted; other text is the error.
            return ok ? std::string() : "takes a positive whole number, not '" + v + "'";
        },
        "", "");
}

void DefineCommands(CLI::App& cli, Options& options, std::function<int()>& chosen, const char* argv0) {
    Options* const opt = &options;
    std::function<int()>* const run = &chosen;
    // A one-line summary for the command list; the details under the command's own help.
    auto command = [&](const char* name, const char* summary, const char* details, std::function<int()> body) {
        CLI::App* c = cli.add_subcommand(name, summary);
        c->footer(std::string(details) + "\n" + kFooter);
        c->callback([run, body = std::move(body)] { *run = body; });
        return c;
    };
    Options& o = options;

    CLI::App* keygen = command("keygen", "make the signing key pair",
                               "Writes DIR/codekey.secret (owner-only, never printed; keep it off the content server)\n"
                               "and DIR/codekey.public, which goes into the app. Refuses to replace an existing pair.\n",
                               [opt] { return Keygen(*opt); });
    keygen->add_option("--out", o.out, "folder of the key pair")->required()->type_name("DIR");
    keygen->add_flag("--force", o.force, "replace an existing pair (apps already shipped keep the old key)");

    CLI::App* app = command("app", "write an app's packaged data folder",
                            "Writes both version files (with the public key under \"codekey\"), table/vantrel.bytes\n"
                            "from the module, table/<name>.bytes for every module the shell loads metadata for,\n"
                            "the boot screen's pictures beside them and the game's audio in audio/.\n",
                            [opt, argv0] { return App(*opt, argv0); });
    app->add_option("--out", o.out, "the app's packaged data folder")->required()->type_name("DIR");
    // The app's version also names its own code version (a file name on the device and on the
    // server), so it is held to what a code version may be.
    app->add_option("--app-version", o.appVersion, "the app's version")
        ->required()
        ->check(CLI::Validator(
            [](std::string& v) {
                const std::string why = hotshell::pack::VersionProblem(v);
                return why.empty() ? why : why + ": '" + v + "'";
            },
            "", ""))
        ->type_name("V");
    app->add_option("--config-url", o.configUrl, "address of the configuration document (http://, https:// or file://)")
        ->required()
        ->check(CLI::Validator(
            [](std::string& v) {
                bool ok = false;
                for (const char* scheme : {"http://", "https://", "file://"})
                    ok |= v.rfind(scheme, 0) == 0 && v.size() > std::strlen(scheme);
                for (unsigned char c : v) ok &= c > 0x20 && c != 0x7f;
                return ok ? std::string()
                          : "must be an http://, https:// or file:// address without spaces, not '" + v + "'";
            },
            "", ""))
        ->type_name("URL");
    app->add_option("--key", o.key, "the public key file (codekey.public) of an app without a key folder")
        ->type_name("PUBLIC");
    app->add_option("--keys", o.keys, "the key folder (keys init): the app ships its current root keys and\n"
                                      "takes what the key list's release keys sign")
        ->type_name("DIR");
    app->add_option("--module", o.module, "the game's main code module, shipped as its first code version")
        ->required()->type_name("LIB.so");
    app->add_option("--aot", o.aot, "folder of the metadata files (default: the build's aot folder, else the\n"
                                    "shell's libraries this packer runs with)")
        ->type_name("DIR");
    app->add_option("--pictures", o.pictures, "folder whose .png pictures the boot screen shows")->type_name("DIR");
    app->add_option("--strings", o.strings,
                    "strings table of the boot screen's texts by language (JSON: {\"fr\": {\"retry\": \"Réessayer\"}});\n"
                    "the design's texts stay the default and what the log shows")
        ->type_name("FILE");
    app->add_option("--audio", o.audio, "folder of the audio assets the game plays by name (.wav, .ogg, .flac)")
        ->type_name("DIR");
    app->add_option_function<std::string>(
           "--dll-list-limit", [opt](const std::string& v) { opt->dllListLimit = static_cast<unsigned>(std::stoul(v)); },
           "most extra modules a configuration may name (default 256)")
        ->check(PositiveWholeNumber(9))
        ->type_name("N");
    app->add_option_function<std::string>(
           "--module-bytes-limit", [opt](const std::string& v) { opt->moduleBytesLimit = std::stoull(v); },
           "largest main module a download takes, in bytes (default 536870912)")
        ->check(PositiveWholeNumber(15))
        ->type_name("BYTES");
    // Checked as the shell checks the app's "confirmseconds" and "maxfailedlaunches".
    app->add_option_function<std::string>(
           "--confirm-seconds", [opt](const std::string& v) { opt->confirmSeconds = std::stod(v); },
           "seconds of frames a launch must run to count as good when the game does not confirm it\n"
           "(above 0, up to 3600; default 10)")
        ->check(CLI::Validator(
            [](std::string& v) {
                double seconds = 0;
                const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
                const bool ok = ec == std::errc() && end == v.data() + v.size() && CAppInfo::UsableConfirmSeconds(seconds);
                return ok ? std::string() : "takes a number of seconds above 0 and up to 3600, not '" + v + "'";
            },
            "", ""))
        ->type_name("S");
    app->add_option_function<std::string>(
           "--max-failed-launches", [opt](const std::string& v) { opt->maxFailedLaunches = std::stoll(v); },
           "launches that never become good before a code version is given up (1 to 100; default 2)")
        ->check(CLI::Validator(
            [](std::string& v) {
                long long n = 0;
                const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                const bool ok = ec == std::errc() && end == v.data() + v.size() && CAppInfo::UsableMaxFailedLaunches(n);
                return ok ? std::string() : "takes a whole number from 1 to 100, not '" + v + "'";
            },
            "", ""))
        ->type_name("N");
    app->add_flag("--skip-entry-check", o.skipEntryCheck, "take a module the shell cannot enter (for tests)");
    app->add_flag("--allow-unsigned-config", o.allowUnsignedConfig,
                  "also take a configuration without a valid signature (for a server that cannot serve\n"
                  "config.txt.sig); otherwise only one signed with this key is taken");

    CLI::App* content = command("content", "publish a code version of the main module",
                                "Writes DIR/table/vantrel.V.bytes and its signature vantrel.V.bytes.sig, with .gz and\n"
                                ".zst copies of the module for a server that sends them as they are. Refuses to\n"
                                "replace a published version with other bytes. Each --delta-from OLD.so with its\n"
                                "--delta-version OLD also writes DIR/table/vantrel.V.from/OLD.patch, which a device\n"
                                "holding OLD downloads instead of the whole module: made by each patch method, the\n"
                                "smallest kept (or by the one --patch-method names), and said which and how large.\n",
                                [opt] { return Content(*opt); });
    content->add_option("--out", o.out, "the content folder")->required()->type_name("DIR");
    content->add_option("--version", o.version, "the code version")->required()->type_name("V");
    content->add_option("--key", o.key, "the secret key file (codekey.secret) of an app without a key folder")
        ->type_name("SECRET");
    CLI::Option* contentKeys =
        content->add_option("--keys", o.keys, "the key folder: sign with its release code keys (FILE.sigs)")
            ->type_name("DIR");
    content->add_option("--legacy-key", o.legacyKey, "with --keys: also sign with this old secret key (FILE.sig), for\n"
                                                     "apps packed before the key list")
        ->needs(contentKeys)
        ->type_name("SECRET");
    content->add_option("--module", o.module, "the game's main code module")->required()->type_name("LIB.so");
    content->add_flag("--force", o.force, "replace a published version (devices that have it keep theirs)");
    content->add_flag("--skip-entry-check", o.skipEntryCheck,
                      "publish a module the shell cannot enter (a failed update staged on purpose)");
    content->add_option("--delta-from", o.deltaFrom, "an older module to write a patch from (repeatable, each with\n"
                                                     "a --delta-version)")
        ->type_name("OLD.so");
    content->add_option("--delta-version", o.deltaVersion, "the code version of the --delta-from in the same place")
        ->type_name("OLD_VERSION");
    content->add_option("--patch-method", o.patchMethod, "how patches are made: smallest (default) tries every method\n"
                                                         "and keeps the smallest; prefix, bytediff or inplace forces one")
        ->check(CLI::IsMember({"smallest", "prefix", "bytediff", "inplace"}))
        ->type_name("METHOD");

    CLI::App* config = command("config", "check and encode the configuration document",
                               "Checks the plain document against what the boot reads (every key, its type, safe\n"
                               "module names), names each problem and refuses; else writes it encoded as the shell\n"
                               "fetches it. With --key it also writes FILE.sig, its signature with a sequence number\n"
                               "above the one of the FILE.sig it replaces, once that one verifies for FILE under the\n"
                               "key (else it refuses); a device refuses a configuration older than one it has taken.\n",
                               [opt] { return Config(*opt); });
    config->add_option("--in", o.in, "the plain JSON document")->required()->type_name("PLAIN.json");
    config->add_option("--out", o.out, "the encoded document to serve (config.txt)")->required()->type_name("FILE");
    CLI::Option* configKeys =
        config->add_option("--keys", o.keys, "the key folder: sign with its release configuration keys (FILE.sigs,\n"
                                             "with a sequence and an expiry) and write its keys.json beside FILE")
            ->type_name("DIR");
    config->add_option("--key", o.key, "the secret key file (codekey.secret): also sign it, in FILE.sig")
            ->excludes(configKeys)
            ->type_name("SECRET");
    config->add_option("--legacy-key", o.legacyKey, "with --keys: also sign with this old secret key (FILE.sig), for\n"
                                                    "apps packed before the key list")
        ->needs(configKeys)
        ->type_name("SECRET");
    config->add_option("--expires-days", o.expiresDays, "with --keys: days the signed configuration holds (default 90);\n"
                                                        "past it devices enter the code they hold and update nothing")
        ->check(CLI::Range(1u, 3650u))
        ->needs(configKeys)
        ->type_name("DAYS");
    config->add_option_function<std::string>(
           "--expires-at", [opt](const std::string& v) { opt->expiresAt = std::stoull(v); },
           "with --keys: the expiry as Unix seconds (instead of --expires-days)")
        ->check(PositiveWholeNumber(19))
        ->needs(configKeys)
        ->type_name("SECONDS");
    config->add_option("--restart-sequence", o.restartSequence,
                       "start the sequence afresh at N, or at the clock's seconds, instead of above the one\n"
                       "of the FILE.sig it replaces (for a FILE.sig that does not verify, or one at the top)")
        ->check(CLI::Validator(
            [](std::string& v) {
                const bool number = !v.empty() && v.size() <= 20 && v.find_first_not_of("0123456789") == std::string::npos &&
                                    (v.size() < 20 || v <= "18446744073709551615");
                return v == "clock" || number ? std::string() : "takes 'clock' or a whole number, not '" + v + "'";
            },
            "", ""))
        ->type_name("N|clock");
    // Either key signs with a sequence: one of them must come with it.
    config->parse_complete_callback([opt] {
        if (!opt->restartSequence.empty() && opt->key.empty() && opt->keys.empty())
            throw CLI::RequiresError("--restart-sequence", "--key");
    });

    CLI::App* verify = command("verify", "check that a content folder would boot an app",
                               "The configuration decodes and has what the boot reads, the app's version has an\n"
                               "entry, its main module is there with a signature the app's key accepts for its\n"
                               "version, every module the boot loads ships with the app, and the configuration's\n"
                               "signature (config.txt.sig) verifies under the app's key when the app requires one,\n"
                               "and each patch to its version, applied to the older module it names (in the content\n"
                               "or the app), gives a module that verifies.\n"
                               "Prints each problem.\n",
                               [opt] { return Verify(*opt); });
    verify->add_option("--content", o.content, "the content folder")->required()->type_name("DIR");
    verify->add_option("--app", o.app, "the app's packaged data folder")->required()->type_name("DIR");
    verify->add_option("--config", o.config, "the encoded configuration (default: DIR/config.txt)")->type_name("FILE");

    CLI::App* serve = command("serve", "serve a content folder on loopback",
                              "Serves the content files below DIR (configuration documents and their signatures,\n"
                              "table/ modules and signatures, pictures; never key files) on http://127.0.0.1:N until\n"
                              "interrupted; only regular files, never through a link. Refuses a folder that holds\n"
                              "codekey.secret or a link to a secret key.\n",
                              [opt] { return Serve(*opt); });
    serve->add_option("--dir", o.dir, "the folder to serve")->required()->type_name("DIR");
    serve->add_option("--port", o.port, "the port; 0 or absent: any free one")
        ->check(CLI::Range(0, 65535))->type_name("N");
    serve->add_option("--port-file", o.portFile, "write the port to FILE once listening")->type_name("FILE");
    serve->add_flag("--check", o.checkOnly, "only check that DIR may be served (status 0) or say why not (1)");

    CLI::App* keys = cli.add_subcommand("keys", "the root and release keys and the key list");
    keys->footer(std::string("keys init makes the root keys and the release keys (code, configuration) in DIR and the\n"
                             "key list they sign (DIR/keys.json); keys rotate replaces the release keys or the root;\n"
                             "keys revoke removes one release key; keys status shows the list. Secret files are\n"
                             "owner-only and never overwritten; only init, rotate and revoke need the root secrets.\n") +
                 kFooter);
    keys->require_subcommand(1);
    hotshell::pack::KeysOptions* const k = &o.keyCommand;
    auto keysCommand = [&](const char* name, const char* summary, std::function<int()> body) {
        CLI::App* c = keys->add_subcommand(name, summary);
        c->footer(kFooter);
        c->callback([run, body = std::move(body)] { *run = body; });
        c->add_option("--dir", k->dir, "the key folder")->required()->type_name("DIR");
        return c;
    };
    CLI::App* init = keysCommand("init", "make the root and release keys and the first key list",
                                 [k] { return hotshell::pack::KeysInit(*k); });
    init->add_option("--root-keys", k->rootKeys, "how many root keys (default 1)")->check(CLI::Range(1u, 16u));
    init->add_option("--root-threshold", k->rootThreshold, "how many root keys must sign (default 1)")
        ->check(CLI::Range(1u, 16u));
    init->add_option("--release-keys", k->releaseKeys, "how many code and configuration keys each (default 1)")
        ->check(CLI::Range(1u, 16u));
    init->add_option("--release-threshold", k->releaseThreshold, "how many of them must sign (default 1)")
        ->check(CLI::Range(1u, 16u));
    CLI::App* rotate = keysCommand("rotate", "replace the release keys or the root",
                                   [k] { return hotshell::pack::KeysRotate(*k); });
    rotate->add_option("--role", k->role, "release or root")->required()->check(CLI::IsMember({"release", "root"}));
    CLI::App* revoke = keysCommand("revoke", "remove one release key from the key list",
                                   [k] { return hotshell::pack::KeysRevoke(*k); });
    revoke->add_option("--id", k->id, "the key's id (keys status lists them)")->required()->type_name("ID");
    for (CLI::App* c : {init, rotate, revoke})
        c->add_option("--expires-days", k->expiresDays, "days the key list holds (default 365)")
            ->check(CLI::Range(1u, 3650u));
    CLI::App* status = keysCommand("status", "show the key list, its keys and which secrets are here",
                                   [k] { return hotshell::pack::KeysStatus(*k); });
    status->add_flag("--json", k->json, "as JSON");

    hotshell::pack::AddPublishCommand(cli, *run, kFooter);
    // rollout, halt, withdraw, status, health (Release.cpp); they publish through Config.
    hotshell::pack::AddReleaseCommands(cli, *run, kFooter, [](const std::string& in, const std::string& out,
                                                              const std::string& key) {
        Options config;
        config.in = in;
        config.out = out;
        config.key = key;
        return Config(config);
    });

    CLI::App* preview = command("preview", "draw the boot screen on phone shapes", kPreviewHelp,
                                [opt] { return Preview(*opt); });
    preview->add_option("--app", o.app, "the app's packaged data folder")->required()->type_name("DIR");
    preview->add_option("--out", o.out, "the picture (FILE.png), or with --all the folder")->required()
        ->type_name("FILE.png|FOLDER");
    CLI::Option* all = preview->add_flag("--all", o.all, "every device in every orientation, and a contact sheet");
    preview->add_option("--device", o.device, "the device's name")->type_name("NAME")->excludes(all);
    // Checked here, so that a bad value is a bad command line (status 2), as the help says.
    const auto oneOf = [](std::vector<std::string> values, std::string what) {
        return CLI::Validator(
            [values, what](std::string& v) {
                return std::find(values.begin(), values.end(), v) != values.end() ? std::string()
                                                                                   : "takes " + what + ", not '" + v + "'";
            },
            "", "");
    };
    preview->add_option("--orientation", o.orientation,
                        "portrait, landscape-left, landscape-right or portrait-upside-down")
        ->check(oneOf({"portrait", "landscape-left", "landscape-right", "portrait-upside-down"},
                      "portrait, landscape-left, landscape-right or portrait-upside-down"))
        ->type_name("O")->excludes(all);
    preview->add_option("--cell", o.cell, "with --all: the square of each picture on the sheet (default 440)")
        ->type_name("PIXELS")->needs(all);
    preview->add_option("--show", o.show, "progress (default), error or age-tip")
        ->check(oneOf({"progress", "error", "age-tip"}, "progress, error or age-tip"))
        ->type_name("S");
    preview->add_option("--profiles", o.profiles, "a team's device profiles")->type_name("FILE.json");

    // `help COMMAND` is `COMMAND --help`.
    static std::string topic;
    CLI::App* help = cli.add_subcommand("help", "show the help of one command");
    help->add_option("command", topic, "the command")->type_name("COMMAND");
    CLI::App* const root = &cli;
    help->callback([root, run] {
        *run = [root] {
            if (topic.empty()) {
                // The command list: help() itself would show the help of the command chosen, `help`.
                std::cout << root->get_formatter()->make_help(root, root->get_name(), CLI::AppFormatMode::Normal);
                return kExitDone;
            }
            for (CLI::App* c : root->get_subcommands({}))
                if (c->get_name() == topic) {
                    std::cout << c->help();
                    return kExitDone;
                }
            std::cerr << "hotshell-pack: no command '" << topic << "'\n";
            return hotshell::cli::kExitUsage;
        };
    });
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli("Prepares what the hotshell shell reads: key pairs, app folders, content and the configuration.",
                 "hotshell-pack");
    cli.set_version_flag("--version", std::string("hotshell-pack ") + HOTSHELL_VERSION_STRING);
    // Exactly one command, so taking the first parsed one below is valid.
    cli.require_subcommand(1);
    cli.footer(kFooter);
    // Both are declared before the parser is filled and live until main ends, since the callbacks
    // keep pointers to them.
    Options o;
    std::function<int()> run;
    DefineCommands(cli, o, run, argv[0]);
    // Without arguments the whole help is shown instead of an error about a missing command, still
    // with the status of a bad command line.
    if (argc < 2) {
        std::cout << cli.help();
        return hotshell::cli::kExitUsage;
    }
    // A status of 0 or more means the run ends here, as after help or a refused line. A negative
    // one means the callbacks have set `run`.
    if (const int status = hotshell::cli::Parse(cli, argc, argv); status >= 0) return status;

    // Has to come before the first key or signature call. libsodium returns 1 when it was already
    // started, so only a negative value is a failure.
    if (sodium_init() < 0) {
        std::cerr << "hotshell-pack: cannot start the signature library\n";
        return kExitFailed;
    }
    const std::string command = cli.get_subcommands().front()->get_name();
    try {
        return run();
    } catch (const Failure& f) {
        std::cerr << "hotshell-pack " << command << ": " << f.text << "\n";
    } catch (const std::exception& e) {
        // Takes what the commands do not turn into a Failure themselves, such as errors from the
        // filesystem or JSON library, and reports it in the same form.
        std::cerr << "hotshell-pack " << command << ": " << e.what() << "\n";
    }
    // Reached only through one of the handlers; a command that returns has given its own status.
    return kExitFailed;
}
