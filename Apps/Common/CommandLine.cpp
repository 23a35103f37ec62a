#include "Apps/Common/CommandLine.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>

namespace hotshell::cli {

namespace {

// Levenshtein distance in a single row: when row i starts, row[j] holds the cost of turning the
// first i - 1 bytes of a into the first j bytes of b. Swapped letters cost two edits, so "--prot"
// is 2 away from "--port".
std::size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is about to be overwritten, but the next column needs it as its
            // diagonal.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The subcommand the command line went into (the app itself when none).
const CLI::App& Deepest(const CLI::App& app) {
    const CLI::App* at = &app;
    // Without an argument get_subcommands gives the subcommands met on this command line; with an
    // empty filter, as used further down, it gives the declared ones.
    for (auto subs = at->get_subcommands(); !subs.empty(); subs = at->get_subcommands()) at = subs.front();
    return *at;
}

std::string HelpHint(const CLI::App& app, const std::string& tool) {
    std::string path = app.get_name();
    for (const CLI::App* p = app.get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
    if (path.empty()) path = tool;
    return "run '" + path + " --help' for its options";
}

}  // namespace

std::string Nearest(const std::string& given, const std::vector<std::string>& known) {
    std::string best;
    // One past the largest distance accepted, because the test below is strict: 12 characters give
    // max(2, 4) + 1 = 5, so a distance of 4 still counts. On a tie the earlier name stays.
    std::size_t bestDistance = std::max<std::size_t>(2, given.size() / 3) + 1;
    for (const auto& k : known) {
        const std::size_t d = Distance(given, k);
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

std::vector<std::string> LongFlags(const CLI::App& app) {
    std::vector<std::string> out;
    for (const CLI::Option* o : app.get_options())
        for (const auto& name : o->get_lnames()) out.push_back("--" + name);
    return out;
}

namespace {

// The unknown word a command line went wrong on, with the nearest known one; empty when the
// fault is another.
std::string UnknownWord(const CLI::App& at) {
    for (const auto& arg : at.remaining()) {
        if (arg.rfind("--", 0) == 0) {
            // The value is cut off first, or "--prot=8080" would be measured with "=8080" counted
            // as extra edits.
            const std::string flag = arg.substr(0, arg.find('='));
            const std::string near = Nearest(flag, LongFlags(at));
            return "unknown option " + flag + (near.empty() ? "" : " (did you mean " + near + "?)");
        }
        // A bare word is taken for a mistyped command only at the root, and only if the root has
        // subcommands. Elsewhere it is passed over and the search goes on to the next word.
        if (at.get_parent() == nullptr && !at.get_subcommands({}).empty() && arg.rfind('-', 0) != 0) {
            std::vector<std::string> names;
            for (const CLI::App* c : at.get_subcommands({})) names.push_back(c->get_name());
            const std::string near = Nearest(arg, names);
            return "unknown command '" + arg + "'" + (near.empty() ? "" : " (did you mean '" + near + "'?)");
        }
    }
    return {};
}

}  // namespace

int Parse(CLI::App& app, int argc, char** argv) {
    const std::string tool = app.get_name();
    const auto formatter = std::make_shared<Formatter>();
    std::function<void(CLI::App&)> style = [&](CLI::App& a) {
        a.formatter(formatter);
        for (CLI::App* c : a.get_subcommands({})) style(*c);
    };
    style(app);
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::CallForHelp&) {
        std::cout << Deepest(app).help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        // An unknown word explains a missing required option better than the other way round.
        const CLI::App& at = Deepest(app);
        std::string message = UnknownWord(at);
        if (message.empty()) message = e.what();
        // "--app: At Most 1 required but received 2" says less than this.
        constexpr const char* kAtMostOne = ": At Most 1 required but received ";
        if (const auto pos = message.find(kAtMostOne); pos != std::string::npos && message.rfind("-", 0) == 0) {
            const std::string times = message.substr(pos + std::strlen(kAtMostOne));
            message = message.substr(0, pos) + " given " + (times == "2" ? std::string("twice") : times + " times") +
                      " (it takes one value)";
        }
        // "--out: 1 required DIR missing" says less than this.
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && message.rfind("-", 0) == 0 &&
            message.find(" missing") != std::string::npos)
            message = message.substr(0, message.find(':')) + " needs a value";
        std::cerr << tool << ": " << message << "\n" << tool << ": " << HelpHint(at, tool) << "\n";
        return kExitUsage;
    }
}

std::string Formatter::make_usage(const CLI::App* app, std::string name) const {
    std::string usage = CLI::Formatter::make_usage(app, name);
    std::string path;
    for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
    const std::string head = "Usage: ";
    // A name that already holds the path (help asked of the root, handed to the command) keeps it.
    if (!path.empty() && name.rfind(path, 0) != 0 && usage.find(head) != std::string::npos)
        usage.insert(usage.find(head) + head.size(), path);
    return usage;
}

}  // namespace hotshell::cli
