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

#include "Engine/Core/Api.h"
#include "Engine/Core/Expected.h"
#include "Engine/Core/Routine.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/MirrorList.h"

class CLaunchGuard;
namespace engine {
class WebRequest;
}

namespace hotshell {

struct BuiltModule;

struct HOTSHELL_API ModuleDownloadLimits {
    int timeoutSeconds = 120;        // whole-request limit of each request
    int stallSeconds = 30;           // without a byte, the module download fails (its part is kept)
    int patchStallSeconds = 10;      // without a byte, the patch gives way to the whole module
    // A patch must arrive within patchSeconds plus one second for each this many bytes of it.
    std::uint64_t patchBytesPerSecond = 4 << 10;
    std::uint64_t patchBytesLimit = std::uint64_t(32) << 20;  // the largest patch taken
    std::uint64_t moduleBytesLimit = 0;                        // the largest module taken
    double patchSeconds = 10.0;
    std::uint64_t bytesPerSecond = 0;  // the most each transfer may take of the link (0: no cap)
};

struct HOTSHELL_API ModuleDownloadRequest {
    std::string url;       // the module of `version` on the content server
    // The configuration's content servers, when `url` lies below one of them: a server that does
    // not answer, answers 5xx or stalls gives way to the next, and the one that answered is kept
    // in the list for what follows. Null: `url` alone.
    std::shared_ptr<MirrorList> mirrors;
    std::string savePath;  // the kept module it replaces
    std::string version;   // the code version the server names
    std::optional<CodeKeys> key;  // the keys code must be signed with: nothing else is ever taken
    // The module packaged with the app and its version: what a patch applies to when nothing is
    // kept.
    std::string packagedModule;
    std::optional<std::string> appVersion;
    bool remoteOnly = true;  // the server's locations may not name a local file
    CLaunchGuard* guard = nullptr;  // keeps the last-good copy just before the module is replaced
    // The module a patch applies to when `savePath` holds none (empty: `savePath` only): the
    // kept module, for an update staged beside it.
    std::string heldModule;
    // During play: a patch is built on a worker (hotshell-patch), so no frame waits for its
    // decoding, writes or digest; the boot builds it on the main thread between frames.
    bool background = false;
    ModuleDownloadLimits limits;
};

struct HOTSHELL_API ModuleDownloadResult {
    enum class Outcome {
        Kept,            // the verified module replaced the kept one
        Failed,          // nothing replaced; a later attempt may succeed (a cut-off part is kept)
        FolderUnusable,  // the data folder cannot take the download
    };
    Outcome outcome = Outcome::Failed;
    std::string failure;  // the log line's reason, when not kept
    std::string cause;    // for the developer, in plain English
    // What the server's last answer asked for (a 429 or 503 with Retry-After), in seconds.
    std::optional<double> retryAfterSeconds = std::nullopt;
};

class HOTSHELL_API ModuleDownload {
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
        std::optional<double> retryAfterSeconds = std::nullopt;
    };
    using AttemptEnd = engine::Expected<void, Failure>;

    // The folder the module goes to is a folder and the temporary file's place is free; else why not.
    std::optional<std::string> PrepareFolder();
    // The module's address on every content server (`mUrls`), and the server to start with.
    std::size_t ListServers();
    // The server in use from now on: its module address and signature address.
    void UseServer(std::size_t index);
    // After a request failed at server `index`: the server to try next, or none (every one has
    // failed, or another would fail the same way).
    std::optional<std::size_t> NextServer(const engine::WebRequest& failed, std::size_t index, std::size_t& tried);
    // One attempt: it ends with a verified module in the temporary file, or with why not.
    engine::RoutineOf<AttemptEnd> Attempt();
    // The signature, exactly its size.
    AttemptEnd TakeSignature(const engine::WebRequest& sigReq);
    // Which module a patch would apply to (mHeld*); false when none.
    bool HoldBase();
    // A request for a file beside the module (a patch or their index), not sent; null when the
    // module's address has no place for it.
    std::shared_ptr<engine::WebRequest> PatchRequest(const std::string& path, std::uint64_t maxBytes) const;
    // Asks for the server's patch index when a patch could apply to the module held; null when none.
    std::shared_ptr<engine::WebRequest> SendPatchIndex();
    // The patch from the module held, asked for once the index lists it; null when no patch is
    // asked for (no index, none that answers or reads, not listed, for another build, too large).
    engine::RoutineOf<std::shared_ptr<engine::WebRequest>> PatchListedIn(std::shared_ptr<engine::WebRequest> indexReq);
    // Builds the module from the patch; true when the temporary file holds it verified (else the
    // log says why, and the whole module is downloaded).
    engine::RoutineOf<bool> PatchAttempt(std::shared_ptr<engine::WebRequest> patchReq);
    engine::RoutineOf<bool> ApplyPatch(std::vector<std::uint8_t> patch);
    // The whole module's request, not yet sent: it continues a kept part when that is of the same
    // file, unless `fromNothing`. It asks for a compressed answer unless a compressed one has
    // failed in this download (mPlain).
    struct ModuleTransfer {
        std::shared_ptr<engine::WebRequest> request;
        std::shared_ptr<bool> recorded;  // the record on disk describes the part the file holds
        bool resumed = false;
        std::size_t partServer = 0;  // the server that sent the part it continues
    };
    ModuleTransfer NewTransfer(bool fromNothing);
    // NewTransfer, sent to begin on the worker once `sigReq` is in and `indexReq` (if any) failed.
    ModuleTransfer SendModuleAfter(engine::WebRequest& sigReq, engine::WebRequest* indexReq);
    // The whole module, through `early` when it was sent already (else a new request).
    engine::RoutineOf<AttemptEnd> WholeModule(ModuleTransfer early);
    // After a complete transfer: how the attempt ends, or nullopt when the whole module is to be
    // fetched once more (a resumed or a compressed answer that does not verify).
    std::optional<AttemptEnd> SealTransfer(bool resumed);
    // Whatever ends the download without a verified module.
    ModuleDownloadResult Fail(Failure failure);

    ModuleDownloadRequest mRequest;
    Progress mProgress;
    std::shared_ptr<engine::WebRequest> mCurrent;
    std::vector<std::uint8_t> mSignature;
    std::vector<KeyedSignature> mKeyed;  // from a ".sigs" file
    std::vector<std::string> mUrls;  // the module on each content server, in the listed order
    std::size_t mServer = 0;         // the one in use
    std::string mUrl;                // the module there
    std::string mSigUrl;             // its signature there
    // The module a patch applies to: its file, its bytes before the trailer (all: absent), its
    // version.
    std::string mHeldPath;
    std::optional<std::uint64_t> mHeldSize;
    std::string mHeldVersion;
    bool mWhole = false;  // the module came whole (or resumed), not from a patch
    // A compressed answer did not decode or did not verify (a corrupt or stale copy on the
    // server or a cache): the module is asked for uncompressed from then on.
    bool mPlain = false;
    // A module built from a patch, in its memory file: offered to the boot once kept.
    std::unique_ptr<BuiltModule> mBuilt;
};

}  // namespace hotshell
