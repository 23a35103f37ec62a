#pragma once
// The shell's own way into the configuration's decoder (not installed: game code reads the
// decoded entry).
#include <cstdint>
#include <string>

#include "Engine/Core/Api.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"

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

}  // namespace hotshell

struct HOTSHELL_TOOLS_API CServerConfig_Summary::TextDecoder {
    // What ReqServerConfig does with the document once its request has finished.
    static void DecodeServerConfig(CServerConfig_Summary& config, const std::string& text) {
        config.DecodeServerConfig(text);
    }
};
