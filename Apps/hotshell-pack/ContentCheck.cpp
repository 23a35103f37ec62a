#include "Apps/hotshell-pack/ContentCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>

#include "Apps/Common/CommandLine.h"
#include "Engine/Code/CodeRuntime.h"

#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/Tools/EntryPoint.h"
#include "Engine/IO/Digest.h"
#include "MainScripts/UI/PlayerTexts.h"
#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Update/ContentLayout.h"
#include "MainScripts/Update/ExtraModules.h"
#include "MainScripts/Update/MirrorList.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/ModulePatch.h"
#include "MainScripts/Update/ModuleSource.h"
#include "MainScripts/Update/PatchDecoder.h"
#include "MainScripts/Update/Release.h"
#include "MainScripts/Update/PatchIndex.h"
#include "Engine/IO/Digest.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace hotshell::pack {

std::string Describe(const Problem& p) { return p.where.empty() ? p.reason : p.where + ": " + p.reason; }

std::optional<std::vector<std::uint8_t>> ReadInput(const fs::path& path, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<std::vector<std::uint8_t>> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return fail("cannot read " + path.string() + ": no such file");
    if (!fs::is_regular_file(status)) return fail("cannot read " + path.string() + ": not a regular file");
    const auto size = fs::file_size(path, ec);
    // A file of exactly the limit passes. The shift turns bytes into MiB for the message: (1 <<
    // 30) >> 20 is 1024.
    if (ec || size > kMaxInputBytes)
        return fail("cannot read " + path.string() + ": larger than " + std::to_string(kMaxInputBytes >> 20) + " MiB");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    // In pieces, not a character at a time: modules run to hundreds of MiB.
    std::vector<std::uint8_t> bytes;
    // The extra byte lets the final read run into the end of the file without growing the vector.
    // With a capacity of exactly 3 MiB + 1, three reads fill 3 MiB and a fourth asks for one byte,
    // gets none and ends the loop.
    bytes.reserve(static_cast<std::size_t>(size) + 1);
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    // The size may pass the limit by up to one piece before the loop stops. That overshoot is how
    // the test after the loop notices a file that grew after its size was taken.
    while (in && bytes.size() <= kMaxInputBytes) {
        const std::size_t at = bytes.size();
        // Within what was reserved while the file is the size it was (one spare byte sees its end).
        const std::size_t want = bytes.capacity() > at ? std::min(kPiece, bytes.capacity() - at) : kPiece;
        bytes.resize(at + want);
        in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(want));
        // Trims the zero bytes that resize added beyond what the read delivered; without this a
        // short last read would leave padding at the end of the result.
        bytes.resize(at + static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return fail("cannot read " + path.string());
    if (bytes.size() > kMaxInputBytes) return fail("cannot read " + path.string() + ": it grew while read");
    return bytes;
}

std::string VersionProblem(std::string_view version) {
    if (version.empty()) return "is empty";
    if (version.find('/') != std::string_view::npos || version.find("..") != std::string_view::npos)
        return "must not contain '/' or '..' (it names the file vantrel.<version>.bytes)";
    for (unsigned char c : version)
        if (c < 0x20 || c == 0x7f) return "must not contain control characters";
    // A space would go unescaped into the module's address, and no content server serves it.
    if (version.find(' ') != std::string_view::npos)
        return "must not contain spaces (it names the file vantrel.<version>.bytes in an address)";
    return {};
}

std::optional<json> ParseJson(std::string_view text, std::string* why) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        // The byte it stopped at, counted from 1, as a line and a column (in bytes).
        const std::size_t at = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
        std::size_t line = 1, lineStart = 0;
        for (std::size_t i = 0; i < at; ++i)
            if (text[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        // The library's own text after its "[json.exception...] parse error at ...: " prefix.
        std::string reason = e.what();
        if (const auto colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
        if (why)
            *why = "line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1) + ": " + reason;
        return std::nullopt;
    }
}

Problems UnknownConfigKeys(const json& document) {
    Problems unknown;
    const auto check = [&](const json& object, const std::string& path, const std::vector<std::string>& known) {
        if (!object.is_object()) return;
        for (const auto& [key, value] : object.items()) {
            if (std::find(known.begin(), known.end(), key) != known.end()) continue;
            const std::string near = cli::Nearest(key, known);
            unknown.push_back({path.empty() ? key : path + "." + key,
                               "the boot does not read this key" +
                                   (near.empty() ? std::string() : " (did you mean \"" + near + "\"?)") + "; ignored"});
        }
    };
    check(document, "", {"titlesNum", "modData", "dllList", "withdrawn", "reportUrl"});
    if (!document.is_object()) return unknown;
    const auto modData = document.find("modData");
    if (modData == document.end() || !modData->is_array() || modData->empty()) return unknown;
    check((*modData)[0], "modData[0]", {"versionList"});
    if (!(*modData)[0].is_object()) return unknown;
    const auto list = (*modData)[0].find("versionList");
    if (list == (*modData)[0].end() || !list->is_array()) return unknown;
    for (std::size_t i = 0; i < list->size(); ++i)
        check((*list)[i], "modData[0].versionList[" + std::to_string(i) + "]",
              {"appVersion", "dllVersion", "otherDllVersion", "resUrl", "resUrls", "cdnVersion", "resVersions", "dllList",
               "channels", "rollout"});
    return unknown;
}

std::string StringsTableProblem(std::string_view text) {
    hotshell::StringsTableProblem problem;
    if (ParseStringsTable(text, &problem)) return {};
    std::string says = (problem.where.empty() ? "" : problem.where + ": ") + problem.reason;
    if (!problem.unknownId.empty()) {
        std::vector<std::string> ids;
        for (const auto& t : BootScreenTexts()) ids.emplace_back(t.id);
        const std::string near = cli::Nearest(problem.unknownId, ids);
        if (!near.empty()) says += " (did you mean \"" + near + "\"?)";
    }
    return says;
}

std::string EntryProblem(const std::vector<std::uint8_t>& module) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("cannot check the module: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("cannot check the module: ") + std::strerror(errno);
    }
    if (pid == 0) {
        // What the module's initialisers print is not the packer's to show.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::string why;
        if (const auto loaded = engine::code::LoadModule(module, kMainModule, &why))
            FindEntryPoint(*loaded, &why);
        else
            why = "the module does not load: " + why;
        // The mark says the check ran to its end: a module that ends the process says nothing.
        why.insert(0, "+");
        for (std::size_t at = 0; at < why.size();) {
            const ssize_t n = ::write(fds[1], why.data() + at, why.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // Bounded in size and time: an initialiser that never returns would hold the packer too.
    std::string said;
    constexpr std::size_t kMost = 64 * 1024;
    bool timedOut = false;
    for (char buf[4096];;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) {
            timedOut = true;
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(std::min<std::size_t>(n, kMost - std::min(kMost, said.size()))));
    }
    ::close(fds[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) return "the module's initialisers did not return within 60 seconds of loading it";
    if (WIFSIGNALED(status))
        return "loading the module ended its process (signal " + std::to_string(WTERMSIG(status)) +
               " in its initialisers)";
    if (said.empty() || said[0] != '+')
        return "loading the module ended its process (exit status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " from its initialisers)";
    return said.substr(1);
}

namespace {

// Words for the "must be X, not Y" messages. The default branch takes in the signed, unsigned and
// floating kinds that the library keeps apart.
const char* TypeName(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "an object";
        case json::value_t::array: return "a list";
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::discarded: return "nothing";
        default: return "a number";
    }
}

// Checks that `object[key]` is there and of the kind `isKind` accepts; gives it or null.
const json* Want(const json& object, const std::string& key, const std::string& path, bool (json::*isKind)() const,
                 const char* kind, Problems& problems, const char* use) {
    // An empty path means a top-level key, which is then named without a leading dot.
    const std::string where = path.empty() ? key : path + "." + key;
    auto it = object.find(key);
    if (it == object.end()) {
        problems.push_back({where, std::string("missing (") + use + ")"});
        return nullptr;
    }
    // A null isKind accepts a value of whatever type. A key whose value is null counts as present,
    // so it is reported as the wrong type and not as missing.
    if (isKind && !((*it).*isKind)()) {
        problems.push_back({where, std::string("must be ") + kind + ", not " + TypeName(*it)});
        return nullptr;
    }
    // Points into the caller's document, so it holds only while that document is alive and
    // unchanged.
    return &*it;
}

// A base address the boot puts "/table/..." after.
void CheckBaseAddress(const std::string& url, const std::string& where, Problems& problems) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0 && url.rfind("file://", 0) != 0)
        problems.push_back({where, "must be an http://, https:// or file:// address, not \"" + url + "\""});
    else if (url.ends_with('/'))
        problems.push_back({where, "must not end in '/': the boot adds one before each file (\"" + url + "/table/...\")"});
}

// "resUrls": the content servers in the order a device tries them, "resUrl" first (devices that
// read only "resUrl" use that one), each a base address, each once, no more than a device takes.
void CheckMirrors(const json& list, const json* resUrl, const std::string& where, Problems& problems) {
    if (!list.is_array() || list.empty()) {
        problems.push_back({where, std::string("must be a non-empty list of addresses, not ") + TypeName(list)});
        return;
    }
    if (list.size() > MirrorList::kMaxMirrors)
        problems.push_back({where, "lists " + std::to_string(list.size()) + " servers; a device tries at most " +
                                       std::to_string(MirrorList::kMaxMirrors)});
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = where + "[" + std::to_string(i) + "]";
        if (!list[i].is_string()) {
            problems.push_back({at, std::string("must be a string, not ") + TypeName(list[i])});
            continue;
        }
        const std::string url = list[i].get<std::string>();
        CheckBaseAddress(url, at, problems);
        if (std::find(seen.begin(), seen.end(), url) != seen.end())
            problems.push_back({at, "lists \"" + url + "\" a second time"});
        seen.push_back(url);
    }
    if (resUrl && list[0].is_string() && list[0] != *resUrl)
        problems.push_back({where + "[0]", "must be the entry's \"resUrl\" (\"" + resUrl->get<std::string>() +
                                               "\"): devices that read only \"resUrl\" use that one"});
}

