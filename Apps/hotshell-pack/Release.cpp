#include "Apps/hotshell-pack/Release.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Apps/hotshell-pack/ContentCheck.h"
#include "Engine/IO/Files.h"
#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/Release.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace hotshell::pack {

namespace {

constexpr int kExitDone = 0;
constexpr int kExitAbove = 3;  // health: a version fails more often than --fail-above

struct ReleaseOptions {
    std::string config, out, key, appVersion, version, share, from, channel, salt, content, app, failAbove;
    std::vector<std::string> logs;
    bool dryRun = false, json = false;
};

json ReadPlain(const std::string& path) {
    std::string why;
    const auto bytes = ReadInput(path, &why);
    if (!bytes) throw std::runtime_error(why);
    const auto parsed = ParseJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &why);
    if (!parsed) throw std::runtime_error(path + " is not valid JSON: " + why);
    if (!parsed->is_object()) throw std::runtime_error(path + " is not a JSON object");
    return *parsed;
}

json& VersionList(json& document, const std::string& path) {
    auto mod = document.find("modData");
    if (mod == document.end() || !mod->is_array() || mod->empty() || !(*mod)[0].is_object())
        throw std::runtime_error(path + ": modData[0] is not an object with a version list");
    auto& list = (*mod)[0]["versionList"];
    if (!list.is_array()) throw std::runtime_error(path + ": modData[0].versionList is not a list");
    return list;
}

bool ServesOnly(const json& entry, const std::string& channel) {
    const auto it = entry.find("channels");
    return it != entry.end() && *it == json::array({channel});
}

// The entry the command edits: the one for the app version limited to just `channel`, or the
// one for every channel. With a channel and no entry of its own, one is made from the entry for
// every channel and put before it, so that it serves that channel first.
std::size_t EntryFor(json& list, const ReleaseOptions& o, bool create, std::vector<std::string>& changes) {
    std::optional<std::size_t> general;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& e = list[i];
        if (!e.is_object() || e.value("appVersion", json()) != o.appVersion) continue;
        if (!o.channel.empty() && ServesOnly(e, o.channel)) return i;
        if (!e.contains("channels") && !general) general = i;
    }
    if (!general)
        throw std::runtime_error("the configuration has no entry for app version " + o.appVersion +
                                 " that serves every channel");
    if (o.channel.empty()) return *general;
    if (!create)
        throw std::runtime_error("the configuration has no entry for app version " + o.appVersion + " limited to channel " +
                                 o.channel);
    json copy = list[*general];
    copy.erase("rollout");
    copy["channels"] = json::array({o.channel});
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(*general), copy);
    changes.push_back("a new entry for app version " + o.appVersion + " limited to channel " + o.channel);
    return *general;
}

std::string SaltFor(const std::string& version) {
    // The version itself, in the characters a salt may hold: rolling the same version out again
    // picks the same devices; a new version picks afresh.
    std::string salt;
    for (unsigned char c : version) salt += std::isalnum(c) || c == '.' || c == '_' || c == '-' ? char(c) : '_';
    if (salt.size() > kMaxSalt) salt.resize(kMaxSalt);
    if (salt.empty() || salt == "." || salt == ".." || salt.find("..") != std::string::npos) {
        std::replace(salt.begin(), salt.end(), '.', '_');
        if (salt.empty()) salt = "r";
    }
    return salt;
}

json ShareValue(std::uint32_t hundredths) {
    if (hundredths % 100 == 0) return hundredths / 100;
    return std::stod(ShareText(hundredths));
}

