#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "Tests/Support/PackedApp.h"

// A program is killed once its output shows the text it waits for, or once the cap has passed;
// one that ends by itself keeps its own status and all it printed. The sleeps would end with 0.
TEST(RunProgramKilledAt, KillsAtTheTextOrTheCap) {
    using std::chrono::seconds;
    const struct {
        const char* script;
        const char* killAt;
        std::chrono::milliseconds cap;
        int status;
        const char* output;
    } cases[] = {
        {"echo one; echo ready; exec sleep 30", "ready\n", seconds(120), 128 + SIGKILL, "one\nready\n"},
        {"printf rea; sleep 0.1; echo dy; exec sleep 30", "ready", seconds(120), 128 + SIGKILL, "ready\n"},  // in two reads
        {"echo waiting; exec sleep 30", "", std::chrono::milliseconds(300), 128 + SIGKILL, "waiting\n"},
        {"echo done; exit 3", "ready", seconds(120), 3, "done\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::string out;
        EXPECT_EQ(testing_support::RunProgramKilledAt("/bin/sh", {"-c", c.script}, out, c.killAt, c.cap), c.status);
        EXPECT_EQ(out, c.output);
    }
}
