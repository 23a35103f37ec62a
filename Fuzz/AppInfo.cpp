// The packaged app information files: DeserializeAppInfo on arbitrary text, first as the only
// file and then layered over a complete "aarversion.json", as the loader reads them.
#include <cstdint>
#include <optional>
#include <string>

#include "Engine/Core/Log.h"
#include "Engine/IO/Json.h"
#include "MainScripts/ProjectScript/CAppInfoInternal.h"
#include "MainScripts/Tools/ProcessState.h"

// The decoder that InitAppInfo calls on each file's text.
using Decoder = CAppInfo::TextDecoder;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr const char* kConfigUrl = "http://127.0.0.1/config.txt";
constexpr const char* kAarVersion = R"({"appversion":"1.0.0","configurl":"http://127.0.0.1/config.txt"})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine::Log::SetSink({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = engine::json::Parse(text);
    const bool isObject = parsed && parsed->is_object();

    hotshell::ResetProcessState();
    {
        auto& info = CAppInfo::Instance();
        Check(Decoder::DeserializeAppInfo(info, text) == isObject);
        Check(info.LocalAppInfo() == text);
        const bool complete = info.AppVersion() && !info.AppVersion()->empty() && info.ServerConfigURL() &&
                              !info.ServerConfigURL()->empty();
        Check(info.ProcessSuccess == complete);
        // Whatever the text, the tunables stay in their ranges.
        Check(info.PatchSeconds() > 0 && info.PatchSeconds() <= 3600);
        Check(info.ConfirmSeconds() > 0 && info.ConfirmSeconds() <= 3600);
    }

    hotshell::ResetProcessState();
    {
        auto& info = CAppInfo::Instance();
        Check(Decoder::DeserializeAppInfo(info, kAarVersion));
        Check(info.ProcessSuccess);
        Decoder::DeserializeAppInfo(info, text);
        // The second file overrides only the keys it holds; success, once set, stays.
        Check(info.ProcessSuccess);
        auto expected = [&](const char* key, const char* before) -> std::optional<std::string> {
            if (isObject && parsed->contains(key)) return engine::json::GetString(*parsed, key);
            return before;
        };
        Check(info.AppVersion() == expected("appversion", "1.0.0"));
        Check(info.ServerConfigURL() == expected("configurl", kConfigUrl));
    }
    hotshell::ResetProcessState();
    return 0;
}
