#include "Apps/hotshell/HostOptions.h"

#include <unistd.h>

#include <cstdlib>

namespace {

// A check that names what the option takes; the option's name comes before it in the message.
CLI::Validator Takes(const std::string& what, bool (*valid)(const std::string&)) {
    return CLI::Validator([what, valid](std::string& v) { return valid(v) ? std::string() : "takes " + what + ", not '" + v + "'"; },
                          "", "");
}

bool IsFrameCount(const std::string& v) {
    if (v.empty() || v.size() > 18) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

void AddHostOptions(CLI::App& cli, HostOptions& o) {
    if (isatty(STDIN_FILENO)) o.retry = RetryMode::Prompt;
    cli.add_option("--app", o.app, "the app's packaged data folder (version files, table/, pictures)")
        ->type_name("DIR");
    cli.add_option("--data", o.data, "the persistent data folder (created if missing)")->type_name("DIR");
    cli.add_option("--assets", o.assets, "the folder of audio assets the game loads by name (default: the app's audio/)")->type_name("DIR");
    cli.add_option_function<std::string>(
           "--retry",
           [&o](const std::string& v) {
               o.retry = v == "prompt" ? RetryMode::Prompt : v == "auto" ? RetryMode::Auto : RetryMode::Never;
           },
           "at an error panel: prompt (Enter retries), auto (after a growing pause)\n"
           "or never (stop); default: prompt on a terminal, else never")
        ->check(Takes("prompt, auto or never",
                      [](const std::string& v) { return v == "prompt" || v == "auto" || v == "never"; }))
        ->type_name("MODE");
    cli.add_option("--frames", o.frames, "stop after N frames")
        ->check(Takes("a number of frames (0 or more)", IsFrameCount))
        ->type_name("N");
    cli.add_option("--log", o.logFile, "also write the log to FILE, each entry with its UTC time")
        ->type_name("FILE");
    cli.add_flag_callback("-q,--quiet", [&o] { o.verbosity = Verbosity::Quiet; },
                          "show only warnings and errors of the log");
    cli.add_flag_callback("-v,--verbose", [&o] { o.verbosity = Verbosity::Verbose; },
                          "also say what the host does (folders, why it stopped)");
}
