#include "Tests/Support/PackedApp.h"

#include "MainScripts/Update/PatchIndex.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Tools/Encryption.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

// "v1_0_0" gives "libtest_module_v1_0_0.so" in the folder fixed at build time; whether the file
// exists is not checked here.
std::string TestModule(const std::string& name) {
    return std::string(HS_TEST_MODULE_DIR) + "/libtest_module_" + name + ".so";
}

namespace {

// RunProgram; with `killAt` (output only) a KILL once the output holds that text, and with a
// cap a KILL once that much time has passed.
int Run(const std::string& exe, const std::vector<std::string>& args, std::string* output, long* peakKiB,
        const std::string& killAt, std::chrono::milliseconds cap) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (::pipe(pipeFds) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    }
    // Never a terminal: the host then takes its non-interactive defaults.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + cap;
    bool killed = false;
    auto killOnce = [&] {
        if (!killed) ::kill(pid, SIGKILL);
        killed = true;
    };
    if (output) {
        ::close(pipeFds[1]);
        if (rc == 0) {
            char buf[4096];
            for (;;) {
                int waitMs = -1;
                if (cap.count() > 0 && !killed) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) killOnce();
                    waitMs = killed ? -1 : static_cast<int>(left.count()) + 1;
                }
                pollfd p{pipeFds[0], POLLIN, 0};
                if (::poll(&p, 1, waitMs) == 0) continue;  // the cap is checked above
                const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                // The text may straddle two reads: look from a little before the new bytes.
                const std::size_t from = output->size() > killAt.size() ? output->size() - killAt.size() : 0;
                output->append(buf, static_cast<std::size_t>(n));
                if (!killAt.empty() && output->find(killAt, from) != std::string::npos) killOnce();
            }
        }
        ::close(pipeFds[0]);
    }
    if (rc != 0) return -1;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) < 0) return -1;
    if (peakKiB) *peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int RunProgram(const std::string& exe, const std::vector<std::string>& args, std::string* output, long* peakKiB) {
    return Run(exe, args, output, peakKiB, "", std::chrono::milliseconds(0));
}

int RunProgramKilledAt(const std::string& exe, const std::vector<std::string>& args, std::string& output,
                       const std::string& killAt, std::chrono::milliseconds cap) {
    return Run(exe, args, &output, nullptr, killAt, cap);
}

namespace {
// Throws on any status but 0, with the packer's output in the message. `args` must not be empty,
// since its first element names the command there.
void Pack(const std::vector<std::string>& args) {
    std::string out;
    const int rc = RunProgram(HS_PACK_EXE, args, &out);
    if (rc != 0) throw std::runtime_error("hotshell-pack " + args.front() + " failed (" + std::to_string(rc) + "): " + out);
}
}  // namespace

// Two hex digits make one byte, so 64 bytes take 128 digits. With a newline at the end (129
// characters) the loop stops at i = 128 and leaves it out; the size check then rejects a file of
// any other length.
std::vector<std::uint8_t> SecretKeyBytes(const std::string& secretKeyFile) {
    const std::string hex = ReadFile(secretKeyFile);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (out.size() != hotshell::kSecretKeyBytes) throw std::runtime_error("not a secret key file: " + secretKeyFile);
    return out;
}

PackedApp::PackedApp(LoopbackServer& s) : server(s) {
    Pack({"keygen", "--out", (root / "keys").string()});
    // ServeContent walks this folder, and the directory iterator throws when it does not exist.
    fs::create_directories(root / "content");
    fs::create_directories(root / "data");
}

std::string PackedApp::OtherSecretKey(const std::string& dir) {
    // Made once; a case that asks again signs with the same other key.
    if (!fs::exists(root / dir / "codekey.secret")) Pack({"keygen", "--out", (root / dir).string()});
    return (root / dir / "codekey.secret").string();
}