std::optional<std::uint64_t> SequenceOf(const std::string& sigPath) {
    std::ifstream in(sigPath, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const auto sig = ParseConfigSignature(bytes.data(), bytes.size());
    if (!sig) return std::nullopt;
    return sig->sequence;
}

std::string OutPath(const ReleaseOptions& o) {
    if (!o.out.empty()) return o.out;
    const fs::path dir = fs::path(o.config).parent_path();
    return (dir.empty() ? fs::path("config.txt") : dir / "config.txt").string();
}

// Checks the edited document as the config command does, then writes it: the plain document in
// place, the encoded one newly signed. With --dry-run only says what it would do.
int Publish(const char* command, const ReleaseOptions& o, const json& document, const std::vector<std::string>& changes,
            const WriteConfigFn& write) {
    const auto problems = CheckServerConfig(document);
    if (!problems.empty()) {
        for (const auto& p : problems) std::cerr << "hotshell-pack " << command << ": " << Describe(p) << "\n";
        throw std::runtime_error("refused: the boot could not use the edited document; nothing was written");
    }
    const std::string out = OutPath(o);
    const auto before = SequenceOf(out + ".sig");
    std::optional<std::uint64_t> after;
    std::string said;
    if (!o.dryRun) {
        std::string error;
        if (!engine::files::ReplaceAtomically(o.config, std::string_view(document.dump(2) + "\n"), &error))
            throw std::runtime_error("cannot write " + o.config + ": " + error);
        // The config command's lines are the human report; --json gives its own.
        std::ostringstream captured;
        auto* old = std::cout.rdbuf(captured.rdbuf());
        int status = 1;
        try {
            status = write(o.config, out, o.key);
        } catch (...) {
            std::cout.rdbuf(old);
            throw;
        }
        std::cout.rdbuf(old);
        said = captured.str();
        if (status != kExitDone) return status;
        after = SequenceOf(out + ".sig");
    }
    if (o.json) {
        json report = {{"command", command}, {"dryRun", o.dryRun}, {"changes", changes}, {"config", o.config},
                       {"out", out}, {"previousSequence", before ? json(*before) : json()},
                       {"sequence", after ? json(*after) : json()}};
        std::cout << report.dump(2) << "\n";
    } else {
        for (const auto& c : changes) std::cout << (o.dryRun ? "would change: " : "changed: ") << c << "\n";
        if (o.dryRun)
            std::cout << "dry run: nothing was written (" << out << " would be signed above sequence "
                      << (before ? std::to_string(*before) : std::string("none")) << ")\n";
        else
            std::cout << said;
    }
    return kExitDone;
}

int Rollout(const ReleaseOptions& o, const WriteConfigFn& write) {
    json document = ReadPlain(o.config);
    std::vector<std::string> changes;
    json& list = VersionList(document, o.config);
    json& entry = list[EntryFor(list, o, true, changes)];
    const auto share = ParseShare(o.share);
    if (!share) throw std::runtime_error("--share takes a percent from 0 to 100 with at most two decimals, not '" + o.share + "'");
    json rollout = entry.value("rollout", json::object());
    const bool sameVersion = rollout.value("version", json()) == o.version;
    rollout["version"] = o.version;
    rollout["share"] = ShareValue(*share);
    if (!o.from.empty()) rollout["from"] = o.from;
    if (!o.salt.empty()) rollout["salt"] = o.salt;
    else if (!sameVersion || !rollout.contains("salt")) rollout["salt"] = SaltFor(o.version);
    if (const auto w = document.find("withdrawn"); w != document.end() && w->is_array() &&
                                                   std::find(w->begin(), w->end(), o.version) != w->end())
        throw std::runtime_error("refused: " + o.version + " is withdrawn; no device would take it");
    changes.push_back("app version " + o.appVersion + (o.channel.empty() ? "" : " channel " + o.channel) + ": " +
                      o.version + " to " + ShareText(*share) + "% of devices (the others run " +
                      rollout.value("from", entry.value("dllVersion", std::string("?"))) + "; salt " +
                      rollout["salt"].get<std::string>() + ")");
    entry["rollout"] = rollout;
    return Publish("rollout", o, document, changes, write);
}

int Halt(const ReleaseOptions& o, const WriteConfigFn& write) {
    json document = ReadPlain(o.config);
    std::vector<std::string> changes;
    json& list = VersionList(document, o.config);
    json& entry = list[EntryFor(list, o, false, changes)];
    if (!entry.contains("rollout") || !entry["rollout"].is_object())
        throw std::runtime_error("refused: the entry for app version " + o.appVersion + " has no rollout to halt");
    entry["rollout"]["share"] = 0;
    changes.push_back("app version " + o.appVersion + (o.channel.empty() ? "" : " channel " + o.channel) + ": " +
                      entry["rollout"].value("version", std::string("?")) + " halted (share 0): every device runs " +
                      entry["rollout"].value("from", entry.value("dllVersion", std::string("?"))) + " at its next start");
    return Publish("halt", o, document, changes, write);
}

int Withdraw(const ReleaseOptions& o, const WriteConfigFn& write) {
    json document = ReadPlain(o.config);
    std::vector<std::string> changes;
    json& withdrawn = document["withdrawn"];
    if (withdrawn.is_null()) withdrawn = json::array();
    if (!withdrawn.is_array()) throw std::runtime_error(o.config + ": \"withdrawn\" is not a list");
    if (std::find(withdrawn.begin(), withdrawn.end(), o.version) == withdrawn.end()) {
        withdrawn.push_back(o.version);
        changes.push_back(o.version + " withdrawn: no device takes it again");
    } else {
        changes.push_back(o.version + " was withdrawn already");
    }
    // An entry that would leave devices with nothing else to run is the publisher's to see.
    for (const auto& e : VersionList(document, o.config))
        if (e.is_object() && e.value("dllVersion", json()) == o.version && !e.contains("rollout"))
            changes.push_back("note: app version " + e.value("appVersion", std::string("?")) + " names " + o.version +
                              " as its version: its devices run the packaged code");
    return Publish("withdraw", o, document, changes, write);
}

// ---- status ----

int Status(const ReleaseOptions& o) {
    const fs::path content = o.content;
    const fs::path table = content / "table";
    json report = {{"content", content.string()}, {"versions", json::array()}, {"patches", json::array()}};
    const std::string prefix = std::string(kMainModule) + ".";
    std::error_code ec;
    std::vector<std::string> versions;
    for (fs::directory_iterator it(table, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file() && name.rfind(prefix, 0) == 0 && name.ends_with(".bytes") &&
            name.size() > prefix.size() + 6)
            versions.push_back(name.substr(prefix.size(), name.size() - prefix.size() - 6));
        if (it->is_directory() && name.rfind(prefix, 0) == 0 && name.ends_with(".from")) {
            const std::string to = name.substr(prefix.size(), name.size() - prefix.size() - 5);
            for (fs::directory_iterator p(it->path(), ec), pend; !ec && p != pend; p.increment(ec)) {
                const std::string file = p->path().filename().string();
                if (file.ends_with(".patch"))
                    report["patches"].push_back({{"to", to}, {"from", file.substr(0, file.size() - 6)}});
            }
        }
    }
    std::sort(versions.begin(), versions.end());
    report["versions"] = versions;

    const fs::path configPath = o.config.empty() ? content / "config.txt" : fs::path(o.config);
    std::string why;
    const auto bytes = ReadInput(configPath, &why);
    if (!bytes) throw std::runtime_error(why);
    const std::string encoded(bytes->begin(), bytes->end());
    const auto document = ParseJson(Encryption::White(encoded), &why);
    if (!document) throw std::runtime_error(configPath.string() + " does not decode to JSON: " + why);
    const auto problems = CheckServerConfig(*document);
    report["problems"] = json::array();
    for (const auto& p : problems) report["problems"].push_back(Describe(p));
    report["withdrawn"] = document->value("withdrawn", json::array());
    report["reportUrl"] = document->value("reportUrl", json());
    report["entries"] = json::array();
    if (const auto mod = document->find("modData"); mod != document->end() && mod->is_array() && !mod->empty())
        if (const auto list = (*mod)[0].find("versionList"); list != (*mod)[0].end() && list->is_array())
            for (const auto& e : *list) {
                if (!e.is_object()) continue;
                json row = {{"appVersion", e.value("appVersion", json())}, {"dllVersion", e.value("dllVersion", json())},
                            {"channels", e.value("channels", json())}, {"rollout", e.value("rollout", json())}};
                report["entries"].push_back(row);
            }
    // The signature: its sequence, and whether it verifies under the app's key (with --app).
    const std::string sigPath = configPath.string() + ".sig";
    const auto sigBytes = ReadInput(sigPath);
    std::optional<ConfigSignature> sig = sigBytes ? ParseConfigSignature(sigBytes->data(), sigBytes->size()) : std::nullopt;
    report["sequence"] = sig ? json(sig->sequence) : json();
    std::string validity = sigBytes ? (sig ? "not checked (give --app)" : "malformed") : "no signature";
    if (sig && !o.app.empty()) {
        std::optional<PublicKey> key;
        for (const char* name : {"aarversion.json", "appversion.json"})
            if (const auto info = ReadInput(fs::path(o.app) / name)) {
                const json j = json::parse(info->begin(), info->end(), nullptr, false);
                if (j.is_object() && j.contains("codekey") && j["codekey"].is_string())
                    key = ParsePublicKey(j["codekey"].get<std::string>());
            }
        validity = !key ? "not checked (the app carries no key)"
                   : VerifyConfigSignature(bytes->data(), bytes->size(), *sig, *key) ? "valid" : "does not verify";
    }
    report["signature"] = validity;

    if (o.json) {
        std::cout << report.dump(2) << "\n";
        return kExitDone;
    }
    std::cout << "content " << content.string() << "\n";
    std::cout << "published versions:";
    for (const auto& v : versions) std::cout << " " << v;
    std::cout << (versions.empty() ? " none\n" : "\n");
    for (const auto& p : report["patches"])
        std::cout << "patch to " << p["to"].get<std::string>() << " from " << p["from"].get<std::string>() << "\n";
    for (const auto& e : report["entries"]) {
        std::cout << "app " << e["appVersion"].dump() << (e["channels"].is_null() ? "" : " channels " + e["channels"].dump())
                  << ": runs " << e["dllVersion"].dump();
        if (e["rollout"].is_object())
            std::cout << "; rollout of " << e["rollout"].value("version", json()).dump() << " at "
                      << e["rollout"].value("share", json()).dump() << "% (others "
                      << e["rollout"].value("from", e["dllVersion"]).dump() << ", salt "
                      << e["rollout"].value("salt", json()).dump() << ")";
        std::cout << "\n";
    }
    if (!report["withdrawn"].empty()) std::cout << "withdrawn: " << report["withdrawn"].dump() << "\n";
    std::cout << "reports to: " << (report["reportUrl"].is_string() ? report["reportUrl"].get<std::string>() : "(off)") << "\n";
    std::cout << "sequence " << (sig ? std::to_string(sig->sequence) : std::string("none")) << ", signature " << validity
              << "\n";
    for (const auto& p : problems) std::cout << "problem: " << Describe(p) << "\n";
    return kExitDone;
}

// ---- health ----

std::string PercentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// The query of a combined-format line's request ("GET /path?query HTTP/1.1"), or empty.
std::string QueryOf(const std::string& line) {
    const auto open = line.find('"');
    if (open == std::string::npos) return {};
    const auto close = line.find('"', open + 1);
    if (close == std::string::npos) return {};
    const std::string request = line.substr(open + 1, close - open - 1);
    const auto sp1 = request.find(' ');
    const auto sp2 = request.rfind(' ');
    if (sp1 == std::string::npos || request.compare(0, sp1, "GET") != 0) return {};
    const std::string target = request.substr(sp1 + 1, (sp2 > sp1 ? sp2 : request.size()) - sp1 - 1);
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::map<std::string, std::string> Fields(const std::string& query) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at <= query.size()) {
        const auto amp = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, amp - at);
        if (const auto eq = pair.find('='); eq != std::string::npos)
            fields[PercentDecoded(pair.substr(0, eq))] = PercentDecoded(pair.substr(eq + 1));
        at = amp + 1;
    }
    return fields;
}

