#pragma once
// The engine log: three levels and replaceable sinks. The host's sink writes one line per entry
// ("INFO text", "WARNING text", "ERROR text"); tests install a capture sink and compare entries.
#include <functional>
#include <string>
#include <string_view>

#include "Engine/Core/Api.h"

namespace engine {

enum class LogLevel { Info, Warning, Error };

HOTSHELL_API const char* LogLevelName(LogLevel level) noexcept;  // "INFO", "WARNING", "ERROR"

// Text fit for a terminal or a log file, whatever a server put in it: control characters come out
// escaped ("\x1b", "\r", "\n", "\u009b" for the 8-bit controls, "\u202e" for the invisible ones
// that reorder text or end a line: U+061C, U+200E, U+200F, U+2028..U+202E, U+2066..U+2069), as
// do bytes that are not UTF-8 ("\xff"), so outside text can neither drive the terminal, nor start
// a line of its own, nor show in another order than it has. Tabs and all other UTF-8 text
// (Chinese, full-width punctuation) stay as they are.
HOTSHELL_API std::string EscapeControlCharacters(std::string_view text);

class HOTSHELL_API Log {
public:
    using Sink = std::function<void(LogLevel, std::string_view)>;

    static void Info(std::string_view text) { Write(LogLevel::Info, text); }
    static void Warning(std::string_view text) { Write(LogLevel::Warning, text); }
    static void Error(std::string_view text) { Write(LogLevel::Error, text); }
    static void Write(LogLevel level, std::string_view text);

    // Replaces the sink and gives back the one it replaced. An empty sink discards entries.
    static Sink SetSink(Sink sink);
    // The default sink: one line per entry on standard error, escaped as above.
    static void StderrSink(LogLevel level, std::string_view text);
};

}  // namespace engine
