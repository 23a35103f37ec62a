#pragma once
// The packer's checks of what it publishes: a configuration document against what the boot
// reads from it, and a content folder against the app that will boot from it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ExtraModules.h"
#include "MainScripts/Update/Trust.h"

namespace hotshell::pack {

// One thing that would stop or mislead a boot: where (a key path such as
// "modData[0].versionList[1].dllVersion", or a file) and why.
struct Problem {
    std::string where;
    std::string reason;
};
using Problems = std::vector<Problem>;

std::string Describe(const Problem& p);

// Whatever the packer reads whole: a regular file (not a device, a pipe or a folder) of at most
// kMaxInputBytes, so that a wrong path cannot make it read forever. nullopt with `why` otherwise.
inline constexpr std::uintmax_t kMaxInputBytes = std::uintmax_t{1} << 30;
std::optional<std::vector<std::uint8_t>> ReadInput(const std::filesystem::path& path, std::string* why = nullptr);

// Why `version` cannot name a published module file ("vantrel.<version>.bytes"); empty when it can.
std::string VersionProblem(std::string_view version);

// Why the shell could not enter the main module `module` (its plain bytes): not a shared library
// of this machine, a symbol that does not resolve against the shell's libraries, or no entry point
// (with what it exports and how to export the entry). Empty when it could. Loaded as the boot loads
// it, in a child process, since loading runs the module's initialisers.
std::string EntryProblem(const std::vector<std::uint8_t>& module);

// Parses JSON text; nullopt and, in `why`, where it goes wrong ("line 3, column 7: ...").
std::optional<nlohmann::json> ParseJson(std::string_view text, std::string* why);

// The keys of a plain configuration document the boot does not read, each with the nearest one
// it reads when one is near (a typo): the boot ignores them, so the publisher is told.
Problems UnknownConfigKeys(const nlohmann::json& document);

// Why the boot screen would not use the strings table `text` (see MainScripts/UI/PlayerTexts.h),
// with the nearest known text id for an unknown one; empty when it would.
std::string StringsTableProblem(std::string_view text);

// Every key the boot reads from a plain configuration document, with its type; extra module
// names checked as the boot checks them before they name a file.
Problems CheckServerConfig(const nlohmann::json& document);

// What `verify` works on. Each step reads what the steps before it filled in and adds both its
// facts and its problems, so a new check is one more step in the list in ContentCheck.cpp.
struct VerifyContext {
    std::filesystem::path content;  // the folder served as the entry's "resUrl"
    std::filesystem::path app;      // the app's packaged data folder
    std::filesystem::path config;   // the encoded configuration document

    // Filled in by the steps.
    std::optional<std::string> appVersion;
    std::optional<PublicKey> key;
    std::optional<RootVersion> root;  // the app's root keys ("rootkeys"): it checks by the key list
    std::optional<Trust> trust;       // the key list beside the configuration, checked from `root`
    bool allowUnsignedConfig = false;             // the app's "allowunsignedconfig"
    std::optional<std::uint64_t> configSequence;  // of a configuration signature that verified
    std::uint64_t now = 0;                        // the clock's seconds; 0 takes the system's
    std::optional<nlohmann::json> document;  // decoded and parsed
    std::optional<nlohmann::json> entry;     // the version entry for appVersion
    std::optional<ExtraModulePlan> extraModules;  // what the boot does with the entry's extra modules

    // What the boot will do that is no problem but worth knowing (a listing it skips), as problems
    // are: where and what.
    Problems notes;
};

// Runs every step; no problems means this content would boot this app (notes aside).
Problems Verify(VerifyContext& context);

}  // namespace hotshell::pack