struct Counts {
    long entered = 0, confirmed = 0, failed = 0, failedBeforeEntry = 0, rolledBack = 0, refused = 0;
    std::map<std::string, long> failedBy, rolledBackBy;
    double Rate() const {
        const long starts = entered + failedBeforeEntry;
        return starts == 0 ? 0.0 : static_cast<double>(failed) / static_cast<double>(starts);
    }
};

std::optional<double> ParseRate(std::string text) {
    bool percent = false;
    if (!text.empty() && text.back() == '%') {
        percent = true;
        text.pop_back();
    }
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        if (used != text.size() || !(v >= 0)) return std::nullopt;
        // "5%" and "5" are five percent; "0.05" is too.
        const double rate = percent || v > 1.0 ? v / 100.0 : v;
        return rate <= 1.0 ? std::optional(rate) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

int Health(const ReleaseOptions& o) {
    std::optional<double> limit;
    if (!o.failAbove.empty()) {
        limit = ParseRate(o.failAbove);
        if (!limit) throw std::runtime_error("--fail-above takes a rate such as 5% or 0.05, not '" + o.failAbove + "'");
    }
    // Per (version, channel); a failure is counted under the version that failed, a rollback
    // under the version given up ("previous").
    std::map<std::pair<std::string, std::string>, Counts> counts;
    long lines = 0, reports = 0;
    for (const auto& path : o.logs) {
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot read " + path);
        for (std::string line; std::getline(in, line);) {
            ++lines;
            if (line.size() > 16384) continue;
            const std::string query = QueryOf(line);
            if (query.rfind("event=", 0) != 0) continue;
            const auto f = Fields(query);
            const std::string event = f.count("event") ? f.at("event") : "";
            const std::string channel = f.count("channel") ? f.at("channel") : "";
            const std::string reason = f.count("reason") ? f.at("reason") : "";
            const std::string version = f.count("version") ? f.at("version") : "";
            const std::string previous = f.count("previous") ? f.at("previous") : "";
            ++reports;
            if (event == "entered") ++counts[{version, channel}].entered;
            else if (event == "confirmed") ++counts[{version, channel}].confirmed;
            else if (event == "failed") {
                auto& c = counts[{version, channel}];
                ++c.failed;
                ++c.failedBy[reason];
                if (reason != "crash_entry" && reason != "hang") ++c.failedBeforeEntry;
            } else if (event == "rolledback") {
                auto& c = counts[{previous, channel}];
                ++c.rolledBack;
                ++c.rolledBackBy[reason];
            } else if (event == "refused") {
                ++counts[{version, channel}].refused;
            } else {
                --reports;
            }
        }
    }
    bool above = false;
    json rows = json::array();
    for (const auto& [key, c] : counts) {
        const bool over = limit && c.Rate() > *limit;
        above |= over;
        rows.push_back({{"version", key.first}, {"channel", key.second}, {"launched", c.entered + c.failedBeforeEntry},
                        {"entered", c.entered}, {"confirmed", c.confirmed}, {"failed", c.failed},
                        {"failedBy", c.failedBy}, {"rolledBack", c.rolledBack}, {"rolledBackBy", c.rolledBackBy},
                        {"refused", c.refused}, {"failureRate", c.Rate()}, {"aboveLimit", over}});
    }
    if (o.json) {
        std::cout << json{{"lines", lines}, {"reports", reports}, {"failAbove", limit ? json(*limit) : json()},
                          {"versions", rows}, {"above", above}}
                         .dump(2)
                  << "\n";
    } else {
        std::cout << reports << " launch reports in " << lines << " log lines\n";
        for (const auto& r : rows) {
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.1f%%", 100.0 * r["failureRate"].get<double>());
            std::cout << "version " << r["version"].get<std::string>() << " channel " << r["channel"].get<std::string>()
                      << ": launched " << r["launched"] << ", confirmed " << r["confirmed"] << ", failed " << r["failed"];
            if (!r["failedBy"].empty()) std::cout << " " << r["failedBy"].dump();
            std::cout << ", rolled back " << r["rolledBack"];
            if (!r["rolledBackBy"].empty()) std::cout << " " << r["rolledBackBy"].dump();
            if (r["refused"] != 0) std::cout << ", configuration refused " << r["refused"];
            std::cout << "; failure rate " << rate << (r["aboveLimit"].get<bool>() ? " ABOVE THE LIMIT" : "") << "\n";
        }
    }
    if (above) {
        std::cerr << "hotshell-pack health: a version fails more often than " << o.failAbove << "\n";
        return kExitAbove;
    }
    return kExitDone;
}

}  // namespace

