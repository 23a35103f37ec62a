#pragma once
// The memory files this process holds for code modules, as /proc shows them: how many, and a
// wait for a copy into one of them to reach a size (a module copied ahead has been copied whole).
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace testing_support {

// Calls f(path in /proc/self/fd) for each module memory file.
template <class F>
void ForEachModuleMemoryFile(F f) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().find("memfd:hotshell-module") != std::string::npos)
            f(entry.path());
    }
}

inline int ModuleMemoryFiles() {
    int n = 0;
    ForEachModuleMemoryFile([&](const std::filesystem::path&) { ++n; });
    return n;
}

// How many mappings of module memory files the process holds (a mapping keeps the file's memory
// after its descriptor is closed).
inline int ModuleMemoryMappings() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find("/memfd:hotshell-module") != std::string::npos;
    return n;
}

// Whether a module memory file of exactly `size` bytes shows up within five seconds.
inline bool WaitForModuleCopy(std::uint64_t size) {
    for (int i = 0; i < 5000; ++i) {
        bool found = false;
        ForEachModuleMemoryFile([&](const std::filesystem::path& fd) {
            struct stat st {};
            found |= ::stat(fd.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
        });
        if (found) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace testing_support
