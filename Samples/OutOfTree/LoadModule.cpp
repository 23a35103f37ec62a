// Reads the built game module, loads it through the code runtime and calls its entry point; the
// module's log line must reach the sink installed here, which proves that the module and this
// program share the installed engine library. Exit code 0 when it does.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Engine/Code/CodeRuntime.h"
#include "Engine/Core/Log.h"

int main() {
    std::ifstream in(GAME_MODULE_FILE, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", GAME_MODULE_FILE);
        return 1;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    std::vector<std::string> lines;
    engine::Log::SetSink([&](engine::LogLevel level, std::string_view text) {
        lines.push_back(std::string(engine::LogLevelName(level)) + " " + std::string(text));
    });

    std::string error;
    auto module = engine::code::LoadModule(bytes, "vantrel", &error);
    if (!module) {
        std::fprintf(stderr, "module not loaded: %s\n", error.c_str());
        return 1;
    }
    const engine::code::Type* type = module->GetType("CHotFixManager");
    const engine::code::Method* entry = type ? type->GetMethod("OpenNewChapter") : nullptr;
    if (!entry) {
        std::fprintf(stderr, "module has no CHotFixManager.OpenNewChapter\n");
        return 1;
    }
    entry->Invoke();
    engine::Log::SetSink(engine::Log::StderrSink);

    const std::vector<std::string> expected{"INFO out-of-tree module: OpenNewChapter"};
    if (lines != expected) {
        std::fprintf(stderr, "unexpected log after the entry call (%zu lines)\n", lines.size());
        for (const auto& l : lines) std::fprintf(stderr, "  %s\n", l.c_str());
        return 1;
    }
    std::printf("%s\n", lines.front().c_str());
    return 0;
}
