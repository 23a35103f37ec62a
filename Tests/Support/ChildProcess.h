#pragma once
// Servers the tests run as child processes (nginx, the object store): started without a shell,
// stopped with TERM and, when they hang, KILL.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// Starts `args` (no shell) with its output, standard error included, going to the file `out`;
// -1 and the reason in `why` when it cannot.
pid_t SpawnChild(std::vector<std::string> args, const std::string& out, std::string* why);

// Sends `signal` and reaps the child; KILL when it is still there after `cap`.
void StopChild(pid_t pid, int signal, std::chrono::milliseconds cap = std::chrono::seconds(10));

// Whether the child has not exited yet (an exited one is reaped).
bool ChildRunning(pid_t pid);

}  // namespace testing_support
