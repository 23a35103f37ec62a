#pragma once
// The host's command line: every option in one struct, declared in one function.
#include <string>

#include <CLI/CLI.hpp>

#include "Apps/hotshell/Capture.h"
#include "Apps/hotshell/ExitStatus.h"

enum class RetryMode { Prompt, Auto, Never };

// How much of the log reaches the terminal (the --log file always gets every entry).
enum class Verbosity { Quiet, Normal, Verbose };

struct HostOptions {
    std::string app, data, assets, logFile, reportFile;
    RetryMode retry = RetryMode::Never;  // Prompt when standard input is a terminal (see AddHostOptions)
    long long frames = -1;               // -1: no limit
    Verbosity verbosity = Verbosity::Normal;
    CaptureOptions capture;              // --screen, --screenshot, --record, --record-every
};

// Exit statuses of the host: Apps/hotshell/ExitStatus.h.

// Declares every option of the host on `cli`, filling `o`. A new option is one more line here.
void AddHostOptions(CLI::App& cli, HostOptions& o);
