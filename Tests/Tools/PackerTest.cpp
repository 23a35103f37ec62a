// The packer as a team runs it: its command lines, and the refusals that keep keys, published
// versions and configurations from being lost or shipped broken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Update/PatchIndex.h"
#include "Engine/IO/Digest.h"
#include "Tests/Support/HostilePatch.h"
#include "Tests/Support/PackedApp.h"
#include "Tests/Support/PngFiles.h"
#include "Tests/Support/TempDir.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::TestModule;

namespace {

// What one run of the packer left behind: its exit status and the text it printed. Both fields are
// filled by Pack, and the tests look for a phrase inside output rather than comparing it whole.
struct Outcome {
    int status;
    std::string output;
};

// Runs the real packer executable and waits for it, so nothing is shared with the test but files.
// The tests below tell four statuses apart: 0 for success, 1 for a well-formed command that is
// refused, 2 for a mistake in the command line itself, and 3 for faults found by verify.
Outcome Pack(const std::vector<std::string>& args) {
    Outcome r;
    r.status = RunProgram(HS_PACK_EXE, args, &r.output);
    return r;
}

// Spells out a command line for failure messages, since the tables below would otherwise not say
// which row failed.
std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
}

// A socket listening on a loopback port, so that the port is taken.
struct TakenPort {
    // The port in the zeroed address stays 0, which asks the kernel for any free port. That avoids
    // clashing with whatever else runs on the machine, but the number must then be read back with
    // getsockname.
    TakenPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname both reads and writes this length, so it has to be a variable holding the
        // buffer's size beforehand.
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // The port comes back in network byte order. Port 8080 is stored as the bytes 1F 90, which
        // a little-endian host would read as 36895 without ntohs.
        port = ntohs(a.sin_port);
    }
    // Closing the socket gives the port back, so the object must live until the last command that
    // expects the port to be busy.
    ~TakenPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(PackerCommandLine, EachCaseGivesItsStatusAndSaysWhy) {
    TempDir dir;
    TempDir clean;  // no keys in it: a folder serve takes
    TakenPort taken;
    const std::string d = dir.str();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{}, 2, "Usage: hotshell-pack"},
        {{"--version"}, 0, "hotshell-pack 0."},
        {{"--help"}, 0, "verify"},
        {{"help", "content"}, 0, "Usage: hotshell-pack content [OPTIONS]"},
        {{"help", "nope"}, 2, "no command 'nope'"},
        {{"kegen", "--out", d}, 2, "unknown command 'kegen' (did you mean 'keygen'?)"},
        {{"keygen", "--bogus", "value"}, 2, "unknown option --bogus"},
        {{"keygen", "--outt", d + "/k"}, 2, "unknown option --outt (did you mean --out?)"},
        {{"keygen", "--ouy=" + d + "/k"}, 2, "unknown option --ouy (did you mean --out?)"},
        {{"keygen"}, 2, "--out is required"},
        {{"keygen", "--out"}, 2, "--out"},
        {{"keygen", "--out=" + d + "/eq"}, 0, "wrote " + d + "/eq/codekey.public"},
        {{"keygen", "--out", d + "/sp"}, 0, "wrote " + d + "/sp/codekey.public"},
        {{"serve", "--dir", d, "--port", "99999"}, 2, "--port: Value 99999 not in range"},
        {{"serve", "--dir", d, "--port", "abc"}, 2, "--port: Value abc"},
        {{"serve", "--dir", d, "--port", "-1"}, 2, "--port"},
        {{"serve", "--dir", clean.str(), "--port", std::to_string(taken.port)}, 1,
         "cannot listen on 127.0.0.1:" + std::to_string(taken.port) + ": Address already in use"},
        {{"serve", "--dir", d + "/none"}, 1, d + "/none is not a folder"},
        {{"serve", "--dir", d + "/sp"}, 1, "refusing to serve " + d + "/sp: it holds the signing secret"},
        {{"help", "preview"}, 0, "Usage: hotshell-pack preview [OPTIONS]"},
        {{"preview", "--app", d, "--device", "iphone-x", "--orientation", "portrait"}, 2, "--out is required"},
        {{"preview", "--out", d + "/p.png", "--device", "iphone-x", "--orientation", "portrait"}, 2, "--app is required"},
        {{"preview", "--app", d, "--all", "--device", "iphone-x", "--out", d + "/pv"}, 2, "excludes"},
        {{"preview", "--app", d, "--cell", "100", "--device", "iphone-x", "--orientation", "portrait", "--out",
          d + "/p.png"},
         2, "requires --all"},
        {{"preview", "--app", d + "/none", "--all", "--out", d + "/pv"}, 1, "the app folder '" + d + "/none' does not exist"},
        {{"config", "--in", d + "/none.json", "--out", d + "/c.txt", "--key"}, 2, "--key"},
        {{"app", "--out", d + "/app", "--app-version", "1.0.0", "--config-url", "http://127.0.0.1:1/config.txt", "--key",
          d + "/sp/codekey.public", "--module", TestModule("v1_0_0"), "--dll-list-limit"},
         2, "--dll-list-limit"},
        {{"app", "--out", d + "/app", "--app-version", "1.0.0", "--config-url", "http://127.0.0.1:1/config.txt", "--key",
          d + "/sp/codekey.public", "--module", TestModule("v1_0_0"), "--dll-list-limt", "3"},
         2, "unknown option --dll-list-limt (did you mean --dll-list-limit?)"},
        {{"content", "--out", d, "--version", "../up", "--key", d + "/sp/codekey.secret", "--module",
          TestModule("v1_0_1")},
         1, "--version must not contain '/' or '..'"},
        {{"content", "--out", d, "--version", "1.0.1", "--key", d + "/sp/codekey.public", "--module",
          TestModule("v1_0_1")},
         1, "is a public key, where the secret key belongs (codekey.secret)"},
        {{"app", "--out", d + "/app", "--app-version", "1.0.0", "--config-url", "http://127.0.0.1:1/config.txt", "--key",
          d + "/sp/codekey.secret", "--module", TestModule("v1_0_0"), "--aot", HS_AOT_DIR},
         1, "is a secret key, where the public key belongs (codekey.public)"},
        {{"keygen", "--out", d + "/k1", "--out", d + "/k2"}, 2, "hotshell-pack: --out given twice"},
        {{"help"}, 0, "Usage: hotshell-pack [OPTIONS] SUBCOMMAND"},
        {{"help", "help"}, 0, "Usage: hotshell-pack help [OPTIONS]"},
        {{"preview", "--app", d, "--device", "iphone-x", "--orientation", "sideways", "--out", d + "/p.png"}, 2,
         "--orientation: takes portrait, landscape-left, landscape-right or portrait-upside-down, not 'sideways'"},
        {{"preview", "--app", d, "--device", "iphone-x", "--orientation", "portrait", "--show", "x", "--out",
          d + "/p.png"},
         2, "--show: takes progress, error or age-tip, not 'x'"},
        {{"config", "--in", d + "/none.json", "--out", d + "/c.txt"}, 1, "cannot read " + d + "/none.json"},
        {{"config", "--in", d + "/none.json", "--out", d + "/c.txt", "--key", d + "/sp/codekey.secret",
          "--restart-sequence", "soon"},
         2, "--restart-sequence: takes 'clock' or a whole number, not 'soon'"},
        {{"config", "--in", d + "/none.json", "--out", d + "/c.txt", "--key", d + "/sp/codekey.secret",
          "--restart-sequence", "18446744073709551616"},
         2, "--restart-sequence: takes 'clock' or a whole number"},
        {{"config", "--in", d + "/none.json", "--out", d + "/c.txt", "--restart-sequence", "5"}, 2, "requires --key"},
        // Endless or not a file: refused before reading.
        {{"config", "--in", "/dev/zero", "--out", d + "/c.txt"}, 1, "cannot read /dev/zero: not a regular file"},
        {{"config", "--in", d, "--out", d + "/c.txt"}, 1, "not a regular file"},
        {{"content", "--out", d, "--version", "1.0\n1", "--key", d + "/sp/codekey.secret", "--module",
          TestModule("v1_0_1")},
         1, "--version must not contain control characters"},
        // Modules the shell cannot enter are not published, nor packed as the app's own code.
        {{"content", "--out", d + "/c", "--version", "1.0.1", "--key", d + "/sp/codekey.secret", "--module",
          TestModule("no_exports")},
         1, "the shell cannot enter it: the module does not load: cannot load module \"vantrel\": no export table"},
        {{"content", "--out", d + "/c", "--version", "1.0.1", "--key", d + "/sp/codekey.secret", "--module",
          TestModule("unresolved")},
         1, "hotshell_test_symbol_nobody_defines"},
        {{"content", "--out", d + "/c", "--version", "1.0.1", "--key", d + "/sp/codekey.secret", "--module",
          TestModule("no_type")},
         1, "the module has no type CHotFixManager; the module exports "},
        {{"content", "--out", d + "/c", "--version", "1.0.1", "--key", d + "/sp/codekey.secret", "--module",
          TestModule("no_method")},
         1, "CHotFixManager has no method OpenNewChapter; the module exports "},
        {{"content", "--out", d + "/c", "--version", "1.0.1", "--key", d + "/sp/codekey.secret", "--module",
          TestModule("no_method")},
         1, "export the entry point with HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)"},
        {{"app", "--out", d + "/noexp", "--app-version", "1.0.0", "--config-url", "http://127.0.0.1:1/config.txt",
          "--key", d + "/sp/codekey.public", "--module", TestModule("no_exports"), "--aot", HS_AOT_DIR},
         1, "no export table"},
        {{"app", "--out", d + "/app", "--app-version", "1.0.0", "--config-url", "http://127.0.0.1:1/config.txt", "--key",
          d + "/sp/codekey.public", "--module", TestModule("v1_0_0"), "--aot", HS_AOT_DIR, "--audio", d + "/none"},
         1, "cannot read the audio folder " + d + "/none"},
    };
    // The launch settings, held to what the shell takes.
    const std::vector<std::string> appArgs = {"app", "--out", d + "/app", "--app-version", "1.0.0", "--config-url",
                                              "http://127.0.0.1:1/config.txt", "--key", d + "/sp/codekey.public",
                                              "--module", TestModule("v1_0_0"), "--aot", HS_AOT_DIR, "--audio",
                                              d + "/none"};
    const auto appWith = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = appArgs;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const auto appAs = [&](const std::string& version, const std::string& url) {
        std::vector<std::string> args = appArgs;
        args[4] = version;
        args[6] = url;
        return args;
    };
    const std::vector<Case> launchCases = {
        {appAs("1.0 beta", "http://127.0.0.1:1/config.txt"), 2,
         "--app-version: must not contain spaces (it names the file vantrel.<version>.bytes in an address): '1.0 beta'"},
        {appAs("../1", "http://127.0.0.1:1/config.txt"), 2, "--app-version: must not contain '/' or '..'"},
        {appAs("1.0.0", "127.0.0.1:1/config.txt"), 2,
         "--config-url: must be an http://, https:// or file:// address without spaces, not '127.0.0.1:1/config.txt'"},
        {appAs("1.0.0", "ftp://host/config.txt"), 2, "--config-url: must be an http://, https:// or file:// address"},
        {appAs("1.0.0", "http://"), 2, "--config-url: must be an http://"},
        {appAs("1.0.0", "http://host/a b.txt"), 2, "--config-url: must be an http://"},
        {appAs("1.0.0", "file:///data/config.txt"), 1, "cannot read the audio folder"},
        {appAs("1.0.0", "https://host/config.txt"), 1, "cannot read the audio folder"},
        {appWith({"--confirm-seconds", "0"}), 2, "--confirm-seconds: takes a number of seconds above 0 and up to 3600, not '0'"},
        {appWith({"--confirm-seconds", "3600.5"}), 2, "--confirm-seconds: takes a number of seconds above 0"},
        {appWith({"--confirm-seconds", "nan"}), 2, "--confirm-seconds: takes a number"},
        {appWith({"--confirm-seconds", "5s"}), 2, "not '5s'"},
        {appWith({"--max-failed-launches", "0"}), 2, "--max-failed-launches: takes a whole number from 1 to 100, not '0'"},
        {appWith({"--max-failed-launches", "101"}), 2, "--max-failed-launches: takes a whole number from 1 to 100"},
        {appWith({"--max-failed-launches", "1.5"}), 2, "not '1.5'"},
        {appWith({"--confirm-seconds", "3600", "--max-failed-launches", "100"}), 1, "cannot read the audio folder"},
    };
    std::vector<Case> all = cases;
    all.insert(all.end(), launchCases.begin(), launchCases.end());
    for (const auto& c : all) {
        const Outcome r = Pack(c.args);
        EXPECT_EQ(r.output.find("hotshell-pack hotshell-pack"), std::string::npos) << Joined(c.args) << "\n" << r.output;
        EXPECT_EQ(r.output.find("At Most"), std::string::npos) << Joined(c.args) << "\n" << r.output;
        EXPECT_EQ(r.status, c.status) << Joined(c.args) << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << Joined(c.args) << "\n" << r.output;
    }
    // Refused before anything was written.
    EXPECT_FALSE(fs::exists(dir / "c" / "table" / "vantrel.1.0.1.bytes"));
    EXPECT_FALSE(fs::exists(dir / "noexp"));
    EXPECT_FALSE(fs::exists(dir / "app"));
}

