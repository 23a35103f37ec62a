#pragma once
// Runs the real host against a packed app, as a child process that cannot hang the tests.
#include <string>
#include <vector>

#include "Tests/Support/PackedApp.h"

namespace hostile_test {

// The host's exit status; what it printed goes to `out`. At most 30 s of frames.
inline int RunHost(const testing_support::PackedApp& packed, std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                     "--frames", "1800"};
    args.insert(args.end(), extra.begin(), extra.end());
    out.clear();
    return testing_support::RunProgram(HS_HOST_EXE, args, &out);
}

}  // namespace hostile_test