void CheckEntry(const json& entry, const std::string& path, bool& wantsDllList, Problems& problems) {
    using J = json;
    Want(entry, "appVersion", path, &J::is_string, "a string", problems, "the boot picks its entry by it");
    if (const json* v = Want(entry, "dllVersion", path, &J::is_string, "a string", problems,
                             "the code version of the main module")) {
        if (const auto why = VersionProblem(v->get<std::string>()); !why.empty())
            problems.push_back({path + ".dllVersion", why});
    }
    Want(entry, "otherDllVersion", path, &J::is_string, "a string", problems,
         "the code version of the other modules");
    const json* resUrl = Want(entry, "resUrl", path, &J::is_string, "a string", problems,
                              "the base address of the module files");
    if (resUrl) CheckBaseAddress(resUrl->get<std::string>(), path + ".resUrl", problems);
    if (auto it = entry.find("resUrls"); it != entry.end()) CheckMirrors(*it, resUrl, path + ".resUrls", problems);
    Want(entry, "cdnVersion", path, &J::is_string, "a string", problems, "the end of the video address");
    Want(entry, "resVersions", path, &J::is_object, "an object", problems, "the resource versions shown on screen");
    wantsDllList |= entry.contains("dllList");
}

}  // namespace

Problems CheckServerConfig(const json& document) {
    using J = json;
    Problems problems;
    if (!document.is_object()) {
        problems.push_back({"", std::string("the document must be a JSON object, not ") + TypeName(document)});
        return problems;
    }
    if (auto it = document.find("titlesNum"); it == document.end() || it->is_null())
        problems.push_back({"titlesNum", it == document.end() ? "missing (it picks the age-tip picture)" : "must not be null"});

    const json* modData = Want(document, "modData", "", &J::is_array, "a list", problems, "it holds the version list");
    if (!modData) return problems;
    if (modData->empty() || !(*modData)[0].is_object()) {
        problems.push_back({"modData", "its first element must be an object"});
        return problems;
    }
    const json* list = Want((*modData)[0], "versionList", "modData[0]", &J::is_array, "a list", problems,
                            "it holds the version entries");
    if (!list) return problems;
    if (list->empty()) problems.push_back({"modData[0].versionList", "is empty: no app version has an entry"});

    // The release fields, as the boot decodes them (it refuses the document at the first).
    ReleaseFieldProblems release;
    DecodeDocumentRelease(document, release);

    bool wantsDllList = false;
    std::vector<std::string> seen;  // app versions with an entry that serves every channel
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string path = "modData[0].versionList[" + std::to_string(i) + "]";
        const json& entry = (*list)[i];
        if (!entry.is_object()) {
            problems.push_back({path, std::string("must be an object, not ") + TypeName(entry)});
            continue;
        }
        CheckEntry(entry, path, wantsDllList, problems);
        const EntryRelease fields = DecodeEntryRelease(entry, path, release);
        if (auto v = entry.find("appVersion"); v != entry.end() && v->is_string()) {
            // An entry limited to channels leaves the others to a later entry.
            const auto version = v->get<std::string>();
            if (std::find(seen.begin(), seen.end(), version) != seen.end())
                problems.push_back({path + ".appVersion", "\"" + version + "\" has an earlier entry for every channel, which the boot takes"});
            if (!fields.channels) seen.push_back(version);
        }
    }

    for (auto& p : release) problems.push_back({std::move(p.where), std::move(p.reason)});

    // An entry with "dllList" makes the boot read the top-level list of extra module names.
    if (wantsDllList) {
        if (const json* names = Want(document, "dllList", "", &J::is_array, "a list", problems,
                                     "an entry has \"dllList\", so the boot reads the top-level list")) {
            // The boot's own plan says which names it refuses.
            const auto plan = PlanExtraModules(BuiltInMetadataModules(), names->get_ref<const json::array_t&>());
            for (std::size_t i = 0; i < names->size(); ++i) {
                const json& n = (*names)[i];
                const std::string where = "dllList[" + std::to_string(i) + "]";
                if (!n.is_string()) {
                    problems.push_back({where, std::string("must be a module name string, not ") + TypeName(n)});
                } else if (plan.listings[i].action == ExtraModuleListing::Action::Refused) {
                    problems.push_back({where, n.dump() + " is not a safe module name (letters, digits, '.', '_', '-'; no \"..\")"});
                }
            }
        }
    }
    return problems;
}