// Goes through the ways a key could be lost: a second keygen over a whole pair, one over half a
// pair, and one whose target is a symbolic link. Each is refused without --force, and the files
// are read again afterwards because the status alone would not show a write made before the
// refusal.
TEST(PackerKeygen, NeverReplacesAPairUnlessForcedAndNeverWritesThroughALink) {
    TempDir dir;
    const std::string keys = dir.str() + "/keys";
    ASSERT_EQ(Pack({"keygen", "--out", keys}).status, 0);
    // The word struct is needed here because stat is also the name of the function called on the
    // next line.
    struct stat st {};
    ASSERT_EQ(::stat((keys + "/codekey.secret").c_str(), &st), 0);
    // st_mode also carries the file type, so a regular file with these rights reads 0100600. The
    // mask leaves 0600: the owner may read and write, nobody else may do anything.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string secret = ReadFile(keys + "/codekey.secret");
    const std::string pub = ReadFile(keys + "/codekey.public");

    // Over either file alone, too: half a pair is still a pair a team may have shipped.
    for (const char* keep : {"codekey.secret", "codekey.public"}) {
        // A new folder for each half, so that exactly one of the two files exists when keygen
        // runs.
        TempDir one;
        one.Write(std::string("k/") + keep, "old\n");
        const Outcome r = Pack({"keygen", "--out", one.str() + "/k"});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("--force"), std::string::npos) << r.output;
        EXPECT_EQ(ReadFile(one.str() + "/k/" + keep), "old\n");
        EXPECT_EQ(fs::directory_iterator(one.str() + "/k") != fs::directory_iterator(), true);
        // Still a single entry: the refusal must not leave the missing half, or a temporary file,
        // beside the old one.
        EXPECT_EQ(std::distance(fs::directory_iterator(one.str() + "/k"), fs::directory_iterator()), 1);
    }
    Outcome r = Pack({"keygen", "--out", keys});
    EXPECT_EQ(r.status, 1) << r.output;
    // Both halves are compared, since replacing just one would leave two files that no longer
    // belong together.
    EXPECT_EQ(ReadFile(keys + "/codekey.secret"), secret);
    EXPECT_EQ(ReadFile(keys + "/codekey.public"), pub);

    r = Pack({"keygen", "--out", keys, "--force"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("apps already shipped keep the old public key"), std::string::npos) << r.output;
    // --force must make a new key, not write the old one again.
    EXPECT_NE(ReadFile(keys + "/codekey.secret"), secret);
    // The rights are checked a second time because replacing a file is a different path from
    // creating it, and the new secret must not end up readable by others.
    ASSERT_EQ(::stat((keys + "/codekey.secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted where the secret goes: refused; with --force the link is replaced, its
    // target never written.
    const std::string planted = dir.str() + "/planted";
    fs::create_directories(dir.str() + "/trap");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before keygen runs.
    std::ofstream(planted) << "victim";
    fs::create_symlink(planted, dir.str() + "/trap/codekey.secret");
    EXPECT_EQ(Pack({"keygen", "--out", dir.str() + "/trap"}).status, 1);
    // Reading the target shows whether anything was written through the link; the exit status
    // would not tell.
    EXPECT_EQ(ReadFile(planted), "victim");
    EXPECT_EQ(Pack({"keygen", "--out", dir.str() + "/trap", "--force"}).status, 0);
    EXPECT_EQ(ReadFile(planted), "victim");
    // is_symlink looks at the entry itself and does not follow it, so this holds only if a file of
    // its own now stands there.
    EXPECT_FALSE(fs::is_symlink(dir.str() + "/trap/codekey.secret"));
    // A dangling link counts as a file there.
    fs::create_directories(dir.str() + "/dangling");
    // The target does not exist, so a test that follows links, as fs::exists does, would report
    // nothing here and let keygen go on. Writing through the link would then create the target,
    // which the last check of this test looks for.
    fs::create_symlink(dir.str() + "/nowhere", dir.str() + "/dangling/codekey.public");
    EXPECT_EQ(Pack({"keygen", "--out", dir.str() + "/dangling"}).status, 1);
    EXPECT_FALSE(fs::exists(dir.str() + "/nowhere"));
}

// Starts two packer processes on the same empty place. The thread serves only to have both running
// at once; the contest is between processes, so a lock inside one of them could not settle it.
// Several rounds are run because the timing differs from one to the next.
TEST(PackerKeygen, TwoAtOnceLeaveOneWholePair) {
    for (int round = 0; round < 8; ++round) {
        TempDir dir;
        const std::string keys = dir.str() + "/keys";
        Outcome a, b;
        // b is written by this thread and may be read only after join, while a belongs to the main
        // thread throughout.
        std::thread other([&] { b = Pack({"keygen", "--out", keys}); });
        a = Pack({"keygen", "--out", keys});
        other.join();
        // Each comparison counts as 0 or 1. A sum of 2 would mean that both runs claim to have
        // written the pair, and 0 that each gave way to the other.
        EXPECT_EQ((a.status == 0) + (b.status == 0), 1) << a.output << "\n" << b.output;
        // The secret key's second half is its public key: the two files are one pair.
        const std::string secret = ReadFile(keys + "/codekey.secret");
        const std::string pub = ReadFile(keys + "/codekey.public");
        // 129 characters are 64 bytes as 128 hex digits and one character after them. This is an
        // ASSERT because substr(64, 64) throws on a string shorter than 64, for instance when the
        // file is missing and reads as empty.
        ASSERT_EQ(secret.size(), 129u) << a.output << "\n" << b.output;
        // Digits 64 to 127 are bytes 32 to 63 of the secret. If the files came from different
        // runs, they would not match the first 64 digits of the public file.
        EXPECT_EQ(secret.substr(64, 64), pub.substr(0, 64));
    }
}

// An installed packer has no aot folder beside it: without --aot it packs the shell's libraries it
// runs with, the same files the build's aot folder holds. A failed app leaves nothing behind, and
// an app packed before stays whole.
TEST(PackerApp, WithoutAotThePackerPacksTheShellsLibrariesAndAFailureLeavesNothing) {
    TempDir dir;
    ASSERT_EQ(Pack({"keygen", "--out", (dir / "keys").string()}).status, 0);
    fs::create_directories(dir / "sdk/bin");
    const std::string packer = (dir / "sdk/bin/hotshell-pack").string();
    fs::copy_file(HS_PACK_EXE, packer);
    const auto app = [&](const std::string& out, const std::string& version, std::vector<std::string> extra) {
        std::vector<std::string> args = {"app", "--out", out, "--app-version", version, "--config-url",
                                         "http://127.0.0.1:1/config.txt", "--key", (dir / "keys/codekey.public").string(),
                                         "--module", TestModule("v1_0_0")};
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome r;
        r.status = RunProgram(packer, args, &r.output);
        return r;
    };
    Outcome r = app((dir / "app").string(), "1.0.0", {});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(Pack({"app", "--out", (dir / "reference").string(), "--app-version", "1.0.0", "--config-url",
                    "http://127.0.0.1:1/config.txt", "--key", (dir / "keys/codekey.public").string(), "--module",
                    TestModule("v1_0_0"), "--aot", HS_AOT_DIR})
                  .status,
              0);
    for (const char* name : {"hotshell_engine", "stdc++", "protobuf", "Main", "vantrel"}) {
        const std::string file = std::string("table/") + name + ".bytes";
        EXPECT_TRUE(ReadFile(dir / "app" / file) == ReadFile(dir / "reference" / file)) << file;
    }
    EXPECT_EQ(fs::status(dir / "app").permissions(), fs::status(dir / "keys").permissions());

    // A failure late in the command (an audio folder that is not there) leaves the app as it was.
    const std::string info = ReadFile(dir / "app/appversion.json");
    r = app((dir / "app").string(), "2.0.0", {"--audio", (dir / "none").string()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(ReadFile(dir / "app/appversion.json"), info);
    r = app((dir / "fresh").string(), "2.0.0", {"--audio", (dir / "none").string()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_FALSE(fs::exists(dir / "fresh"));
    // Packed again: the new app in its place, nothing staged left beside it.
    r = app((dir / "app").string(), "2.0.0", {});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(ReadFile(dir / "app/appversion.json").find("2.0.0"), std::string::npos);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"app", "keys", "reference", "sdk"}));
}

// The launch settings go into both version files, as the shell reads them.
TEST(PackerApp, LaunchSettingsAreWrittenForTheShell) {
    TempDir dir;
    ASSERT_EQ(Pack({"keygen", "--out", (dir / "keys").string()}).status, 0);
    const Outcome r = Pack({"app", "--out", (dir / "app").string(), "--app-version", "1.0.0", "--config-url",
                            "http://127.0.0.1:1/config.txt", "--key", (dir / "keys/codekey.public").string(),
                            "--module", TestModule("v1_0_0"), "--aot", HS_AOT_DIR, "--confirm-seconds", "2.5",
                            "--max-failed-launches", "1"});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* file : {"app/aarversion.json", "app/appversion.json"}) {
        const auto info = nlohmann::json::parse(ReadFile(dir / file));
        EXPECT_EQ(info.at("confirmseconds"), 2.5) << file;
        EXPECT_EQ(info.at("maxfailedlaunches"), 1) << file;
    }
}

// The strings table goes into the app as given once the boot screen would take it; one it would
// not (a typo in a text id, with the id meant) stops the app before any of it is written, and
// verify names one that was put in by hand.
TEST(PackerApp, AStringsTableIsCheckedAsTheBootScreenReadsIt) {
    TempDir dir;
    ASSERT_EQ(Pack({"keygen", "--out", (dir / "keys").string()}).status, 0);
    const auto app = [&](const std::string& table) {
        const auto file = dir.Write("strings.json", table);
        return Pack({"app", "--out", (dir / "app").string(), "--app-version", "1.0.0", "--config-url",
                     "http://127.0.0.1:1/config.txt", "--key", (dir / "keys/codekey.public").string(), "--module",
                     TestModule("v1_0_0"), "--aot", HS_AOT_DIR, "--strings", file.string()});
    };
    const std::string good = "{\"fr\": {\"retry\": \"Réessayer\"}}\n";
    Outcome r = app(good);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile(dir / "app/strings.json"), good);

    fs::remove_all(dir / "app");
    r = app(R"({"fr": {"retyr": "Réessayer"}})");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the strings table " + (dir / "strings.json").string() +
                            " cannot be used: fr.retyr: is not a text id of the boot screen (did you mean \"retry\"?)"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(dir / "app")) << "nothing of the app is written";

    ASSERT_EQ(app(good).status, 0);
    std::ofstream(dir / "app/strings.json", std::ios::trunc) << R"({"fr": {"retry": "a", "retry": "b"}})";
    r = Pack({"verify", "--content", (dir / "content").string(), "--app", (dir / "app").string()});
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("problem: " + (dir / "app/strings.json").string() +
                            ": the boot screen does not use it: gives \"retry\" twice"),
              std::string::npos)
        << r.output;
}

