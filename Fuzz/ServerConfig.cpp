// The server configuration document as it arrives: the codec's White, then the decoder, then
// what the boot road and the game code read from a decoded entry (module addresses on each of its
// content servers, the boot's plan of the extra modules, the video address, the resource version).
//
// The installed app is "1.0.0", as in the seeds. Both singletons start fresh for every input.
#include <cstdint>
#include <string>

#include "Engine/Core/Log.h"
#include "MainScripts/Manager/CServerConfig_SummaryInternal.h"
#include "MainScripts/ProjectScript/CAppInfoInternal.h"
#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/Tools/EncryptionPaths.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ExtraModules.h"
#include "MainScripts/Update/MirrorList.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Tools/ModuleName.h"
#include "MainScripts/Tools/ProcessState.h"

// The decoders the boot routines call once their request has finished.
using AppInfoDecoder = CAppInfo::TextDecoder;
using ConfigDecoder = CServerConfig_Summary::TextDecoder;

namespace {
void Check(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every failure logs; a million lines on standard error would only slow the run.
    engine::Log::SetSink({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The codec alone: its output has no substitutes left, so a second pass changes nothing, and
    // a plain text survives the trip out and back.
    const std::string plain = Encryption::White(text);
    Check(Encryption::White(plain) == plain);
    Check(Encryption::White(Encryption::Black(plain)) == plain);
    // Every decoding path this processor has gives the same result as the word-at-a-time one.
    using hotshell::encryption_paths::WhitePath;
    const std::string byWords = hotshell::encryption_paths::White(text, WhitePath::Words);
    Check(plain == byWords);
    for (WhitePath path : {WhitePath::Blocks16, WhitePath::Blocks64})
        if (hotshell::encryption_paths::Available(path)) Check(hotshell::encryption_paths::White(text, path) == byWords);

    hotshell::ResetProcessState();
    Check(AppInfoDecoder::DeserializeAppInfo(CAppInfo::Instance(),
                                          R"({"appversion":"1.0.0","configurl":"http://127.0.0.1/config.txt"})"));

    auto& config = CServerConfig_Summary::Instance();
    ConfigDecoder::DecodeServerConfig(config, text);
    Check(config.ServerConfigData() == plain);
    if (config.ProcessSuccess) {
        // The release fields as taken: bounded and safe to name a file or an address with.
        if (config.Rollout) {
            Check(hotshell::CodeVersionProblem(config.Rollout->version).empty());
            Check(config.Rollout->shareHundredths <= hotshell::kShareSteps);
            Check(!config.Rollout->salt.empty() && config.Rollout->salt.size() <= hotshell::kMaxSalt);
        }
        Check(config.Withdrawn.size() <= hotshell::kMaxWithdrawn);
        if (config.ReportUrl) Check(config.ReportUrl->size() <= hotshell::kMaxReportUrl);
        // The content servers: "resUrl" first, each once, no more than a device takes; every
        // module address lies below one of them, whichever is in use.
        const auto& mirrors = config.Mirrors();
        Check(mirrors && !mirrors->Empty() && mirrors->Size() <= hotshell::MirrorList::kMaxMirrors);
        Check(mirrors->Bases().front() == config.ServerDllURL.value_or(""));
        for (std::size_t i = 0; i < mirrors->Size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) Check(mirrors->Bases()[i] != mirrors->Bases()[j]);
            mirrors->Keep(i);
            const std::string url = config.GetDllURL("vantrel");
            const auto place = mirrors->Locate(url);
            Check(place && mirrors->Url(place->index, place->file) == url);
            Check(url.starts_with(mirrors->Bases()[i] + "/"));
        }
        mirrors->StartOver();
        config.GetDllURL("vantrel");
        config.GetVideoURL("video/{0}/intro.mp4");
        config.GetCurServerCodeVersion("dllVersion");
        config.ResourceShowVersion();
        if (const auto& list = config.DllList()) {
            // The boot's plan of the list: one listing each; only what it loads names a file.
            const auto plan = hotshell::PlanExtraModules(hotshell::BuiltInMetadataModules(), *list);
            Check(plan.listings.size() == list->size());
            for (const auto& name : plan.extras) {
                Check(hotshell::IsSafeModuleName(name));
                config.GetDllURL(name);
            }
        }
    }

    hotshell::ResetProcessState();
    return 0;
}
