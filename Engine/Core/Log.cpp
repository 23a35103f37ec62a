#include "Engine/Core/Log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace engine {
namespace {
std::mutex gSinkMutex;
Log::Sink& CurrentSink() {
    static Log::Sink sink = &Log::StderrSink;
    return sink;
}
}  // namespace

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
    std::fprintf(stderr, "%s %.*s\n", LogLevelName(level), static_cast<int>(text.size()), text.data());
}

}  // namespace engine