// The boot screen's pictures are checked as the device decodes them: one it would refuse (a header
// claiming a huge size, bytes that are no picture) stops the app before any of it is written.
TEST(PackerApp, PicturesTheBootScreenCannotShowAreRefused) {
    TempDir dir;
    ASSERT_EQ(Pack({"keygen", "--out", (dir / "keys").string()}).status, 0);
    const std::string good = testing_support::SolidPng(96, 24);
    const struct {
        std::string name, bytes, says;  // says: empty when the app is packed
    } cases[] = {
        {"versionnum.cn.png", testing_support::PngClaiming(25000, 25000),
         "the picture " + (dir / "pictures/versionnum.cn.png").string() +
             " cannot be shown on the boot screen: PNG picture too large: 25000x25000"},
        {"agetip.12.png", testing_support::PngClaiming(2000, 2000),
         "which its " + std::to_string(testing_support::PngClaiming(2000, 2000).size()) + " bytes cannot hold"},
        {"agetip.12.png", "GIF89a, not a PNG", "agetip.12.png cannot be shown on the boot screen"},
        {"agetip.12.png", good.substr(0, good.size() - 20), "agetip.12.png cannot be shown on the boot screen"},
        {"agetip.12.png", testing_support::SolidPng(64, 64), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.says);
        fs::remove_all(dir / "app");
        fs::remove_all(dir / "pictures");
        dir.Write("pictures/versionnum.png", good);
        dir.Write("pictures/" + c.name, c.bytes);
        const Outcome r = Pack({"app", "--out", (dir / "app").string(), "--app-version", "1.0.0", "--config-url",
                                "http://127.0.0.1:1/config.txt", "--key", (dir / "keys/codekey.public").string(),
                                "--module", TestModule("v1_0_0"), "--aot", HS_AOT_DIR, "--pictures",
                                (dir / "pictures").string()});
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(ReadFile(dir / "app" / c.name), c.bytes);
            EXPECT_EQ(ReadFile(dir / "app/versionnum.png"), good);
        } else {
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
            EXPECT_FALSE(fs::exists(dir / "app")) << "nothing of the app is written";
        }
    }
}

