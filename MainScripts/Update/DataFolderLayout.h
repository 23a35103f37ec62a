#pragma once
// Every file and temporary of the persistent data folder, named in one place: the launch guard,
// the boot driver, the download, the configuration's sequence record, the host's lock and the
// leftover cleaner all take their names from here, so that what one writes the others find and
// the cleaner knows every temporary a killed process can leave.
//
//   desc.jpg                        the code-version file: the version of the kept module to load
//   table/vantrel.bytes             the kept module (a verified download, with its trailer)
//   table/vantrel.bytes.download    a download or patch being checked, before it becomes the module
//   table/vantrel.bytes.partial     a module download cut off, kept to resume
//   table/vantrel.bytes.partial.json  what the partial download is (kept with it)
//   table/vantrel.lastgood.bytes    the kept module that last had a good launch
//   table/vantrel.staged.bytes      an update downloaded during play (verified, with its trailer),
//                                   which the next start makes the kept module when the server
//                                   still names it; its download's files lie beside it as the
//                                   kept module's do (.download, .partial, .partial.json)
//   launch.json                     the launch guard's record
//   config.seq                      the highest configuration sequence accepted
//   keys.json                       the newest key list taken (an app with root keys)
//   install.id                      this install's random id (release buckets, reports)
//   channel.txt                     the release channel the game chose, taken at the next start
//   beacons.json                    launch-health reports not yet sent, and where they go
//   .hotshell.lock                  the host's advisory lock for the process's life
// Files replaced atomically are written to "<name>.tmp-<...>" first (engine::files).
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "MainScripts/Update/ModuleFiles.h"

namespace hotshell {

class HOTSHELL_API DataFolderLayout {
public:
    static constexpr const char* kVersionFileName = "desc.jpg";
    static constexpr const char* kLaunchRecordName = "launch.json";
    static constexpr const char* kConfigSequenceName = "config.seq";
    static constexpr const char* kKeyListName = "keys.json";
    static constexpr const char* kLockFileName = ".hotshell.lock";
    static constexpr const char* kInstallIdName = "install.id";
    static constexpr const char* kChannelName = "channel.txt";
    static constexpr const char* kBeaconQueueName = "beacons.json";
    static constexpr const char* kModuleFolderName = "table";
    // What an atomic replace or move of a file writes first, beside it: "<name>.tmp-...".
    static constexpr const char* kTemporaryMark = ".tmp-";

    // `root`: the persistent data folder, no trailing separator.
    explicit DataFolderLayout(std::string root) : mRoot(std::move(root)) {}
    const std::string& Root() const noexcept { return mRoot; }

    std::string VersionFile() const { return In(kVersionFileName); }
    std::string LaunchRecord() const { return In(kLaunchRecordName); }
    std::string ConfigSequence() const { return In(kConfigSequenceName); }
    std::string KeyList() const { return In(kKeyListName); }
    std::string LockFile() const { return In(kLockFileName); }
    std::string InstallId() const { return In(kInstallIdName); }
    std::string Channel() const { return In(kChannelName); }
    std::string BeaconQueue() const { return In(kBeaconQueueName); }
    std::string ModuleFolder() const { return In(kModuleFolderName); }
    // A module's file in the data folder (the main module's is the kept module).
    std::string Module(const std::string& name) const { return In(ModuleFile(name)); }
    std::string KeptModule() const { return Module(kMainModule); }
    std::string LastGoodModule() const { return ModuleFolder() + "/" + LastGoodName(); }
    std::string StagedModule() const { return ModuleFolder() + "/" + StagedName(); }

    // The download's files beside `savePath` (the kept module): the file checked before it
    // replaces the module, the cut-off part kept to resume with its record, and the temporary
    // the record is written to.
    static std::string DownloadFor(const std::string& savePath) { return savePath + ".download"; }
    static std::string PartialFor(const std::string& savePath) { return savePath + ".partial"; }
    static std::string PartialRecordFor(const std::string& savePath) { return savePath + ".partial.json"; }
    static std::string PartialRecordTempFor(const std::string& savePath) {
        return savePath + kTemporaryMark + "partial";
    }
    // Where the last-good copy is moved aside while it is swapped with the kept module.
    std::string LastGoodSwap() const { return LastGoodModule() + kTemporaryMark + "swap"; }

    // A temporary a process killed in the middle of its work can leave: every entry of `folder`
    // whose name begins with `prefix`.
    struct Temporary {
        std::string folder;
        std::string prefix;
    };
    // Every temporary of the folder, for the leftover cleaner. The partial download and its
    // record are not temporaries: they are kept to resume.
    std::vector<Temporary> Temporaries() const {
        const std::string table = ModuleFolder();
        const std::string kept = std::string(kMainModule) + ".bytes";
        return {
            {mRoot, std::string(kLaunchRecordName) + kTemporaryMark},
            {mRoot, std::string(kVersionFileName) + kTemporaryMark},
            {mRoot, std::string(kConfigSequenceName) + kTemporaryMark},
            {mRoot, std::string(kKeyListName) + kTemporaryMark},
            {mRoot, std::string(kInstallIdName) + kTemporaryMark},
            {mRoot, std::string(kChannelName) + kTemporaryMark},
            {mRoot, std::string(kBeaconQueueName) + kTemporaryMark},
            {table, LastGoodName() + kTemporaryMark},
            {table, kept + kTemporaryMark},
            {table, DownloadFor(kept)},
            {table, StagedName() + kTemporaryMark},
            {table, DownloadFor(StagedName())},
        };
    }

private:
    static std::string LastGoodName() { return std::string(kMainModule) + ".lastgood.bytes"; }
    static std::string StagedName() { return std::string(kMainModule) + ".staged.bytes"; }
    std::string In(const std::string& relative) const { return mRoot + "/" + relative; }

    std::string mRoot;
};

}  // namespace hotshell
