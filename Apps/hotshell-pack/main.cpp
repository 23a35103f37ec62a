// hotshell-pack: prepares what the shell reads.
//   keygen  --out DIR                                   signing key pair
//   app     --out DIR --app-version V --config-url URL --key PUBLIC --module LIB.so [--aot DIR]
//           [--dll-list-limit N] [--module-bytes-limit BYTES] [--allow-unsigned-config]
//   content --out DIR --version V --key SECRET --module LIB.so
//   config  --in PLAIN.json --out FILE [--key SECRET]   encode (and sign) a configuration document
//   serve   --dir DIR [--port N] [--port-file FILE]     serve a content folder on 127.0.0.1
//   preview --app DIR --device NAME --orientation O --out FILE.png | --all --out FOLDER
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Apps/hotshell-pack/Preview.h"
#include "MainScripts/Tools/CodeSignature.h"
#include "MainScripts/Tools/ConfigSignature.h"
#include "MainScripts/Tools/ContentLayout.h"
#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/Tools/ModuleFiles.h"

namespace fs = std::filesystem;

namespace {

struct Failure {
    std::string text;
};

using Args = std::map<std::string, std::string>;

const char* const kUsage =
    "usage: hotshell-pack <command> [options]\n"
    "commands:\n"
    "  keygen  --out DIR\n"
    "          writes DIR/codekey.secret (owner-only) and DIR/codekey.public\n"
    "  app     --out DIR --app-version V --config-url URL --key PUBLIC --module LIB.so [--aot DIR]\n"
    "          [--dll-list-limit N] [--module-bytes-limit BYTES] [--allow-unsigned-config]\n"
    "          writes a packaged data folder: aarversion.json, appversion.json, table/*.bytes\n"
    "  content --out DIR --version V --key SECRET --module LIB.so\n"
    "          writes DIR/table/vantrel.V.bytes and its signature vantrel.V.bytes.sig\n"
    "  config  --in PLAIN.json --out FILE [--key SECRET]\n"
    "          writes the configuration document in the form the shell decodes, signed in FILE.sig\n"
    "  serve   --dir DIR [--port N] [--port-file FILE]\n"
    "          serves DIR over HTTP on 127.0.0.1 until interrupted\n"
    "  preview --app DIR --device NAME --orientation O --out FILE.png | --app DIR --all --out FOLDER\n"
    "          draws the boot screen on a phone shape, with its cut-out and safe-area panels\n"
    "run 'hotshell-pack <command> --help' for one command\n";

const std::map<std::string, std::string> kCommandHelp = {
    {"keygen",
     "hotshell-pack keygen --out DIR\n"
     "  Makes an Ed25519 key pair. DIR/codekey.secret is created readable by its owner only and is\n"
     "  never printed; keep it off the content server. DIR/codekey.public goes into the app.\n"},
    {"app",
     "hotshell-pack app --out DIR --app-version V --config-url URL --key PUBLIC --module LIB.so [--aot DIR]\n"
     "  Writes the packaged data folder of an app: both version files (with the public key under\n"
     "  \"codekey\"), table/vantrel.bytes from LIB.so and table/<name>.bytes for every module the\n"
     "  shell loads metadata for, taken from --aot (default: the build's aot folder).\n"
     "  --dll-list-limit N: most extra modules a configuration may name (default 256).\n"
     "  --module-bytes-limit BYTES: largest main module a download takes (default 536870912).\n"
     "  --allow-unsigned-config: also take a configuration without a valid signature (for a server\n"
     "  that cannot serve config.txt.sig); otherwise only one signed with this key is taken.\n"},
    {"content",
     "hotshell-pack content --out DIR --version V --key SECRET --module LIB.so\n"
     "  Writes DIR/table/vantrel.V.bytes and its detached signature DIR/table/vantrel.V.bytes.sig.\n"},
    {"config",
     "hotshell-pack config --in PLAIN.json --out FILE [--key SECRET]\n"
     "  Checks that PLAIN.json is JSON and writes it encoded as the shell expects to fetch it. With\n"
     "  --key it also writes FILE.sig, its signature with a sequence number above the one of the\n"
     "  FILE.sig it replaces; a device refuses a configuration older than one it has taken.\n"},
    {"serve",
     "hotshell-pack serve --dir DIR [--port N] [--port-file FILE]\n"
     "  Serves the content files below DIR (configuration documents and their signatures, table/\n"
     "  modules and signatures, pictures; never key files) on http://127.0.0.1:N (N 0 or absent:\n"
     "  any free port, written to FILE when given) until interrupted. Refuses a folder that holds\n"
     "  codekey.secret.\n"},
    {"preview", kPreviewHelp},  // preview
};

Args ParseArgs(int argc, char** argv, int from) {
    Args args;
    for (int i = from; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            args.insert_or_assign(std::string("help"), std::string("1"));
            continue;
        }
        if (a == "--all") {  // preview: a flag without a value
            args.insert_or_assign(std::string("all"), std::string("1"));
            continue;
        }
        if (a == "--allow-unsigned-config") {  // app: a flag without a value
            args[a.substr(2)] = "1";
            continue;
        }
        if (a.rfind("--", 0) != 0) throw Failure{"unexpected argument: " + a};
        if (i + 1 >= argc) throw Failure{"missing value for " + a};
        a.erase(0, 2);
        args[a] = argv[++i];
    }
    return args;
}

