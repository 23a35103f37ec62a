// The launch record the safe-launch guard reads from the data folder: any text as launch.json,
// then Begin, as at a start. What the guard makes of it must survive its own record: a second
// start over the record the first one wrote judges every version named in the input alike.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "Engine/Core/Log.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Update/LaunchGuard.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// A data folder of our own; removed again when the run ends.
struct Scratch {
    std::string dir;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hotshell-fuzz.XXXXXX";
        if (!::mkdtemp(pattern.data())) __builtin_trap();
        dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const Scratch& TheScratch() {
    static const Scratch scratch;
    return scratch;
}

// The versions the input names anywhere, and a few of its own.
void Collect(const engine::json::Value& v, std::set<std::string>& out) {
    if (v.is_string() && out.size() < 64) out.insert(v.get<std::string>());
    if (v.is_array() || v.is_object())
        for (const auto& item : v) Collect(item, out);
}

struct Verdict {
    bool bad, good;
    int failures;
    bool operator==(const Verdict&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine::Log::SetSink({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = TheScratch().dir;
    std::error_code ec;
    const hotshell::DataFolderLayout layout(dir);
    std::filesystem::remove_all(layout.ModuleFolder(), ec);
    std::filesystem::create_directories(layout.ModuleFolder());
    std::ofstream(layout.LaunchRecord(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    std::set<std::string> versions = {"1.0.0", "1.0.1", "1.0.2"};
    if (const auto root = engine::json::Parse(std::string(reinterpret_cast<const char*>(data), size)))
        Collect(*root, versions);

    CLaunchGuard::Settings settings;
    settings.dataFolder = dir;
    settings.appVersion = "1.0.0";
    std::vector<Verdict> first;
    {
        CLaunchGuard guard(settings);
        guard.Begin();
        for (const auto& v : versions) first.push_back({guard.IsBad(v), guard.HadGoodLaunch(v), guard.FailedLaunches(v)});
        for (const auto& v : first) Check(v.failures >= 0 && !(v.bad && v.good));
    }
    std::vector<Verdict> second;
    {
        CLaunchGuard guard(settings);
        guard.Begin();
        for (const auto& v : versions) second.push_back({guard.IsBad(v), guard.HadGoodLaunch(v), guard.FailedLaunches(v)});
    }
    Check(first == second);
    return 0;
}
