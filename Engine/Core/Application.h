#pragma once
// The running app as the game sees it: target frame rate, its folders, and asking it to quit.
#include <string>

#include "Engine/Core/Api.h"

namespace engine {

class HOTSHELL_API Application {
public:
    static int targetFrameRate() noexcept { return sTargetFrameRate; }
    static void SetTargetFrameRate(int fps) noexcept { sTargetFrameRate = fps; }
    static bool isPlaying() noexcept { return sIsPlaying; }
    static void SetIsPlaying(bool playing) noexcept { sIsPlaying = playing; }

    // The writable folder that survives restarts, and the read-only folder packaged with the app.
    // Both are given without a trailing separator.
    static const std::string& persistentDataPath() noexcept;
    static const std::string& streamingAssetsPath() noexcept;
    static void SetPersistentDataPath(std::string path);
    static void SetStreamingAssetsPath(std::string path);

    // The player's language as a tag ("fr", "pt-br"; lower case), from the locale the process
    // runs in (LC_ALL, LC_MESSAGES, LANG, the first one set); empty for none or "C"/"POSIX".
    // SetSystemLanguage overrides it (a tag in any case; empty goes back to the locale).
    static std::string systemLanguage();
    static void SetSystemLanguage(std::string tag);

    // The game asks the engine to stop; the host ends its frame loop.
    static void Quit(int exitCode = 0) noexcept { sQuitRequested = true; sExitCode = exitCode; }
    static bool IsQuitRequested() noexcept { return sQuitRequested; }
    static int ExitCode() noexcept { return sExitCode; }

private:
    friend class World;
    static inline int sTargetFrameRate = -1;
    static inline bool sIsPlaying = true;
    static inline bool sQuitRequested = false;
    static inline int sExitCode = 0;
};

}  // namespace engine
