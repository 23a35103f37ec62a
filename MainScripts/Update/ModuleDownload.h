#pragma once
// Downloads the main code module into the data folder. The file only becomes the module once it
// is complete and its signature checks out: until then it lives in a temporary file beside the
// module, so a failed, cut or refused download leaves the previous module (and the code-version
// file that names it) in place. When the server has a patch from the code version the device
// holds, the module is built from it instead of downloaded whole, and checked the same way; any
// fault of the patch falls back to the whole module in the same attempt. A whole download cut off
// is kept, with a record of what it is, and continued by the next attempt.
//
// It knows nothing of the boot screen or the boot driver: it takes its inputs in a request and
// ends with a result; whoever runs it shows its progress and reports its failure.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Expected.h"
#include "Engine/Core/Routine.h"
#include "MainScripts/Update/CodeSignature.h"

class CLaunchGuard;
namespace engine {
class WebRequest;
}

namespace hotshell {

struct ModuleDownloadLimits {
    int timeoutSeconds = 120;        // whole-request limit of each request
    int stallSeconds = 30;           // without a byte, the module download fails (its part is kept)
    int patchStallSeconds = 10;      // without a byte, the patch gives way to the whole module
    // A patch must arrive within patchSeconds plus one second for each this many bytes of it.
    std::uint64_t patchBytesPerSecond = 4 << 10;
    std::uint64_t patchBytesLimit = std::uint64_t(32) << 20;  // the largest patch taken
    std::uint64_t moduleBytesLimit = 0;                        // the largest module taken
    double patchSeconds = 10.0;
};

struct ModuleDownloadRequest {
    std::string url;       // the module of `version` on the content server
    std::string savePath;  // the kept module it replaces
    std::string version;   // the code version the server names
    std::optional<PublicKey> key;  // the app's code key: nothing else is ever signed for
    // The module packaged with the app and its version: what a patch applies to when nothing is
    // kept.
    std::string packagedModule;
    std::optional<std::string> appVersion;
    bool remoteOnly = true;  // the server's locations may not name a local file
    CLaunchGuard* guard = nullptr;  // keeps the last-good copy just before the module is replaced
    ModuleDownloadLimits limits;
};

struct ModuleDownloadResult {
    enum class Outcome {
        Kept,            // the verified module replaced the kept one
        Failed,          // nothing replaced; a later attempt may succeed (a cut-off part is kept)
        FolderUnusable,  // the data folder cannot take the download
    };
    Outcome outcome = Outcome::Failed;
    std::string failure;  // the log line's reason, when not kept
    std::string cause;    // for the developer, in plain English
};

class ModuleDownload {
public:
    // Called when the request in progress may have moved on without a frame passing.
    using Progress = std::function<void(const engine::WebRequest&)>;

    ModuleDownload(ModuleDownloadRequest request, Progress progress);
    ~ModuleDownload();
    ModuleDownload(const ModuleDownload&) = delete;
    ModuleDownload& operator=(const ModuleDownload&) = delete;

    // The download (a routine to await): how it ended.
    engine::RoutineOf<ModuleDownloadResult> Run();
    // The request in progress, or null.
    const std::shared_ptr<engine::WebRequest>& Current() const noexcept { return mCurrent; }

private:
    // Why an attempt left no verified module.
    struct Failure {
        std::string failure;
        std::string cause;
    };
    using AttemptEnd = engine::Expected<void, Failure>;

    // The folder the module goes to is a folder and the temporary file's place is free; else why not.
    std::optional<std::string> PrepareFolder();
    // One attempt: it ends with a verified module in the temporary file, or with why not.
    engine::RoutineOf<AttemptEnd> Attempt();
    // The signature, exactly its size.
    AttemptEnd TakeSignature(const engine::WebRequest& sigReq);
    // Which module a patch would apply to (mHeld*); false when none.
    bool HoldBase();
    // A request for a file beside the module (a patch or their index), not sent; null when the
    // module's address has no place for it.
    std::shared_ptr<engine::WebRequest> PatchRequest(const std::string& path, std::uint64_t maxBytes) const;
    // Reads the server's patch index and asks for the patch from the module held when the index
    // lists it (or when there is no index); null when no patch is asked for.
    engine::RoutineOf<std::shared_ptr<engine::WebRequest>> RequestPatch();
    // Builds the module from the patch; true when the temporary file holds it verified (else the
    // log says why, and the whole module is downloaded).
    engine::RoutineOf<bool> PatchAttempt(std::shared_ptr<engine::WebRequest> patchReq);
    engine::RoutineOf<bool> ApplyPatch(std::vector<std::uint8_t> patch);
    // The whole module, continuing a kept part when it is of the same file.
    engine::RoutineOf<AttemptEnd> WholeModule();
    void StartTransfer(std::uint64_t heldBytes, const std::string& validator, std::shared_ptr<bool> recorded);
    // After a complete transfer: how the attempt ends, or nullopt when the whole module is to be
    // fetched once more.
    std::optional<AttemptEnd> SealTransfer(bool resumed);
    // Whatever ends the download without a verified module.
    ModuleDownloadResult Fail(Failure failure);

    ModuleDownloadRequest mRequest;
    Progress mProgress;
    std::shared_ptr<engine::WebRequest> mCurrent;
    std::vector<std::uint8_t> mSignature;
    std::string mSigUrl;
    // The module a patch applies to: its file, its bytes before the trailer (all: absent), its
    // version.
    std::string mHeldPath;
    std::optional<std::uint64_t> mHeldSize;
    std::string mHeldVersion;
};

}  // namespace hotshell
