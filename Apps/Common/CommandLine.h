#pragma once
// What the host and the packer share about their command lines: one way to report a bad
// command line (the flag it names, the nearest known one, where help is) and the one status
// for it.
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace hotshell::cli {

// Both tools exit with this for a command line they cannot take.
inline constexpr int kExitUsage = 2;

// The known name nearest to `given` (edit distance at most a third of its length, at least 2),
// or empty when nothing is near.
std::string Nearest(const std::string& given, const std::vector<std::string>& known);

// Every long flag of `app` ("--out", "--port", ...), its help flag included.
std::vector<std::string> LongFlags(const CLI::App& app);

// Usage lines that name the whole command ("Usage: hotshell-pack serve [OPTIONS]").
class Formatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override;
};

// Parses the command line. Help and version requests print to standard output and give 0; a
// command line that cannot be taken prints "<tool>: <reason>" (with the nearest flag for an
// unknown one) and a pointer to the help to standard error and gives kExitUsage. Gives -1 when
// parsing succeeded and the tool should go on.
int Parse(CLI::App& app, int argc, char** argv);

}  // namespace hotshell::cli