// A version number stands for fixed bytes. Publishing the same bytes again succeeds, other bytes
// are refused, and --force replaces them with a warning.
TEST(PackerContent, APublishedVersionKeepsItsBytesUnlessForced) {
    TempDir dir;
    ASSERT_EQ(Pack({"keygen", "--out", dir.str() + "/keys"}).status, 0);
    // The version is fixed at 1.0.1, so passing another module name means offering different bytes
    // under a number already used.
    auto content = [&](const std::string& module, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"content", "--out", dir.str() + "/content", "--version", "1.0.1", "--key",
                                         dir.str() + "/keys/codekey.secret", "--module", TestModule(module)};
        args.insert(args.end(), extra.begin(), extra.end());
        return Pack(args);
    };
    const std::string file = dir.str() + "/content/table/vantrel.1.0.1.bytes";
    ASSERT_EQ(content("v1_0_1").status, 0);
    // Both files are kept for comparison, as a refusal has to leave the module and its signature
    // alone.
    const std::string published = ReadFile(file), signature = ReadFile(file + ".sig");

    Outcome r = content("v1_0_1");  // the same bytes again: nothing changes, nothing to refuse
    EXPECT_EQ(r.status, 0) << r.output;
    r = content("v1_0_0");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("version 1.0.1 is already published"), std::string::npos) << r.output;
    EXPECT_EQ(ReadFile(file), published);
    EXPECT_EQ(ReadFile(file + ".sig"), signature);
    // A signature alone (a module lost on the way) is a publication too.
    fs::remove(file);
    // With the module gone there are no bytes to compare, so what remains must be enough to hold
    // the version. Otherwise a new module could land beside a signature made for the old one.
    EXPECT_EQ(content("v1_0_0").status, 1);
    EXPECT_EQ(ReadFile(file + ".sig"), signature);

    r = content("v1_0_0", {"--force"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("warning: replacing the published version 1.0.1"), std::string::npos) << r.output;
    // The signature covers the module's bytes, so a different module must bring a new one; the old
    // signature would fail in verify.
    EXPECT_NE(ReadFile(file + ".sig"), signature);
}

// A small configuration that the packer accepts. Its values fit the PackerVerify fixture:
// appVersion 1.0.0 is the app packed there and dllVersion 1.0.1 the content published there. Each
// call builds a new document, so a test can edit its own freely.
nlohmann::json GoodDocument() {
    nlohmann::json entry = {{"appVersion", "1.0.0"},  {"dllVersion", "1.0.1"},  {"otherDllVersion", "1.0.0"},
                            {"resUrl", "http://127.0.0.1:1/content"}, {"cdnVersion", "cdn1"},
                            {"resVersions", {{"ui", "1.0.3"}}}};
    // json::array states that modData is a list. With nested braces alone, the library decides
    // between list and object from the shape of the elements.
    return {{"titlesNum", 12}, {"modData", nlohmann::json::array({{{"versionList", {entry}}}})}};
}

