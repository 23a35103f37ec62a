#include "Apps/hotshell/HostOptions.h"

#include <unistd.h>

#include <cstdlib>

namespace {

// A check that names what the option takes; the option's name comes before it in the message.
CLI::Validator Takes(const std::string& what, bool (*valid)(const std::string&)) {
    // CLI11 takes an empty string as "valid" and other text as the error: --frames ten gives
    // "takes a number of frames (0 or more), not 'ten'".
    return CLI::Validator([what, valid](std::string& v) { return valid(v) ? std::string() : "takes " + what + ", not '" + v + "'"; },
                          "", "");
}

bool IsFrameCount(const std::string& v) {
    // Eighteen digits always fit a long long, whose maximum has nineteen, so the later conversion
    // cannot overflow.
    if (v.empty() || v.size() > 18) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    // Signs are refused too, so -1, the "no limit" value, comes only from the default.
    return true;
}

// A capture option: checked and stored by the capture's own rules (Capture.h).
CLI::Option* AddCaptureOption(CLI::App& cli, HostOptions& o, const std::string& flag, const std::string& help,
                              const std::string& type) {
    return cli
        .add_option_function<std::string>(
            flag, [&o, flag](const std::string& v) { std::string error; SetCaptureOption(flag, v, o.capture, error); },
            help)
        ->check(CLI::Validator(
            [flag](std::string& v) {
                // Trying the value on a scratch copy leaves o.capture untouched when it is
                // refused. The storing callback can then ignore its error, since the same value
                // has passed here.
                CaptureOptions scratch;
                std::string error;
                if (SetCaptureOption(flag, v, scratch, error)) return std::string();
                // "--screen takes ..." -> "takes ...": the option's name comes before it.
                return error.rfind(flag + " ", 0) == 0 ? error.substr(flag.size() + 1) : error;
            },
            "", ""))
        ->type_name(type)
        ->group("Pictures of the boot screen (drawn only when asked for)");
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
    cli.add_option("--report", o.reportFile,
                   "at exit, write how the boot ended to FILE.json (entered, code version, cause,\n"
                   "times, bytes fetched); replaced whole, never written through a link")
        ->type_name("FILE.json");
    cli.add_flag_callback("-q,--quiet", [&o] { o.verbosity = Verbosity::Quiet; },
                          "show only warnings and errors of the log");
    cli.add_flag_callback("-v,--verbose", [&o] { o.verbosity = Verbosity::Verbose; },
                          "also say what the host does (folders, why it stopped)");
    AddCaptureOption(cli, o, "--screen", "the screen size in pixels (default 1920x1080)", "WxH");
    AddCaptureOption(cli, o, "--screenshot", "a picture of the last frame, written at exit", "FILE.png");
    AddCaptureOption(cli, o, "--record", "a picture of every Nth frame: DIR/frame-000001.png, ...", "DIR");
    AddCaptureOption(cli, o, "--record-every", "with --record: every N frames (default 1)", "N");
}
