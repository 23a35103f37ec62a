#pragma once
// The shell's own way into the configuration's decoder (not installed: game code reads the
// decoded entry).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Engine/Core/Api.h"
#include "Engine/Core/Expected.h"
#include "Engine/Core/Routine.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/Update/ConfigSignature.h"

namespace hotshell {

// The configuration request's limits, which the host or a test may set before a boot.
struct HOTSHELL_TOOLS_API ConfigRequestLimits {
    // Whole-request limit, in seconds: a server that accepts the connection and never answers
    // would otherwise hold the boot for good.
    static inline int TimeoutSeconds = 30;
    // The largest configuration document taken; a larger one (announced or as it arrives) fails
    // the request before more of it is held.
    static inline std::uint64_t MaxConfigBytes = std::uint64_t(4) << 20;
};

// A configuration document as fetched: its text, and when the app takes only signed ones, the
// sequence its signature carried, to keep once the document is in use (never before: a document
// refused for what it says must not raise the floor).
struct HOTSHELL_TOOLS_API FetchedConfig {
    std::string text;
    std::optional<SequenceRecord> taken;
    // Not empty: the document or the key list has expired, so it is not taken for an update.
    std::string frozen;
};
// Why no document could be taken: the failure to report, and a second log line after it (empty:
// none).
struct HOTSHELL_TOOLS_API ConfigFetchFailure {
    BootFailure failure;
    std::string detail;
    bool refused = false;  // the signature check refused the document
};
// The one road to a configuration, for the boot and for a check during play: the request
// within the shell's limits, with its signature beside it when the app takes only signed
// documents, checked against the app's key and the sequence accepted before.
HOTSHELL_TOOLS_API engine::RoutineOf<engine::Expected<FetchedConfig, ConfigFetchFailure>> FetchConfig(const std::string& url);
// Raises the accepted sequence to `taken`; logs when it cannot be kept.
HOTSHELL_TOOLS_API void KeepConfigSequence(const SequenceRecord& taken);

}  // namespace hotshell

struct HOTSHELL_TOOLS_API CServerConfig_Summary::TextDecoder {
    // What ReqServerConfig does with the document once its request has finished.
    static void DecodeServerConfig(CServerConfig_Summary& config, const std::string& text) {
        config.DecodeServerConfig(text);
    }
    // A configuration of its own, not the process's: what a check during play decodes into, so
    // the entry the boot took stays as it was. Its failures are logged.
    static std::unique_ptr<CServerConfig_Summary> Detached() {
        return std::unique_ptr<CServerConfig_Summary>(new CServerConfig_Summary());
    }
};