TEST(PackerConfig, RefusesWhatTheBootCannotUseNamingTheKey) {
    TempDir dir;
    using J = nlohmann::json;
    auto entry = [](J& d) -> J& { return d["modData"][0]["versionList"][0]; };
    const std::string e = "modData[0].versionList[0].";
    struct Case {
        std::string says;
        std::function<void(J&)> edit;
    };
    const std::vector<Case> cases = {
        {"titlesNum: missing", [](J& d) { d.erase("titlesNum"); }},
        {"titlesNum: must not be null", [](J& d) { d["titlesNum"] = nullptr; }},
        {"modData: missing", [](J& d) { d = {{"foo", 1}, {"titlesNum", 1}}; }},
        {"modData: must be a list, not an object", [](J& d) { d["modData"] = J::object(); }},
        {"modData: its first element must be an object", [](J& d) { d["modData"] = J::array(); }},
        {"modData[0].versionList: missing", [](J& d) { d["modData"][0].erase("versionList"); }},
        {"modData[0].versionList: is empty", [](J& d) { d["modData"][0]["versionList"] = J::array(); }},
        {"modData[0].versionList[1]: must be an object, not a number",
         [](J& d) { d["modData"][0]["versionList"].push_back(3); }},
        {e + "otherDllVersion: missing", [&](J& d) { entry(d).erase("otherDllVersion"); }},
        {e + "dllVersion: must be a string, not a number", [&](J& d) { entry(d)["dllVersion"] = 101; }},
        {e + "dllVersion: must not contain '/' or '..'", [&](J& d) { entry(d)["dllVersion"] = "../1"; }},
        {e + "dllVersion: is empty", [&](J& d) { entry(d)["dllVersion"] = ""; }},
        {e + "appVersion: must be a string", [&](J& d) { entry(d)["appVersion"] = 1; }},
        {e + "resUrl: must be an http://", [&](J& d) { entry(d)["resUrl"] = "ftp://host/x"; }},
        {e + "resUrl: must not end in '/': the boot adds one before each file (\"http://127.0.0.1:1/content//table/...\")",
         [&](J& d) { entry(d)["resUrl"] = "http://127.0.0.1:1/content/"; }},
        {e + "dllVersion: must not contain spaces", [&](J& d) { entry(d)["dllVersion"] = "1.0 .1"; }},
        // The servers a device tries in order: each checked as "resUrl", "resUrl" first, each once.
        {e + "resUrls: must be a non-empty list of addresses, not a string",
         [&](J& d) { entry(d)["resUrls"] = "http://127.0.0.1:1/content"; }},
        {e + "resUrls: must be a non-empty list of addresses, not a list", [&](J& d) { entry(d)["resUrls"] = J::array(); }},
        {e + "resUrls[1]: must not end in '/'",
         [&](J& d) { entry(d)["resUrls"] = {"http://127.0.0.1:1/content", "http://b.invalid/"}; }},
        {e + "resUrls[1]: must be an http://, https:// or file:// address, not \"b.invalid\"",
         [&](J& d) { entry(d)["resUrls"] = {"http://127.0.0.1:1/content", "b.invalid"}; }},
        {e + "resUrls[1]: must be a string, not a number", [&](J& d) { entry(d)["resUrls"] = {"http://127.0.0.1:1/content", 2}; }},
        {e + "resUrls[2]: lists \"http://b.invalid\" a second time",
         [&](J& d) { entry(d)["resUrls"] = {"http://127.0.0.1:1/content", "http://b.invalid", "http://b.invalid"}; }},
        {e + "resUrls[0]: must be the entry's \"resUrl\" (\"http://127.0.0.1:1/content\")",
         [&](J& d) { entry(d)["resUrls"] = {"http://b.invalid", "http://127.0.0.1:1/content"}; }},
        {e + "resUrls: lists 9 servers; a device tries at most 8", [&](J& d) {
             J list = {"http://127.0.0.1:1/content"};
             for (int i = 0; i < 8; ++i) list.push_back("http://m" + std::to_string(i) + ".invalid");
             entry(d)["resUrls"] = list;
         }},
        {e + "cdnVersion: missing", [&](J& d) { entry(d).erase("cdnVersion"); }},
        {e + "resVersions: must be an object, not a list", [&](J& d) { entry(d)["resVersions"] = J::array(); }},
        {"modData[0].versionList[1].appVersion: \"1.0.0\" has an earlier entry",
         [&](J& d) { d["modData"][0]["versionList"].push_back(entry(d)); }},
        {"dllList: missing", [&](J& d) { entry(d)["dllList"] = true; }},
        {"dllList[1]: \"../evil\" is not a safe module name", [&](J& d) {
             entry(d)["dllList"] = true;
             d["dllList"] = {"Extra", "../evil"};
         }},
        {"dllList[0]: must be a module name string", [&](J& d) {
             entry(d)["dllList"] = true;
             d["dllList"] = {nullptr};
         }},
    };
    for (const auto& c : cases) {
        J document = GoodDocument();
        c.edit(document);
        const auto in = dir.Write("plain.json", document.dump());
        fs::remove(dir / "config.txt");
        const Outcome r = Pack({"config", "--in", in.string(), "--out", (dir / "config.txt").string()});
        EXPECT_EQ(r.status, 1) << c.says << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.says << "\n" << r.output;
        EXPECT_FALSE(fs::exists(dir / "config.txt")) << c.says;
    }
    // What the boot tolerates stays accepted: unknown keys, a top-level list nobody asks for. Each
    // key it does not read is named, with the one meant when it is a typo.
    J document = GoodDocument();
    document["extra"] = {1, 2};
    document["dllList"] = {"Anything"};
    document["titlesnum"] = 3;
    entry(document)["resURL"] = "http://elsewhere";
    entry(document)["resUrls"] = {"http://127.0.0.1:1/content", "https://mirror.invalid/content"};
    document["modData"][0]["versionlist"] = J::array();
    const auto in = dir.Write("plain.json", document.dump());
    const Outcome r = Pack({"config", "--in", in.string(), "--out", (dir / "config.txt").string()});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string& says : std::vector<std::string>{
             "warning: " + in.string() + ": extra: the boot does not read this key; ignored",
          "titlesnum: the boot does not read this key (did you mean \"titlesNum\"?); ignored",
          e + "resURL: the boot does not read this key (did you mean \"resUrl\"?)",
          "modData[0].versionlist: the boot does not read this key (did you mean \"versionList\"?)"})
        EXPECT_NE(r.output.find(says), std::string::npos) << says << "\n" << r.output;
    EXPECT_EQ(r.output.find("dllList: the boot does not read"), std::string::npos) << r.output;

    // A document that is no JSON is placed by line and column.
    const auto broken = dir.Write("broken.json", "{\n  \"titlesNum\": 12,\n  \"modData\": [,]\n}\n");
    const Outcome bad = Pack({"config", "--in", broken.string(), "--out", (dir / "config.txt").string()});
    EXPECT_EQ(bad.status, 1) << bad.output;
    EXPECT_NE(bad.output.find(broken.string() + " is not valid JSON: line 3, column 15: "), std::string::npos)
        << bad.output;
}

}  // namespace

namespace {

// An app 1.0.0 and content offering code 1.0.1, both packed with the real packer.
class PackerVerify : public testing::Test {
protected:
    PackerVerify() {
        Must({"keygen", "--out", Path("keys")});
        Must({"keygen", "--out", Path("otherkeys")});
        Must({"app", "--out", Path("app"), "--app-version", "1.0.0", "--config-url", "http://127.0.0.1:1/config.txt",
              "--key", Path("keys/codekey.public"), "--module", TestModule("v1_0_0"), "--aot", HS_AOT_DIR});
        Publish("1.0.1", "keys");
        WriteConfig(GoodDocument());
    }
    std::string Path(const std::string& rel) const { return (dir / rel).string(); }
    static void Must(const std::vector<std::string>& args) {
        const Outcome r = Pack(args);
        ASSERT_EQ(r.status, 0) << Joined(args) << "\n" << r.output;
    }
    void Publish(const std::string& version, const std::string& keys) {
        Must({"content", "--out", Path("content"), "--version", version, "--key", Path(keys + "/codekey.secret"),
              "--module", TestModule("v1_0_1"), "--force"});
    }
    // Publishes the test module `name` as 1.0.1, past the packer's entry check.
    void PublishUnchecked(const std::string& name) {
        Must({"content", "--out", Path("content"), "--version", "1.0.1", "--key", Path("keys/codekey.secret"),
              "--module", TestModule(name), "--force", "--skip-entry-check"});
    }
    void WriteConfig(const nlohmann::json& document, const std::string& keys = "keys",
                     const std::vector<std::string>& extra = {}) {
        const Outcome r = PackConfig(document, keys, extra);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    Outcome PackConfig(const nlohmann::json& document, const std::string& keys = "keys",
                       const std::vector<std::string>& extra = {}) {
        const auto in = dir.Write("plain.json", document.dump());
        std::vector<std::string> args = {"config", "--in", in.string(), "--out", Path("content/config.txt"), "--key",
                                         Path(keys + "/codekey.secret")};
        args.insert(args.end(), extra.begin(), extra.end());
        return Pack(args);
    }
    std::uint64_t PublishedSequence() const {
        const std::string bytes = ReadFile(Path("content/config.txt.sig"));
        const auto sig = hotshell::ParseConfigSignature(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        return sig ? sig->sequence : 0;
    }
    std::vector<std::uint8_t> SecretKey(const std::string& keys) const {
        const std::string hex = ReadFile(Path(keys + "/codekey.secret"));
        std::vector<std::uint8_t> secret;
        for (std::size_t i = 0; i + 1 < hex.size() && secret.size() < hotshell::kSecretKeyBytes; i += 2)
            secret.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return secret;
    }
    // content/config.txt.sig signed at `sequence` (with the right key unless told).
    void SignConfigAt(std::uint64_t sequence, const std::string& keys = "keys") {
        const std::string document = ReadFile(Path("content/config.txt"));
        const auto sig = hotshell::EncodeConfigSignature(hotshell::SignConfig(
            reinterpret_cast<const std::uint8_t*>(document.data()), document.size(), sequence, SecretKey(keys).data()));
        std::ofstream(Path("content/config.txt.sig"), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
    }
    Outcome Verify() { return Pack({"verify", "--content", Path("content"), "--app", Path("app")}); }

    TempDir dir;
};

// The untouched fixture must pass; otherwise the failures expected in the tests below would prove
// nothing.
TEST_F(PackerVerify, ContentThatWouldBootPasses) {
    const Outcome r = Verify();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("ok: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(configuration signed, sequence "), std::string::npos) << r.output;
}

// The server rolled back to the app's own code version: devices enter the packaged code with no
// download, as the boot's launch guard decides, so no copy of that version needs publishing; the
// packaged module is what must load.
TEST_F(PackerVerify, ARollbackToTheAppsOwnVersionNeedsNoPublishedModule) {
    auto d = GoodDocument();
    d["modData"][0]["versionList"][0]["dllVersion"] = "1.0.0";
    WriteConfig(d);
    ASSERT_FALSE(fs::exists(Path("content/table/vantrel.1.0.0.bytes")));
    Outcome r = Verify();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("note: " + Path("content/config.txt") +
                            ": its \"dllVersion\" 1.0.0 is the app's own: devices enter the packaged code, no download"),
              std::string::npos)
        << r.output;

    Must({"app", "--out", Path("app"), "--app-version", "1.0.0", "--config-url", "http://127.0.0.1:1/config.txt",
          "--key", Path("keys/codekey.public"), "--module", TestModule("no_type"), "--aot", HS_AOT_DIR,
          "--skip-entry-check"});
    r = Verify();
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("problem: " + Path("app/table/vantrel.bytes") +
                            ": the shell cannot enter it: the module has no type CHotFixManager"),
              std::string::npos)
        << r.output;
}

// A key the boot does not read passes, noted with the key meant.
TEST_F(PackerVerify, KeysTheBootDoesNotReadAreNoted) {
    auto d = GoodDocument();
    d["modData"][0]["versionList"][0]["dllversion"] = "1.0.2";
    WriteConfig(d);
    const Outcome r = Verify();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("note: " + Path("content/config.txt") +
                            ": modData[0].versionList[0].dllversion: the boot does not read this key (did you mean "
                            "\"dllVersion\"?); ignored"),
              std::string::npos)
        << r.output;
}

