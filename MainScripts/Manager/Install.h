#pragma once
// For game code: this install's identity and release channel.
//
// InstallId: 32 hex digits, random, made at the first start and kept in the data folder; nothing
// personal and not derived from the device. Attach it to the game's own reports if they need
// one; the shell's launch-health reports never carry it. Empty before the boot has read the
// configuration, or when the system's random source could not be read.
//
// Channel: the release channel this start runs in ("production" unless the app info or an
// earlier SetChannel names another). SetChannel keeps `name` for the next start (the running
// start keeps its channel); names are letters, digits, '.', '_' and '-', at most 64. False when
// the name is refused or cannot be kept. Main thread only.
#include <string>
#include <string_view>

#include "Engine/Core/Api.h"

namespace hotshell {

HOTSHELL_API std::string InstallId();
HOTSHELL_API std::string Channel();
HOTSHELL_API bool SetChannel(std::string_view name);

}  // namespace hotshell
