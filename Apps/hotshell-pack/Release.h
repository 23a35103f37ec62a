#pragma once
// The release commands: rollout, halt, withdraw (each edits the plain configuration and writes it
// newly signed, with a rising sequence), status (what a content folder publishes) and health
// (launch reports counted from access logs).
#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace hotshell::pack {

// Encodes and signs the plain document `plain` into `out` (and `out`.sig) as the config command
// does, printing what it wrote to standard output; gives its exit status.
using WriteConfigFn = std::function<int(const std::string& plain, const std::string& out, const std::string& key)>;

// Adds the commands to `cli`; choosing one sets `run` to its body. Failures throw
// std::runtime_error.
void AddReleaseCommands(CLI::App& cli, std::function<int()>& run, const std::string& footer, WriteConfigFn write);

}  // namespace hotshell::pack