// A release with a patch from the app's own module and copies for a server that sends them as
// they are; verify applies the patch and checks the result's signature.
TEST_F(PackerVerify, PatchesFromOlderVersionsAreWrittenAndChecked) {
    Must({"content", "--out", Path("content"), "--version", "1.0.1", "--key", Path("keys/codekey.secret"), "--module",
          TestModule("v1_0_1"), "--delta-from", TestModule("v1_0_0"), "--delta-version", "1.0.0"});
    const std::string patch = Path("content/table/vantrel.1.0.1.from/1.0.0.patch");
    ASSERT_TRUE(fs::is_regular_file(patch));
    EXPECT_LT(fs::file_size(patch), fs::file_size(Path("content/table/vantrel.1.0.1.bytes")) / 4);
    for (const char* copy : {".gz", ".zst"})
        EXPECT_TRUE(fs::is_regular_file(Path("content/table/vantrel.1.0.1.bytes") + copy)) << copy;
    Outcome r = Verify();
    EXPECT_EQ(r.status, 0) << r.output;

    // A patch that fits its base but not the signed module, and one that fits nothing.
    const std::string good = ReadFile(patch);
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string says;
    } cases[] = {
        {"made from another module",
         [&] {
             Must({"content", "--out", Path("other"), "--version", "1.0.1", "--key", Path("keys/codekey.secret"),
                   "--module", TestModule("v1_0_0"), "--delta-from", TestModule("v1_0_0"), "--delta-version", "1.0.0"});
             fs::copy_file(Path("other/table/vantrel.1.0.1.from/1.0.0.patch"), patch,
                           fs::copy_options::overwrite_existing);
         },
         "signature does not verify"},
        {"corrupt", [&] { std::ofstream(patch, std::ios::binary | std::ios::trunc) << good.substr(0, good.size() / 2); },
         "does not apply"},
        // Devices refuse one whose header does not say how large its result is.
        {"declaring no size",
         [&] { std::ofstream(patch, std::ios::binary | std::ios::trunc) << testing_support::RepeatedBlocksPatch(std::nullopt, 4); },
         "does not apply to " + Path("app/table/vantrel.bytes") + ": not a usable patch: it does not declare the size of its result"},
    };
    for (const auto& c : cases) {
        c.spoil();
        r = Verify();
        EXPECT_EQ(r.status, 3) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << "\n" << r.output;
        std::ofstream(patch, std::ios::binary | std::ios::trunc) << good;
    }
}

// Patches to one version from several bases, over several runs: the index beside them lists each
// while its file is there, with its base as published, and verify holds the index to the folder.
TEST_F(PackerVerify, ThePatchIndexListsEveryBaseOfEveryRunAndVerifyHoldsItToTheFolder) {
    Must({"content", "--out", Path("content"), "--version", "1.0.0", "--key", Path("keys/codekey.secret"), "--module",
          TestModule("v1_0_0")});
    const auto content = [&](const std::vector<std::pair<std::string, std::string>>& bases) {
        std::vector<std::string> args = {"content", "--out", Path("content"), "--version", "1.0.1", "--key",
                                         Path("keys/codekey.secret"), "--module", TestModule("v1_0_1")};
        for (const auto& [module, version] : bases) args.insert(args.end(), {"--delta-from", module, "--delta-version", version});
        Must(args);
    };
    const std::string folder = Path("content/table/vantrel.1.0.1.from");
    const std::string indexFile = folder + "/index.json";
    const auto index = [&] {
        auto parsed = hotshell::ParsePatchIndex(ReadFile(indexFile));
        EXPECT_TRUE(parsed) << ReadFile(indexFile);
        return parsed.value_or(hotshell::PatchIndex{});
    };
    const auto listed = [&] {
        std::vector<std::string> from;
        const hotshell::PatchIndex i = index();
        for (const auto& e : i.patches) from.push_back(e.from);
        return from;
    };
    content({{TestModule("v1_0_0"), "1.0.0"}});
    EXPECT_EQ(listed(), std::vector<std::string>({"1.0.0"}));
    // A later run with another base adds to it, and so does one after the index was lost (the
    // patch already in the folder is picked up, described by its published base).
    content({{TestModule("v1_0_1"), "0.9"}});
    EXPECT_EQ(listed(), std::vector<std::string>({"0.9", "1.0.0"}));
    fs::remove(indexFile);
    content({{TestModule("v1_0_1"), "0.9"}});
    EXPECT_EQ(listed(), std::vector<std::string>({"0.9", "1.0.0"}));
    const std::string published = ReadFile(Path("content/table/vantrel.1.0.0.bytes"));
    const hotshell::PatchIndex written = index();
    for (const auto& e : written.patches) {
        SCOPED_TRACE(e.from);
        EXPECT_EQ(e.bytes, fs::file_size(folder + "/" + e.from + ".patch"));
        EXPECT_EQ(e.baseBytes, published.size());  // v1_0_0 and v1_0_1 are built alike
        if (e.from == "1.0.0") {
            EXPECT_EQ(e.base, engine::Sha256::Of(published.data(), published.size()));
        }
    }
    Outcome r = Verify();
    EXPECT_EQ(r.status, 0) << r.output;

    const std::string good = ReadFile(indexFile);
    const std::string patch09 = ReadFile(folder + "/0.9.patch");
    const auto only = [&](const std::string& from, std::optional<engine::Sha256Digest> base = std::nullopt) {
        hotshell::PatchIndex i = index();
        std::erase_if(i.patches, [&](const auto& e) { return e.from != from; });
        if (base) i.patches[0].base = base;
        return hotshell::FormatPatchIndex(i);
    };
    const struct {
        const char* name;
        std::function<void()> spoil;
        std::string says;
    } cases[] = {
        {"a listed patch missing", [&] { fs::remove(folder + "/0.9.patch"); },
         indexFile + ": lists a patch from 0.9 that is missing"},
        {"a patch not listed", [&] { const std::string text = only("0.9"); std::ofstream(indexFile, std::ios::trunc) << text; },
         folder + "/1.0.0.patch: is not listed in " + indexFile + ": devices holding 1.0.0 never ask for it"},
        {"a base described wrongly",
         [&] {
             const std::string text = only("1.0.0", engine::Sha256Digest{});
             std::ofstream(indexFile, std::ios::trunc) << text;
         },
         indexFile + ": describes the patch from 1.0.0 for another base"},
        {"unreadable", [&] { std::ofstream(indexFile, std::ios::trunc) << "{\"format\":1}"; },
         indexFile + ": is not a patch index devices read"},
    };
    for (const auto& c : cases) {
        c.spoil();
        r = Verify();
        EXPECT_EQ(r.status, 3) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << "\n" << r.output;
        std::ofstream(indexFile, std::ios::trunc) << good;
        std::ofstream(folder + "/0.9.patch", std::ios::binary | std::ios::trunc) << patch09;
    }
}

