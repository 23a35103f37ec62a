// What the shell's two libraries export is what a game module binds to: their public surface,
// not the internals of the libraries they use (a game built with another release of the JSON
// library would bind to the shell's copy of them), nor the shell's own machinery.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>

#include <sstream>
#include <string>
#include <string_view>

#include "Engine/Core/Log.h"
#include "MainScripts/Manager/BootReport.h"
#include "Tests/Support/PackedApp.h"

namespace {

// The demangled names the loaded library `soname` exports, one a line.
std::string ExportedNames(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    link_map* map = nullptr;
    if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        ADD_FAILURE() << soname << " is not loaded";
        return {};
    }
    std::string out;
    EXPECT_EQ(testing_support::RunProgram("/usr/bin/nm", {"-D", "--defined-only", "-C", map->l_name}, &out), 0) << out;
    ::dlclose(handle);
    return out;
}

int LinesWith(const std::string& names, const std::string& part) {
    std::istringstream in(names);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
}

TEST(Exports, TheLibrariesExportTheirSurfaceAndNotWhatTheyUseInside) {
    // Both are loaded: this program calls into them.
    EXPECT_STREQ(BootStateName(BootOutcome::State::Entered), "entered");
    EXPECT_EQ(engine::EscapeControlCharacters("a"), "a");
    const std::string engineNames = ExportedNames("libhotshell_engine.so.0");
    const std::string shellNames = ExportedNames("libhotshell.so.0");
    const struct {
        const std::string& names;
        const char* part;
        bool exported;
    } cases[] = {
        {engineNames, "engine::Log::Write(", true},
        {engineNames, "engine::EscapeControlCharacters", true},
        {shellNames, "typeinfo for engine::FormatError", true},  // thrown by the shell, caught by game code
        {shellNames, "CAudioManager::", true},
        {shellNames, "CDLLHotFixManager::Outcome()", true},
        {shellNames, "UIDownloadDllHandle::", true},
        {shellNames, "CEventHandlerMgr::", true},
        {engineNames, "nlohmann::json_abi_v3_11_2::detail::", false},
        {shellNames, "nlohmann::json_abi_v3_11_2::detail::", false},
        {shellNames, "hotshell::ProcessState::Pieces()::", false},
    };
    for (const auto& c : cases) {
#if !defined(__OPTIMIZE__)
        // Unoptimized (the sanitizer build), the JSON library's inline helpers are not inlined and
        // stand as weak symbols of their own; the libraries that ship are optimized.
        if (!c.exported && std::string_view(c.part).starts_with("nlohmann::")) continue;
#endif
        EXPECT_EQ(LinesWith(c.names, c.part) > 0, c.exported) << c.part;
    }
}

}  // namespace
