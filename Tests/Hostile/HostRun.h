#pragma once
// Runs the real host against a packed app, as a child process that cannot hang the tests.
#include <algorithm>
#include <string>
#include <vector>

#include "Tests/Support/PackedApp.h"

namespace hostile_test {

// The host's exit status; what it printed goes to `out`. At most 30 s of frames and no retry,
// unless `extra` gives its own "--frames" or "--retry" (the command line takes each option once).
inline int RunHost(const testing_support::PackedApp& packed, std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--app", packed.AppDir(), "--data", packed.DataDir()};
    for (const auto& [option, value] : {std::pair{"--retry", "never"}, std::pair{"--frames", "1800"}})
        if (std::find(extra.begin(), extra.end(), option) == extra.end()) args.insert(args.end(), {option, value});
    args.insert(args.end(), extra.begin(), extra.end());
    out.clear();
    return testing_support::RunProgram(HS_HOST_EXE, args, &out);
}

}  // namespace hostile_test
