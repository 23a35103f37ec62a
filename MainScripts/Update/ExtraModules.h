#pragma once
// What the boot does with the server's extra code modules (the configuration's "dllList"). One
// function makes the plan; the boot follows it and `hotshell-pack verify` reports it, so the two
// never disagree.
//
// The rule, listing by listing in order: a text that could not name a file is refused; the main
// module is never loaded as an extra (it is staged on its own); a module the boot loads already
// (built in, or listed before) is loaded once. Names that differ only in letter case are one
// module: on a file system that folds case they read one file.
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/IO/Json.h"

namespace hotshell {

struct HOTSHELL_TOOLS_API ExtraModuleListing {
    enum class Action {
        Load,        // appended to the modules whose supplementary metadata is loaded
        Refused,     // not a module name: it never names a file
        MainModule,  // the main module
        Repeated,    // a module loaded already
    };
    std::string name;  // the listing's text form
    Action action = Action::Load;
    // MainModule and Repeated: the module it names, as the boot knows it, and whether that is
    // built in (else listed before).
    std::string names;
    bool builtIn = false;
};

struct HOTSHELL_TOOLS_API ExtraModulePlan {
    std::vector<ExtraModuleListing> listings;  // one per listing, in order
    std::vector<std::string> extras;           // the modules to append, in order
};

// `loaded`: the modules the boot loads before any from the server (the built-in ones).
HOTSHELL_TOOLS_API ExtraModulePlan PlanExtraModules(const std::vector<std::string>& loaded, const std::vector<engine::json::Value>& dllList);

// Why a listing is skipped, in the words the boot logs and verify reports; empty for one that is
// loaded or refused.
HOTSHELL_TOOLS_API std::string SkipReason(const ExtraModuleListing& listing);

}  // namespace hotshell