TEST_F(PackerVerify, DeltaOptionsComeInSafePairs) {
    // 1.0.2 has not been published in this fixture, so a refusal cannot come from an existing
    // version, and a module file found afterwards can only have come from these commands.
    const std::vector<std::string> base = {"content", "--out", Path("content"), "--version", "1.0.2", "--key",
                                           Path("keys/codekey.secret"), "--module", TestModule("v1_0_1")};
    struct Case {
        std::vector<std::string> extra;
        const char* says;
    } cases[] = {
        {{"--delta-from", TestModule("v1_0_0")}, "come in pairs"},
        {{"--delta-from", TestModule("v1_0_0"), "--delta-version", "../x"}, "--delta-version"},
        {{"--delta-from", TestModule("v1_0_0"), "--delta-version", "1.0.2"}, "to itself"},
        // 1.0.1 is published with other bytes than this module
        {{"--delta-from", TestModule("v1_0_0"), "--delta-version", "1.0.1"}, "is not the module published"},
    };
    for (const auto& c : cases) {
        // Each case extends its own copy of base, so options do not pile up from one case to the
        // next.
        auto args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome r = Pack(args);
        EXPECT_EQ(r.status, 1) << Joined(c.extra);
        EXPECT_NE(r.output.find(c.says), std::string::npos) << Joined(c.extra) << "\n" << r.output;
        // The options must be judged before the module is written; otherwise a refused command
        // would still have published the version.
        EXPECT_FALSE(fs::exists(Path("content/table/vantrel.1.0.2.bytes"))) << Joined(c.extra);
    }
}

TEST_F(PackerVerify, EachPublicationOfTheConfigurationRaisesItsSequence) {
    // Reads the number out of the signature file. 0 stands for a file that does not parse, which
    // is why the first reading is asserted to be above 0.
    auto sequence = [&] {
        const std::string bytes = ReadFile(Path("content/config.txt.sig"));
        const auto sig = hotshell::ParseConfigSignature(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        return sig ? sig->sequence : 0;
    };
    const std::uint64_t first = sequence();
    ASSERT_GT(first, 0u);
    WriteConfig(GoodDocument());
    // The document is the same and both publications may fall within one second, yet the number
    // must still go up strictly.
    EXPECT_GT(sequence(), first);
    // A signature from the future stays the floor: the next one goes above it, not back to the clock.
    SignConfigAt(first + 1000000);
    WriteConfig(GoodDocument());
    // One more than the number found in the file: if first were 5000, the file would hold 1005000
    // and the next publication 1005001. The clock cannot have moved that far during the test, so
    // it cannot be the source of this value.
    EXPECT_EQ(sequence(), first + 1000001);
}

// A .sig file the packer cannot verify for the document beside it (planted near the top, another
// key's, another document's, its document gone, not a signature) never sets the sequence: the
// packer publishes nothing and says how to go on; the restart it names says what it does.
TEST_F(PackerVerify, ASignatureThatDoesNotVerifyNeverSetsTheSequence) {
    const std::uint64_t nearTop = UINT64_MAX - 1;
    auto writeSig = [&](const std::vector<std::uint8_t>& bytes) {
        std::ofstream(Path("content/config.txt.sig"), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* says;
    } cases[] = {
        {"signed near the top with another key", [&] { SignConfigAt(nearTop, "otherkeys"); },
         "config.txt.sig (sequence 18446744073709551614) does not verify under this key"},
        {"forged near the top",
         [&] { writeSig(hotshell::EncodeConfigSignature({nearTop, hotshell::Signature(hotshell::kSignatureBytes, 7)})); },
         "does not verify under this key"},
        {"another document's",
         [&] {
             SignConfigAt(nearTop);
             std::ofstream(Path("content/config.txt"), std::ios::app) << " ";
         },
         "does not verify under this key"},
        {"its document gone",
         [&] {
             SignConfigAt(nearTop);
             fs::remove(Path("content/config.txt"));
         },
         "cannot be read"},
        {"not a signature", [&] { writeSig({'a', 'b', 'c'}); }, "is not a configuration signature"},
    };
    auto d = GoodDocument();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const auto document = fs::exists(Path("content/config.txt")) ? ReadFile(Path("content/config.txt")) : "";
        const auto sig = ReadFile(Path("content/config.txt.sig"));
        d["titlesNum"] = d["titlesNum"].get<int>() + 1;
        Outcome r = PackConfig(d);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Nothing was written"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("--restart-sequence clock"), std::string::npos) << r.output;
        EXPECT_EQ(ReadFile(Path("content/config.txt.sig")), sig);
        if (!document.empty()) {
            EXPECT_EQ(ReadFile(Path("content/config.txt")), document);
        }

        // The way on it names: a fresh start at the clock, said aloud, and the next one above it.
        const auto before = static_cast<std::uint64_t>(std::time(nullptr));
        r = PackConfig(d, "keys", {"--restart-sequence", "clock"});
        const auto after = static_cast<std::uint64_t>(std::time(nullptr));
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("starting the sequence afresh at " + std::to_string(PublishedSequence())),
                  std::string::npos)
            << r.output;
        EXPECT_GE(PublishedSequence(), before);
        EXPECT_LE(PublishedSequence(), after);
        EXPECT_EQ(Verify().status, 0);
        const std::uint64_t restarted = PublishedSequence();
        WriteConfig(d);
        EXPECT_GT(PublishedSequence(), restarted);
    }
}