void PackedApp::PackApp(const std::string& appVersion, const std::string& module,
                        const std::vector<std::string>& options) {
    std::vector<std::string> args = {"app",       "--out", AppDir(), "--app-version", appVersion, "--config-url",
                                     ConfigUrl(), "--key", PublicKey(), "--module",   module,     "--aot",
                                     HS_AOT_DIR};
    args.insert(args.end(), options.begin(), options.end());
    Pack(args);
}

void PackedApp::SetAppInfo(const std::string& key, const nlohmann::json& value) {
    const std::string file = AppDir() + "/appversion.json";
    auto info = nlohmann::json::parse(ReadFile(file));
    info[key] = value;
    std::ofstream(file, std::ios::trunc) << info.dump(2) << "\n";
}

void PackedApp::PackContent(const std::string& version, const std::string& module, const std::string& signWith) {
    // Tests stage faults by publishing other bytes under a version, or a module the shell cannot
    // enter, on purpose.
    Pack({"content", "--out", ContentDir(), "--version", version, "--key", signWith.empty() ? SecretKey() : signWith,
          "--module", module, "--force", "--skip-entry-check"});
    ServeContent();
}

void PackedApp::PackContentWithPatches(const std::string& version, const std::string& module,
                                       const std::vector<std::pair<std::string, std::string>>& from) {
    std::vector<std::string> args = {"content", "--out", ContentDir(), "--version", version, "--key", SecretKey(),
                                     "--module", module, "--force"};
    for (const auto& [oldModule, oldVersion] : from)
        args.insert(args.end(), {"--delta-from", oldModule, "--delta-version", oldVersion});
    Pack(args);
    ServeContent();
}

// The path below the content folder becomes the URL: "table/x.bytes" is served as
// "/content/table/x.bytes".
void PackedApp::ServeContent() {
    for (const auto& e : fs::recursive_directory_iterator(ContentDir())) {
        if (!e.is_regular_file()) continue;
        server.ServeFile("/content/" + fs::relative(e.path(), ContentDir()).string(), e.path().string());
    }
}

nlohmann::json PackedApp::Document(const std::string& appVersion, const std::string& serverCodeVersion) const {
    nlohmann::json entry = {{"appVersion", appVersion},  {"dllVersion", serverCodeVersion},
                            {"otherDllVersion", "1.0.0"}, {"resUrl", ContentUrl()},
                            {"cdnVersion", "cdn1"},       {"resVersions", {{"ui", "1.0.3"}}}};
    return {{"titlesNum", 1}, {"modData", nlohmann::json::array({{{"versionList", {entry}}}})}};
}

void PackedApp::ServeConfig(const std::string& appVersion, const std::string& serverCodeVersion) {
    ServeConfig(Document(appVersion, serverCodeVersion));
}

// The signature covers the encoded text, not the JSON, because encoding happens before
// ServeConfigText signs.
void PackedApp::ServeConfig(const nlohmann::json& plainDocument) { ServeConfigText(Encryption::Black(plainDocument.dump())); }

void PackedApp::ServeConfigText(const std::string& document) {
    server.ServeText("/config.txt", document);
    ServeConfigSignature(document);
}

// Every call uses up one sequence number, even for an unchanged document. The field is public, so
// a test can set it to choose the next one.
void PackedApp::ServeConfigSignature(const std::string& document) {
    const auto secret = SecretKeyBytes(SecretKey());
    const auto sig = hotshell::EncodeConfigSignature(hotshell::SignConfig(
        reinterpret_cast<const std::uint8_t*>(document.data()), document.size(), nextSequence++, secret.data()));
    server.ServeText("/config.txt.sig", std::string(sig.begin(), sig.end()));
}

void PackedApp::ServePatchIndex(const std::string& to, const std::vector<std::string>& from) {
    hotshell::PatchIndex index;
    for (const auto& version : from) index.patches.push_back({.from = version, .bytes = 1, .baseBytes = {}, .base = {}, .method = {}});
    server.ServeText("/content/" + *hotshell::PatchIndexPath("vantrel", to), hotshell::FormatPatchIndex(index));
}

}  // namespace testing_support