const std::string& Need(const Args& args, const std::string& name) {
    auto it = args.find(name);
    if (it == args.end() || it->second.empty()) throw Failure{"missing --" + name};
    return it->second;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot read " + path};
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string& path) {
    auto b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw Failure{"cannot write " + path.string()};
}

void WriteText(const fs::path& path, const std::string& text) {
    WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> FromHex(const std::string& text, std::size_t bytes, const std::string& what) {
    std::string hex;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) hex.push_back(c);
    std::vector<std::uint8_t> out(bytes);
    std::size_t len = 0;
    if (hex.size() != bytes * 2 ||
        sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 || len != bytes)
        throw Failure{what + " is not a valid key file"};
    return out;
}

std::vector<std::uint8_t> LoadModuleFile(const std::string& path) {
    auto bytes = ReadBytes(path);
    static const std::uint8_t kElf[] = {0x7f, 'E', 'L', 'F'};
    if (bytes.size() < 4 || !std::equal(kElf, kElf + 4, bytes.begin()))
        throw Failure{path + " is not a shared library"};
    return bytes;
}

int Keygen(const Args& args) {
    const fs::path dir = Need(args, "out");
    fs::create_directories(dir);
    std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string secretHex = hotshell::ToHex(sk, sizeof sk) + "\n";
    sodium_memzero(sk, sizeof sk);

    // Owner-only from the first byte on: create with 0600, never widen.
    const fs::path secretPath = dir / "codekey.secret";
    int fd = ::open(secretPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure{"cannot create " + secretPath.string()};
    ::fchmod(fd, 0600);
    const bool ok = ::write(fd, secretHex.data(), secretHex.size()) == static_cast<ssize_t>(secretHex.size());
    ::close(fd);
    if (!ok) throw Failure{"cannot write " + secretPath.string()};
    WriteText(dir / "codekey.public", hotshell::ToHex(pk, sizeof pk) + "\n");
    std::cout << "wrote " << (dir / "codekey.public").string() << " and " << secretPath.string()
              << " (owner-only; keep it off the content server)\n";
    return 0;
}

fs::path DefaultAotDir(const char* argv0) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = fs::absolute(argv0);
    return exe.parent_path().parent_path() / "aot";
}

int App(const Args& args, const char* argv0) {
    const fs::path out = Need(args, "out");
    const std::string version = Need(args, "app-version");
    const std::string url = Need(args, "config-url");
    const auto publicHex = ReadText(Need(args, "key"));
    FromHex(publicHex, crypto_sign_PUBLICKEYBYTES, Need(args, "key"));
    auto module = LoadModuleFile(Need(args, "module"));
    const fs::path aot = args.count("aot") ? fs::path(args.at("aot")) : DefaultAotDir(argv0);

    nlohmann::json info = {{"appversion", version}, {"configurl", url}};
    std::string key = publicHex;
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    info["codekey"] = key;
    if (args.count("dll-list-limit")) {
        const std::string& n = args.at("dll-list-limit");
        if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos || std::stoul(n) == 0)
            throw Failure{"--dll-list-limit takes a positive whole number"};
        info["dlllistlimit"] = std::stoul(n);
    }
    if (args.count("module-bytes-limit")) {
        const std::string& n = args.at("module-bytes-limit");
        if (n.empty() || n.size() > 15 || n.find_first_not_of("0123456789") != std::string::npos || std::stoull(n) == 0)
            throw Failure{"--module-bytes-limit takes a positive whole number of bytes"};
        info["modulebyteslimit"] = std::stoull(n);
    }
    if (args.count("allow-unsigned-config")) info["allowunsignedconfig"] = true;
    WriteText(out / "aarversion.json", info.dump(2) + "\n");
    WriteText(out / "appversion.json", info.dump(2) + "\n");

    hotshell::ApplyDisguise(module, +1);
    WriteBytes(out / "table" / "vantrel.bytes", module);
    for (const auto& name : hotshell::BuiltInMetadataModules()) {
        const fs::path src = aot / (name + ".bytes");
        auto bytes = ReadBytes(src.string());
        if (hotshell::IsDisguisedModule(name)) hotshell::ApplyDisguise(bytes, +1);
        WriteBytes(out / "table" / (name + ".bytes"), bytes);
    }
    std::cout << "wrote app " << version << " to " << out.string() << "\n";
    return 0;
}

