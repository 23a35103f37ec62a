#include "Engine/Core/Log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace engine {
namespace {
std::mutex gSinkMutex;
// Built on first use; callers hold gSinkMutex while they use the reference.
Log::Sink& CurrentSink() {
    static Log::Sink sink = &Log::StderrSink;
    return sink;
}

// The length of the UTF-8 sequence that starts at `at`, or 0 when it is not well formed
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t Utf8Length(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(at);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    // The size test comes first, so a sequence cut off by the end of the text is rejected before
    // its later bytes are read.
    if (at + len > s.size() || byte(at + 1) < lo || byte(at + 1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    return len;
}

// Invisible formatting controls that reorder what follows them on a terminal or in an editor
// (the bidirectional embeddings, overrides, isolates and marks), or end a line there (the line
// and paragraph separators). Joiners and other zero-width characters stay: emoji need them.
bool IsInvisibleControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

char32_t CodePoint(std::string_view s, std::size_t at, std::size_t len) {
    char32_t c = static_cast<unsigned char>(s[at]) & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return c;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto hex = [&](const char* prefix, unsigned char c) {
        out += prefix;
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if ((c < 0x20 && c != '\t') || c == 0x7F) hex("\\x", c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t len = Utf8Length(text, i);
        if (len == 0) {
            hex("\\x", c);
            ++i;
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            hex("\\u00", static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F: 8-bit controls
            i += 2;
        } else if (const char32_t cp = CodePoint(text, i, len); len <= 3 && IsInvisibleControl(cp)) {
            hex("\\u", static_cast<unsigned char>(cp >> 8));
            hex("", static_cast<unsigned char>(cp & 0xFF));
            i += len;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

const char* LogLevelName(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

void Log::Write(LogLevel level, std::string_view text) {
    Sink sink;
    {
        // Calling a copy after unlocking lets a sink log or call SetSink without deadlocking.
        std::lock_guard lock(gSinkMutex);
        sink = CurrentSink();
    }
    if (sink) sink(level, text);
}

Log::Sink Log::SetSink(Sink sink) {
    std::lock_guard lock(gSinkMutex);
    return std::exchange(CurrentSink(), std::move(sink));
}

void Log::StderrSink(LogLevel level, std::string_view text) {
    const std::string clean = EscapeControlCharacters(text);
    std::fprintf(stderr, "%s %.*s\n", LogLevelName(level), static_cast<int>(clean.size()), clean.data());
}

}  // namespace engine
