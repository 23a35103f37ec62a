#pragma once
// The host's exit statuses, for its own code, the usage text's readers and the tests.

inline constexpr int kExitEntered = 0;      // the game was entered (or the game's own quit code)
// The boot ended, or was stopped, without entering the game; also when it could not start because
// the data folder's lock file cannot be made (not another host's doing).
inline constexpr int kExitNotEntered = 3;
inline constexpr int kExitFolderInUse = 4;  // another host holds the data folder
inline constexpr int kExitRecovered = 5;    // entered after giving up a code version that failed to start
inline constexpr int kExitInterrupted = 128;  // + the signal: 130 for Ctrl-C, 143 for SIGTERM