int Content(const Args& args) {
    const fs::path out = Need(args, "out");
    const std::string version = Need(args, "version");
    if (version.find('/') != std::string::npos || version.find("..") != std::string::npos)
        throw Failure{"--version must not contain '/' or '..'"};
    auto sk = FromHex(ReadText(Need(args, "key")), crypto_sign_SECRETKEYBYTES, Need(args, "key"));
    auto module = LoadModuleFile(Need(args, "module"));
    hotshell::ApplyDisguise(module, +1);

    const auto sig = hotshell::SignModule(module.data(), module.size(), version, sk.data());
    sodium_memzero(sk.data(), sk.size());
    const fs::path file = out / "table" / ("vantrel." + version + ".bytes");
    WriteBytes(file, module);
    WriteBytes(file.string() + ".sig", sig);
    std::cout << "wrote " << file.string() << " and its signature\n";
    return 0;
}

int Config(const Args& args) {
    const std::string in = Need(args, "in");
    const std::string text = ReadText(in);
    if (!nlohmann::json::accept(text)) throw Failure{in + " is not valid JSON"};
    const std::string encoded = Encryption::Black(text);
    WriteText(Need(args, "out"), encoded);
    std::cout << "wrote " << args.at("out") << "\n";
    if (args.count("key")) {
        const std::string sigPath = args.at("out") + ".sig";
        auto sk = FromHex(ReadText(Need(args, "key")), crypto_sign_SECRETKEYBYTES, args.at("key"));
        std::uint64_t sequence = 0;
        const auto sig = hotshell::SignConfigPublication(encoded, fs::exists(sigPath) ? ReadBytes(sigPath) : std::vector<std::uint8_t>{},
                                                         sk.data(), static_cast<std::uint64_t>(std::time(nullptr)), &sequence);
        sodium_memzero(sk.data(), sk.size());
        WriteBytes(sigPath, sig);
        std::cout << "wrote " << sigPath << " (sequence " << sequence << ")\n";
    }
    return 0;
}

httplib::Server* gServer = nullptr;

int Serve(const Args& args) {
    const std::string dir = Need(args, "dir");
    if (!fs::is_directory(dir)) throw Failure{dir + " is not a folder"};
    if (const std::string key = hotshell::FindSecretKeyFile(dir); !key.empty())
        throw Failure{"refusing to serve " + dir + ": it holds the signing secret " + key + "; keep keys elsewhere"};
    const int wanted = args.count("port") ? std::stoi(args.at("port")) : 0;
    httplib::Server server;
    // Small answers (a signature, the configuration) go out at once instead of waiting out the
    // client's delayed acknowledgement behind their headers.
    server.set_tcp_nodelay(true);
    // The mount point refuses paths that climb out of the folder.
    if (!server.set_mount_point("/", dir)) throw Failure{"cannot serve " + dir};
    // Only what the shell fetches goes out: a key file or anything else in the folder is not found.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (hotshell::IsContentPath(req.path)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 404;
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::cerr << "serve: " << req.method << " " << req.path << " " << res.status << "\n";
    });
    const int port = wanted > 0 ? (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1)
                                : server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw Failure{"cannot listen on 127.0.0.1:" + std::to_string(wanted)};
    if (args.count("port-file")) WriteText(args.at("port-file"), std::to_string(port) + "\n");
    std::cout << "serving " << dir << " on http://127.0.0.1:" << port << std::endl;
    gServer = &server;
    std::signal(SIGINT, [](int) { if (gServer) gServer->stop(); });
    std::signal(SIGTERM, [](int) { if (gServer) gServer->stop(); });
    server.listen_after_bind();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::cout << kUsage;
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    if (!kCommandHelp.count(command)) {
        std::cerr << "hotshell-pack: unknown command '" << command << "'\n" << kUsage;
        return 2;
    }
    if (sodium_init() < 0) {
        std::cerr << "hotshell-pack: cannot start the signature library\n";
        return 1;
    }
    try {
        const Args args = ParseArgs(argc, argv, 2);
        if (args.count("help")) {
            std::cout << kCommandHelp.at(command);
            return 0;
        }
        if (command == "keygen") return Keygen(args);
        if (command == "app") return App(args, argv[0]);
        if (command == "content") return Content(args);
        if (command == "config") return Config(args);
        if (command == "preview") return PreviewCommand(args);  // Apps/hotshell-pack/Preview.h
        return Serve(args);
    } catch (const Failure& f) {
        std::cerr << "hotshell-pack " << command << ": " << f.text << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "hotshell-pack " << command << ": " << e.what() << "\n";
        return 1;
    }
}