namespace {

// Drops the reason ReadInput can give; the steps below word their own problems.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const fs::path& path) { return ReadInput(path); }

// The app's version and key, read as the boot reads them: aarversion.json, then appversion.json.
void ReadApp(VerifyContext& c, Problems& problems) {
    for (const char* name : {"aarversion.json", "appversion.json"}) {
        const fs::path file = c.app / name;
        auto bytes = ReadFileBytes(file);
        if (!bytes) {
            problems.push_back({file.string(), "cannot be read"});
            continue;
        }
        const json info = json::parse(bytes->begin(), bytes->end(), nullptr, false);
        if (!info.is_object()) {
            problems.push_back({file.string(), "is not a JSON object"});
            continue;
        }
        if (auto v = info.find("appversion"); v != info.end() && v->is_string()) c.appVersion = v->get<std::string>();
        if (auto v = info.find("codekey"); v != info.end() && v->is_string()) {
            c.key = ParsePublicKey(v->get<std::string>());
            if (!c.key) problems.push_back({file.string(), "its \"codekey\" is not a public key"});
        }
        if (auto v = info.find("rootkeys"); v != info.end()) {
            RootVersion root;
            bool usable = v->is_array();
            for (const auto& k : usable ? *v : json::array()) {
                const auto key = k.is_string() ? ParsePublicKey(k.get<std::string>()) : std::nullopt;
                if (key) root.keys.keys.push_back({KeyIdOf(*key), *key});
                else usable = false;
            }
            if (auto t = info.find("rootthreshold"); t != info.end())
                root.keys.threshold = t->is_number_unsigned() ? t->get<std::size_t>() : 0;
            if (auto r = info.find("rootversion"); r != info.end())
                root.version = r->is_number_unsigned() ? r->get<std::uint64_t>() : 0;
            if (!usable || root.version == 0 || !RoleProblem(root.keys).empty())
                problems.push_back({file.string(), "its \"rootkeys\", \"rootthreshold\" or \"rootversion\" cannot be "
                                                   "used: the app takes nothing"});
            c.root = root;
        }
        // As the boot reads it: the later file's value wins, and only a true allows.
        if (auto v = info.find("allowunsignedconfig"); v != info.end())
            c.allowUnsignedConfig = v->is_boolean() && v->get<bool>();
    }
    if (!c.appVersion) problems.push_back({c.app.string(), "names no \"appversion\""});
    if (!c.key && !c.root) problems.push_back({c.app.string(), "carries no \"codekey\": no download can be verified"});
    if (const fs::path module = c.app / ModuleFile(kMainModule); !fs::is_regular_file(module))
        problems.push_back({module.string(), "missing: the app ships no main module"});
    // A table the boot screen refuses leaves every player with the design's texts.
    if (const fs::path strings = c.app / std::string(kStringsTableFile); fs::exists(fs::symlink_status(strings))) {
        const auto bytes = ReadFileBytes(strings);
        const std::string why = bytes ? StringsTableProblem(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                                      : std::string("cannot be read");
        if (!why.empty()) problems.push_back({strings.string(), "the boot screen does not use it: " + why});
    }
}

void ReadConfiguration(VerifyContext& c, Problems& problems) {
    auto bytes = ReadFileBytes(c.config);
    if (!bytes) {
        problems.push_back({c.config.string(), "cannot be read"});
        return;
    }
    const std::string plain = Encryption::White(std::string(bytes->begin(), bytes->end()));
    std::string why;
    auto parsed = ParseJson(plain, &why);
    if (!parsed) {
        problems.push_back({c.config.string(), "does not decode to JSON (" + why + ")"});
        return;
    }
    json document = std::move(*parsed);
    for (auto& p : CheckServerConfig(document)) problems.push_back({c.config.string() + ": " + p.where, p.reason});
    for (auto& p : UnknownConfigKeys(document)) c.notes.push_back({c.config.string() + ": " + p.where, p.reason});
    c.document = std::move(document);
}

std::uint64_t Now(const VerifyContext& c) { return c.now ? c.now : static_cast<std::uint64_t>(std::time(nullptr)); }

// An app with root keys checks everything by the key list beside the configuration, as a device
// that holds none would take it: signed from the app's root, not expired.
void CheckKeyList(VerifyContext& c, Problems& problems) {
    if (!c.root) return;
    const fs::path file = c.config.parent_path() / kKeyListFileName;
    const auto bytes = ReadFileBytes(file);
    if (!bytes) {
        problems.push_back({file.string(), "missing: the app takes code and configuration only by its key list "
                                           "(hotshell-pack config --keys DIR writes it)"});
        return;
    }
    c.trust = LoadTrust({*c.root, std::nullopt, *bytes, {Now(c), 0}});
    if (!c.trust->keys) {
        problems.push_back({file.string(), c.trust->fetchedProblem});
        return;
    }
    if (!c.trust->expired.empty())
        problems.push_back({file.string(), c.trust->expired + ": devices take no update while it stands "
                                           "(hotshell-pack keys rotate or revoke signs a new one)"});
    else if (c.trust->keys->body.expires < Now(c) + 14 * 86400)
        c.notes.push_back({file.string(), "expires at " + ExpiryText(c.trust->keys->body.expires) +
                                          "; sign a new one before (it takes the root secret)"});
}

// The signatures of a module that name their keys, as the app with root keys checks them.
std::optional<std::vector<KeyedSignature>> ModuleSignatures(const VerifyContext& c, const fs::path& module,
                                                            Problems* problems) {
    const fs::path sigsFile = module.string() + ".sigs";
    const auto bytes = ReadFileBytes(sigsFile);
    auto list = bytes ? ParseCodeSignatures(bytes->data(), bytes->size()) : std::nullopt;
    if (!list && problems)
        problems->push_back({sigsFile.string(), bytes ? "is not a signature file"
                                                      : "missing: the app refuses a module without its signatures "
                                                        "(hotshell-pack content --keys DIR writes them)"});
    (void)c;
    return list;
}

// An app with a key (not packed to allow unsigned configurations) takes only a configuration whose
// signature beside it verifies under that key for the bytes as served.
void CheckConfigSignature(VerifyContext& c, Problems& problems) {
    if (c.root && !c.allowUnsignedConfig) {
        if (!c.trust || !c.trust->keys) return;  // reported with the key list
        const fs::path sigsFile = c.config.string() + ".sigs";
        const auto document = ReadFileBytes(c.config);
        if (!document) return;
        const ConfigVerdict v = VerifyConfig(*c.trust, *document, ReadFileBytes(sigsFile), {Now(c), 0});
        if (!v.verified) {
            problems.push_back({sigsFile.string(), v.why});
            return;
        }
        c.configSequence = v.sequence;
        if (!v.expired.empty() && c.trust->expired.empty())
            problems.push_back({sigsFile.string(), v.expired + ": devices enter the code they hold and update nothing"});
        return;
    }
    if (!c.key || c.allowUnsignedConfig) return;
    const fs::path sigFile = c.config.string() + ".sig";
    const auto bytes = ReadFileBytes(sigFile);
    if (!bytes) {
        problems.push_back({sigFile.string(), "missing: the app takes only a signed configuration "
                                              "(hotshell-pack config --key SECRET writes it)"});
        return;
    }
    const auto sig = ParseConfigSignature(bytes->data(), bytes->size());
    if (!sig) {
        problems.push_back({sigFile.string(), "is not a configuration signature (" + std::to_string(bytes->size()) + " bytes)"});
        return;
    }
    const auto document = ReadFileBytes(c.config);
    if (!document) return;  // reported with the document
    if (!VerifyConfigSignature(document->data(), document->size(), *sig, *c.key)) {
        problems.push_back({sigFile.string(), "does not verify under the app's key for " + c.config.string() +
                                              " (signed with another key, or the document changed after signing)"});
        return;
    }
    c.configSequence = sig->sequence;
    // The next publication from a fresh folder or another machine starts at the clock: below a
    // sequence from the future, every device that took this one would refuse it.
    const std::uint64_t now = c.now ? c.now : static_cast<std::uint64_t>(std::time(nullptr));
    constexpr std::uint64_t kDay = 24 * 60 * 60;
    if (sig->sequence > now + kDay)
        problems.push_back({sigFile.string(), "its sequence " + std::to_string(sig->sequence) +
                                              " is ahead of the clock (" + std::to_string(now) +
                                              "): devices that take it refuse every configuration published "
                                              "later from another folder"});
}

void SelectEntry(VerifyContext& c, Problems& problems) {
    // No problem is added here or in the shape tests below: ReadApp and ReadConfiguration have
    // already reported what is absent or malformed.
    if (!c.document || !c.appVersion || !c.document->is_object()) return;
    const auto modData = c.document->find("modData");
    if (modData == c.document->end() || !modData->is_array() || modData->empty() || !(*modData)[0].is_object()) return;
    const auto list = (*modData)[0].find("versionList");
    if (list == (*modData)[0].end() || !list->is_array()) return;
    for (const auto& entry : *list) {
        // A missing "appVersion" becomes a JSON null, which equals no string. The first match
        // wins, in line with the duplicate report in CheckServerConfig.
        if (entry.is_object() && entry.value("appVersion", json()) == *c.appVersion) {
            c.entry = entry;
            return;
        }
    }
    problems.push_back({c.config.string(), "has no entry for the app's version \"" + *c.appVersion + "\""});
}

// The main module of the server's code version, with a signature the app's key accepts for it.
void CheckMainModule(VerifyContext& c, Problems& problems) {
    if (!c.entry || !c.entry->value("dllVersion", json()).is_string()) return;
    const auto version = (*c.entry)["dllVersion"].get<std::string>();
    if (!VersionProblem(version).empty()) return;  // reported with the document
    // Decided as the boot decides it, for a device that holds any other code.
    if (c.appVersion && ChooseCode(version, {}, *c.appVersion) == CodeChoice::Packaged) {
        c.notes.push_back({c.config.string(), "its \"dllVersion\" " + version +
                                                  " is the app's own: devices enter the packaged code, no download"});
        const fs::path packaged = c.app / ModuleFile(kMainModule);
        if (auto bytes = ReadFileBytes(packaged)) {  // a missing one is reported with the app
            ApplyDisguise(*bytes, -1);
            if (const std::string why = EntryProblem(*bytes); !why.empty())
                problems.push_back({packaged.string(), "the shell cannot enter it: " + why});
        }
        return;
    }
    const fs::path module = c.content / VersionedModuleFile(kMainModule, version);
    const fs::path sigFile = module.string() + ".sig";
    if (!fs::is_regular_file(module)) {
        problems.push_back({module.string(), "missing: devices on another code version download it"});
        return;
    }
    if (c.root) {
        const auto keys = c.trust ? CodeKeysOf(*c.trust) : std::nullopt;
        const auto list = ModuleSignatures(c, module, &problems);
        const auto bytes = ReadFileBytes(module);
        if (keys && list && bytes &&
            !VerifyCodeDigest(*keys, engine::Sha256::Of(bytes->data(), bytes->size()), version, {}, *list))
            problems.push_back({module.string() + ".sigs", "fewer than " + std::to_string(keys->role.threshold) +
                                                              " of the key list's release code keys sign it as version " +
                                                              version});
    }
    auto signature = c.root ? std::optional<std::vector<std::uint8_t>>() : ReadFileBytes(sigFile);
    if (!signature && !c.root) {
        problems.push_back({sigFile.string(), "missing: the app refuses a module without its signature"});
        return;
    }
    // An app with root keys needs no bare signature: its module was checked above by its keys.
    if (!signature) signature = std::vector<std::uint8_t>(kSignatureBytes);
    if (signature->size() != kSignatureBytes) {
        problems.push_back({sigFile.string(), "is not a signature (" + std::to_string(signature->size()) + " bytes)"});
        return;
    }
    if (c.key && !c.root) {
        std::string error;
        if (!VerifyFileSignature(module.string(), version, *signature, *c.key, &error))
            problems.push_back({module.string(), "signature does not verify under the app's key as version " + version +
                                                     (error.empty() ? "" : " (" + error + ")")});
    }
    // Its head only: a packed module is a shared library with its second byte disguised.
    std::vector<std::uint8_t> head(4);
    std::ifstream in(module, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    ApplyDisguise(head, -1);
    static const std::uint8_t kElf[] = {0x7f, 'E', 'L', 'F'};
    if (head.size() < 4 || !std::equal(kElf, kElf + 4, head.begin())) {
        problems.push_back({module.string(), "is not a packed code module"});
        return;
    }
    // Loaded as a device loads it: a library the shell cannot enter fails on every device.
    if (auto bytes = ReadFileBytes(module)) {
        ApplyDisguise(*bytes, -1);
        if (const std::string why = EntryProblem(*bytes); !why.empty())
            problems.push_back({module.string(), "the shell cannot enter it: " + why});
    }
}

// Each patch to the server's code version turns the module of its older version (published
// beside it, or the app's own for the app's version) into bytes that verify as the new version.
// One that does not costs devices a wasted download before they fall back to the whole module.
void CheckPatches(VerifyContext& c, Problems& problems) {
    if (!c.entry || !c.entry->value("dllVersion", json()).is_string()) return;
    const auto version = (*c.entry)["dllVersion"].get<std::string>();
    if (!IsSafeCodeVersion(version)) return;
    const fs::path folder = c.content / "table" / ("vantrel." + version + ".from");
    const auto signature = ReadFileBytes(c.content / "table" / ("vantrel." + version + ".bytes.sig"));
    // The index, when there is one, is what devices go by: they ask for no patch it leaves out.
    const fs::path indexFile = c.content / *PatchIndexPath(kMainModule, version);
    std::optional<PatchIndex> index;
    if (fs::exists(fs::symlink_status(indexFile))) {
        const auto text = ReadFileBytes(indexFile);
        std::string why = "cannot be read";
        if (text) index = ParsePatchIndex(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), &why);
        if (!index) {
            problems.push_back({indexFile.string(), "is not a patch index devices read (" + why +
                                                        "); they download the whole module"});
            return;
        }
        for (const auto& entry : index->patches)
            if (!fs::is_regular_file(folder / (entry.from + ".patch")))
                problems.push_back({indexFile.string(), "lists a patch from " + entry.from + " that is missing (" +
                                                            (folder / (entry.from + ".patch")).string() + ")"});
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const fs::path file = e.path();
        if (!e.is_regular_file() || file.extension() != ".patch") continue;
        const std::string from = file.stem().string();
        if (!ModulePatchPath(kMainModule, from, version)) {
            problems.push_back({file.string(), "is named for no code version a device can hold"});
            continue;
        }
        const PatchIndexEntry* entry = index ? index->Find(from) : nullptr;
        if (index && !entry) {
            problems.push_back({file.string(), "is not listed in " + indexFile.string() +
                                                   ": devices holding " + from + " never ask for it"});
            continue;
        }
        if (entry && fs::file_size(file, ec) != entry->bytes)
            problems.push_back({file.string(), "is " + std::to_string(fs::file_size(file, ec)) + " bytes; " +
                                                   indexFile.string() + " says " + std::to_string(entry->bytes)});
        fs::path base = c.content / VersionedModuleFile(kMainModule, from);
        if (!fs::is_regular_file(base) && c.appVersion == from) base = c.app / ModuleFile(kMainModule);
        if (!fs::is_regular_file(base)) continue;  // nothing to check it against; devices fall back if it fails
        const auto baseBytes = ReadFileBytes(base);
        const auto patch = ReadFileBytes(file);
        if (!baseBytes || !patch) {
            problems.push_back({file.string(), "cannot be read"});
            continue;
        }
        // A device holding that base skips a patch its index describes for another.
        if (entry && ((entry->baseBytes && *entry->baseBytes != baseBytes->size()) ||
                      (entry->base && *entry->base != engine::Sha256::Of(baseBytes->data(), baseBytes->size())))) {
            problems.push_back({indexFile.string(), "describes the patch from " + from + " for another base than " +
                                                        base.string() + "; devices holding it download the whole module"});
            continue;
        }
        std::vector<std::uint8_t> result;
        std::string error;
        const auto keep = [&](const std::uint8_t* d, std::size_t n, std::string*) {
            result.insert(result.end(), d, d + n);
            return true;
        };
        // Held to the rules a device holds it to.
        PatchLimits limits;
        limits.requireDeclaredSize = true;
        if (!ApplyPatch(PatchBase::View(baseBytes->data(), baseBytes->size()), patch->data(), patch->size(), keep,
                        limits, &error)) {
            problems.push_back({file.string(), "does not apply to " + base.string() + ": " + error});
            continue;
        }
        const auto keyed = c.root ? ModuleSignatures(c, c.content / VersionedModuleFile(kMainModule, version), nullptr)
                                  : std::nullopt;
        const auto keys = c.trust ? CodeKeysOf(*c.trust) : std::nullopt;
        const bool refused =
            c.root ? keys && keyed &&
                         !VerifyCodeDigest(*keys, engine::Sha256::Of(result.data(), result.size()), version, {}, *keyed)
                   : c.key && signature && signature->size() == kSignatureBytes &&
                         !VerifySignature(result.data(), result.size(), version, *signature, *c.key);
        if (refused)
            problems.push_back({file.string(), "applied to " + base.string() +
                                                   " gives a module whose signature does not verify as version " +
                                                   version + "; devices download the whole module instead"});
    }
}

// What the boot does with the extra modules the entry makes it read, from the boot's own plan: a
// listing it skips is no problem, but the publisher learns of it.
void PlanExtras(VerifyContext& c, Problems&) {
    if (!c.document || !c.entry || !c.entry->contains("dllList")) return;
    const auto list = c.document->find("dllList");
    if (list == c.document->end() || !list->is_array()) return;  // reported with the document
    c.extraModules = PlanExtraModules(BuiltInMetadataModules(), list->get_ref<const json::array_t&>());
    for (std::size_t i = 0; i < c.extraModules->listings.size(); ++i) {
        const auto& listing = c.extraModules->listings[i];
        if (const std::string why = SkipReason(listing); !why.empty())
            c.notes.push_back({c.config.string() + ": dllList[" + std::to_string(i) + "]",
                               json(listing.name).dump() + " is skipped by the boot: " + why});
    }
}

// Every module the app loads metadata for, the server's extra ones included, ships with the app.
void CheckPackagedModules(VerifyContext& c, Problems& problems) {
    std::vector<std::string> names = BuiltInMetadataModules();
    if (c.extraModules) names.insert(names.end(), c.extraModules->extras.begin(), c.extraModules->extras.end());
    for (const auto& name : names) {
        const fs::path file = c.app / ModuleFile(name);
        if (!fs::is_regular_file(file)) problems.push_back({file.string(), "missing: the boot loads metadata for " + name});
    }
}

// The versions a rollout names (its new version and the one the others run), each published with
// a signature the app's key accepts, unless it is the app's own; a withdrawn one is only noted.
void CheckRollout(VerifyContext& c, Problems& problems) {
    if (!c.entry || !c.entry->contains("rollout") || !(*c.entry)["rollout"].is_object()) return;
    const json& rollout = (*c.entry)["rollout"];
    std::vector<std::string> withdrawn;
    if (c.document && c.document->contains("withdrawn") && (*c.document)["withdrawn"].is_array())
        for (const auto& v : (*c.document)["withdrawn"])
            if (v.is_string()) withdrawn.push_back(v.get<std::string>());
    for (const char* key : {"version", "from"}) {
        const auto it = rollout.find(key);
        if (it == rollout.end() || !it->is_string()) continue;
        const std::string version = it->get<std::string>();
        if (!VersionProblem(version).empty() || version == c.appVersion.value_or("")) continue;
        if (std::find(withdrawn.begin(), withdrawn.end(), version) != withdrawn.end()) {
            c.notes.push_back({c.config.string() + ": rollout." + key, version + " is withdrawn: no device takes it"});
            continue;
        }
        const fs::path module = c.content / VersionedModuleFile(kMainModule, version);
        const auto signature = ReadFileBytes(module.string() + ".sig");
        if (!fs::is_regular_file(module) || !signature) {
            problems.push_back({module.string(), std::string("missing: the rollout's \"") + key + "\" names it"});
            continue;
        }
        std::string error;
        if (c.key && (signature->size() != kSignatureBytes ||
                      !VerifyFileSignature(module.string(), version, *signature, *c.key, &error)))
            problems.push_back({module.string(), "signature does not verify under the app's key as version " + version});
    }
}

using Step = void (*)(VerifyContext&, Problems&);
// In order: each step reads what the ones before it filled in.
constexpr Step kSteps[] = {ReadApp,      CheckKeyList, ReadConfiguration, CheckConfigSignature, SelectEntry,
                           CheckMainModule, CheckRollout, CheckPatches,   PlanExtras,        CheckPackagedModules};

}  // namespace

// Runs each step even after earlier ones reported problems. Fields are not reset first, so each
// run needs a fresh context, or facts from the previous run would carry over. Afterwards the
// context still holds what the steps found, for the caller to read.
Problems Verify(VerifyContext& context) {
    Problems problems;
    for (Step step : kSteps) step(context, problems);
    return problems;
}

}  // namespace hotshell::pack