// At the top the sequence cannot rise: the packer refuses rather than sign a second document at
// it, and a restart never reuses the sequence of another document either.
TEST_F(PackerVerify, TheSequenceIsNeverGivenTwice) {
    auto d = GoodDocument();
    SignConfigAt(UINT64_MAX - 1);  // genuine: a restart far ahead, an older packer's planted top
    WriteConfig(d);
    ASSERT_EQ(PublishedSequence(), UINT64_MAX);
    const std::string document = ReadFile(Path("content/config.txt")), sig = ReadFile(Path("content/config.txt.sig"));
    d["titlesNum"] = 13;
    struct Case {
        std::vector<std::string> extra;
        const char* says;
    } cases[] = {
        {{}, "the sequence cannot rise"},
        {{"--restart-sequence", "18446744073709551615"}, "sequence 18446744073709551615 already signs the document"},
    };
    for (const auto& c : cases) {
        const Outcome r = PackConfig(d, "keys", c.extra);
        EXPECT_EQ(r.status, 1) << Joined(c.extra) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Nothing was written"), std::string::npos) << r.output;
        EXPECT_EQ(ReadFile(Path("content/config.txt")), document);
        EXPECT_EQ(ReadFile(Path("content/config.txt.sig")), sig);
    }
    // A restart below it goes ahead, and says which devices will refuse it.
    const Outcome r = PackConfig(d, "keys", {"--restart-sequence", "500"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("starting the sequence afresh at 500"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("devices that took sequence 18446744073709551615 refuse this configuration"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(PublishedSequence(), 500u);
}

// Two publishers at once take turns: each document gets a sequence of its own, and the pair left
// behind verifies.
TEST_F(PackerVerify, TwoPublishersAtOnceNeverShareASequence) {
    std::set<std::uint64_t> seen;
    for (int round = 0; round < 5; ++round) {
        auto publish = [&](int titles) {
            auto d = GoodDocument();
            d["titlesNum"] = titles;
            const auto in = dir.Write("plain" + std::to_string(titles) + ".json", d.dump());
            return Pack({"config", "--in", in.string(), "--out", Path("content/config.txt"), "--key",
                         Path("keys/codekey.secret")});
        };
        Outcome a, b;
        std::thread other([&] { b = publish(2 * round + 1); });
        a = publish(2 * round + 2);
        other.join();
        for (const Outcome* o : {&a, &b}) {
            ASSERT_EQ(o->status, 0) << o->output;
            const auto at = o->output.find("(sequence ");
            ASSERT_NE(at, std::string::npos) << o->output;
            EXPECT_TRUE(seen.insert(std::stoull(o->output.substr(at + 10))).second) << o->output;
        }
        const Outcome v = Verify();
        EXPECT_EQ(v.status, 0) << v.output;
    }
}

TEST_F(PackerVerify, AnAppThatTakesUnsignedConfigurationsNeedsNoSignature) {
    // Packs the app again into the same folder with the same keys and module; the added last
    // option is the only difference from the fixture's app.
    Must({"app", "--out", Path("app"), "--app-version", "1.0.0", "--config-url", "http://127.0.0.1:1/config.txt",
          "--key", Path("keys/codekey.public"), "--module", TestModule("v1_0_0"), "--aot", HS_AOT_DIR,
          "--allow-unsigned-config"});
    fs::remove(Path("content/config.txt.sig"));
    const Outcome r = Verify();
    EXPECT_EQ(r.status, 0) << r.output;
    // Success alone is not enough: the report must not mention a sequence when there was no
    // signature to read it from.
    EXPECT_EQ(r.output.find("sequence"), std::string::npos) << r.output;
}

// The two processes offer different modules under one new version without --force. One must win
// and the other be refused, and verify then shows that the module and the signature left behind
// belong together.
TEST_F(PackerVerify, TwoPublishersOfOneVersionLeaveOneWholeRelease) {
    auto d = GoodDocument();
    // Points the configuration at the contested version, so that Verify looks at 1.0.3 and not at
    // the fixture's 1.0.1.
    d["modData"][0]["versionList"][0]["dllVersion"] = "1.0.3";
    WriteConfig(d);
    for (int round = 0; round < 6; ++round) {
        // Both files have to go, since either one alone counts as a publication and would make
        // both runs fail.
        fs::remove(Path("content/table/vantrel.1.0.3.bytes"));
        fs::remove(Path("content/table/vantrel.1.0.3.bytes.sig"));
        auto publish = [&](const char* module) {
            return Pack({"content", "--out", Path("content"), "--version", "1.0.3", "--key", Path("keys/codekey.secret"),
                         "--module", TestModule(module)});
        };
        Outcome a, b;
        std::thread other([&] { b = publish("v1_0_0"); });
        a = publish("v1_0_1");
        other.join();
        EXPECT_EQ((a.status == 0) + (b.status == 0), 1) << a.output << "\n" << b.output;
        const Outcome v = Verify();
        EXPECT_EQ(v.status, 0) << v.output;
    }
}

TEST_F(PackerVerify, EachFaultIsListed) {
    struct Case {
        std::string says;
        std::function<void()> breakIt;
    };
    const std::string module = Path("content/table/vantrel.1.0.1.bytes");
    const std::vector<Case> cases = {
        {"vantrel.1.0.1.bytes: signature does not verify under the app's key as version 1.0.1",
         [&] { Publish("1.0.1", "otherkeys"); }},
        {"vantrel.1.0.1.bytes.sig: missing", [&] { fs::remove(module + ".sig"); }},
        {"vantrel.1.0.1.bytes.sig: is not a signature (3 bytes)", [&] { std::ofstream(module + ".sig") << "abc"; }},
        {"vantrel.1.0.1.bytes: missing", [&] { fs::remove(module); }},
        {"signature does not verify", [&] { std::ofstream(module, std::ios::app) << "x"; }},
        {"has no entry for the app's version \"1.0.0\"", [&] {
             auto d = GoodDocument();
             d["modData"][0]["versionList"][0]["appVersion"] = "2.0.0";
             WriteConfig(d);
         }},
        {"app/table/Extra.bytes: missing: the boot loads metadata for Extra", [&] {
             auto d = GoodDocument();
             d["modData"][0]["versionList"][0]["dllList"] = true;
             d["dllList"] = {"Extra"};
             WriteConfig(d);
         }},
        {"config.txt: modData[0].versionList[0].otherDllVersion: missing", [&] {
             auto d = GoodDocument();
             d["modData"][0]["versionList"][0].erase("otherDllVersion");
             // Written past the packer's own check, as an old packer or a hand would.
             std::ofstream(Path("content/config.txt")) << d.dump();
         }},
        {"config.txt: does not decode to JSON (line 1, column ", [&] { std::ofstream(Path("content/config.txt")) << "{\"cut"; }},
        {"config.txt: cannot be read", [&] { fs::remove(Path("content/config.txt")); }},
        {"carries no \"codekey\"", [&] {
             auto info = nlohmann::json::parse(ReadFile(Path("app/appversion.json")));
             info.erase("codekey");
             for (const char* f : {"app/appversion.json", "app/aarversion.json"}) std::ofstream(Path(f)) << info.dump();
         }},
        {"vantrel.1.0.1.bytes: is not a packed code module", [&] {
             // Signed properly, but not a library: a packer of another kind, or a wrong file signed.
             const std::string hex = ReadFile(Path("keys/codekey.secret"));
             std::vector<std::uint8_t> secret;
             for (std::size_t i = 0; i + 1 < hex.size() && secret.size() < hotshell::kSecretKeyBytes; i += 2)
                 secret.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
             const std::string text = "not a library";
             const std::vector<std::uint8_t> bytes(text.begin(), text.end());
             const auto sig = hotshell::SignModule(bytes.data(), bytes.size(), "1.0.1", secret.data());
             std::ofstream(module, std::ios::binary | std::ios::trunc) << text;
             std::ofstream(module + ".sig", std::ios::binary | std::ios::trunc)
                 .write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
         }},
        {"app/table/Main.bytes: missing", [&] { fs::remove(Path("app/table/Main.bytes")); }},
        {"config.txt.sig: missing: the app takes only a signed configuration",
         [&] { fs::remove(Path("content/config.txt.sig")); }},
        {"config.txt.sig: is not a configuration signature (3 bytes)",
         [&] { std::ofstream(Path("content/config.txt.sig"), std::ios::trunc) << "abc"; }},
        {"config.txt.sig: does not verify under the app's key",
         [&] { WriteConfig(GoodDocument(), "otherkeys", {"--restart-sequence", "clock"}); }},
        {"config.txt.sig: does not verify under the app's key", [&] {
             // The document edited after it was signed: another document's signature beside it.
             const std::string sig = ReadFile(Path("content/config.txt.sig"));
             auto d = GoodDocument();
             d["titlesNum"] = 13;
             WriteConfig(d);
             std::ofstream(Path("content/config.txt.sig"), std::ios::binary | std::ios::trunc) << sig;
         }},
        {"is ahead of the clock", [&] { SignConfigAt(static_cast<std::uint64_t>(std::time(nullptr)) + 10 * 86400); }},
        {"app/table/vantrel.bytes: missing", [&] { fs::remove(Path("app/table/vantrel.bytes")); }},
        // Signed and a library, but one the shell cannot enter: it would fail on every device.
        {"vantrel.1.0.1.bytes: the shell cannot enter it: the module does not load: cannot load module \"vantrel\": "
         "no export table",
         [&] { PublishUnchecked("no_exports"); }},
        {"the shell cannot enter it: the module does not load", [&] { PublishUnchecked("unresolved"); }},
        {"the shell cannot enter it: the module has no type CHotFixManager", [&] { PublishUnchecked("no_type"); }},
        {"the shell cannot enter it: CHotFixManager has no method OpenNewChapter",
         [&] { PublishUnchecked("no_method"); }},
    };
    for (const auto& c : cases) {
        const fs::path saved = dir / "saved";
        fs::remove_all(saved);
        fs::create_directories(saved);
        fs::copy(dir / "app", saved / "app", fs::copy_options::recursive);
        fs::copy(dir / "content", saved / "content", fs::copy_options::recursive);
        c.breakIt();
        const Outcome r = Verify();
        EXPECT_EQ(r.status, 3) << c.says << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.says << "\n" << r.output;
        fs::remove_all(dir / "app");
        fs::remove_all(dir / "content");
        fs::rename(saved / "app", dir / "app");
        fs::rename(saved / "content", dir / "content");
        ASSERT_EQ(Verify().status, 0) << "restored after: " << c.says;
    }
}

}  // namespace