void AddReleaseCommands(CLI::App& cli, std::function<int()>& run, const std::string& footer, WriteConfigFn write) {
    static ReleaseOptions o;
    static WriteConfigFn writer;
    writer = std::move(write);
    const std::string releaseFooter =
        "Edits the plain document in place and writes it encoded and newly signed (--out, default config.txt\n"
        "beside it; FILE.sig with a sequence above the last), as the config command does.\n" + footer;
    auto common = [&](CLI::App* c, bool appVersion) {
        c->add_option("--config", o.config, "the plain JSON document")->required()->type_name("PLAIN.json");
        if (appVersion) c->add_option("--app-version", o.appVersion, "the app version whose entry changes")->required()->type_name("A");
        c->add_option("--out", o.out, "the encoded document to serve (default: config.txt beside PLAIN.json)")->type_name("FILE");
        c->add_option("--key", o.key, "the secret key file (codekey.secret)")->required()->type_name("SECRET");
        c->add_flag("--dry-run", o.dryRun, "only say what would change; write nothing");
        c->add_flag("--json", o.json, "report as JSON");
        c->footer(releaseFooter);
    };
    const auto version = CLI::Validator(
        [](std::string& v) {
            const std::string why = VersionProblem(v);
            return why.empty() ? why : why + ": '" + v + "'";
        },
        "", "");
    const auto channel = CLI::Validator(
        [](std::string& v) { return IsChannelName(v) ? std::string() : "is not a channel name: '" + v + "'"; }, "", "");

    CLI::App* rollout = cli.add_subcommand("rollout", "give a code version to a share of devices");
    common(rollout, true);
    rollout->add_option("--version", o.version, "the new code version")->required()->check(version)->type_name("V");
    rollout->add_option("--share", o.share, "percent of devices, 0 to 100, two decimals at most")->required()->type_name("P");
    rollout->add_option("--from", o.from, "what the other devices run (default: the entry's dllVersion)")
        ->check(version)->type_name("U");
    rollout->add_option("--channel", o.channel, "only this channel's entry (made when missing)")->check(channel)->type_name("C");
    rollout->add_option("--salt", o.salt, "picks the devices (default: kept while the version stays, else the version)")
        ->type_name("S");
    rollout->callback([&run] { run = [] { return Rollout(o, writer); }; });

    CLI::App* halt = cli.add_subcommand("halt", "stop a rollout: every device back to the other version (share 0)");
    common(halt, true);
    halt->add_option("--channel", o.channel, "the channel's own entry")->check(channel)->type_name("C");
    halt->callback([&run] { run = [] { return Halt(o, writer); }; });

    CLI::App* withdraw = cli.add_subcommand("withdraw", "mark a code version withdrawn: no device takes it again");
    common(withdraw, false);
    withdraw->add_option("--version", o.version, "the code version")->required()->check(version)->type_name("V");
    withdraw->callback([&run] { run = [] { return Withdraw(o, writer); }; });

    CLI::App* status = cli.add_subcommand("status", "what a content folder publishes");
    status->footer("Published versions, patches and their bases, each app version's entry and rollout, the withdrawn\n"
                   "versions, the report address, the configuration's sequence and its signature's validity (with --app).\n" +
                   footer);
    status->add_option("--content", o.content, "the content folder")->required()->type_name("DIR");
    status->add_option("--config", o.config, "the encoded configuration (default: DIR/config.txt)")->type_name("FILE");
    status->add_option("--app", o.app, "the app's packaged data folder, to check the signature")->type_name("DIR");
    status->add_flag("--json", o.json, "report as JSON");
    status->callback([&run] { run = [] { return Status(o); }; });

    CLI::App* health = cli.add_subcommand("health", "count launch reports in access logs");
    health->footer("Reads access logs in nginx's combined format and counts the shell's launch reports per code version\n"
                   "and channel: launched, confirmed, failed and rolled back (with reasons), and the failure rate\n"
                   "(failed / launched). Exit status 3 when a version's rate is above --fail-above.\n" +
                   footer);
    health->add_option("--access-log", o.logs, "an access log (repeatable)")->required()->type_name("FILE");
    health->add_option("--fail-above", o.failAbove, "a failure rate (5% or 0.05) above which to exit with 3")->type_name("RATE");
    health->add_flag("--json", o.json, "report as JSON");
    health->callback([&run] { run = [] { return Health(o); }; });
}

}  // namespace hotshell::pack
