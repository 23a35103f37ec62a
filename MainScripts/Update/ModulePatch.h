#pragma once
// Delta patches between two code versions of a module file.
//
// A patch is one zstd frame compressed with the older module file as its reference prefix (what
// `zstd --patch-from=OLD NEW` writes, which can make them too), with its content checksum. It
// goes between module files exactly as the content server serves them (disguised, without the
// trailer of a kept module), so a client patches from the bytes before its kept module's trailer
// or from its packaged module file.
//
// A patch carries no signature of its own: the patched result is checked with the new version's
// ordinary module signature. Decoding still refuses a wrong base, a corrupt or truncated patch
// and an oversized result on its own, as an error text; nothing here throws.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/Core/Api.h"

namespace hotshell {

// A code version patches are made for: a code version (CodeVersionProblem, CodeSignature.h) whose
// characters are also safe unescaped in a URL path and a file name (those of a module name), at
// most this long, so that every file name made from one stays well inside a file system's limit
// of 255 bytes. Other code versions are simply not patched: their whole module is downloaded.
inline constexpr std::size_t kMaxCodeVersionLength = 128;
HOTSHELL_TOOLS_API bool IsSafeCodeVersion(std::string_view version) noexcept;

// Where the patch from `fromVersion` to `toVersion` of `module` lies under the content server's
// base address, beside "table/<module>.<version>.bytes":
//   "table/<module>.<toVersion>.from/<fromVersion>.patch"
// One folder per new version holds the patches to it from each older one. Neither a name nor a
// version can hold '/', so two different pairs never share a path. Nullopt when the name or
// either version is not safe in a path, or the versions are equal.
HOTSHELL_TOOLS_API std::optional<std::string> ModulePatchPath(std::string_view module, std::string_view fromVersion,
                                           std::string_view toVersion);

// The older module file a patch applies to: a view of bytes in memory, or the first bytes of a
// file mapped read-only (no copy of a file the page cache already holds). Files in the data
// folder are only ever replaced by rename and never cut shorter in place, so a mapping stays
// valid while a newer file takes the old one's name.
class HOTSHELL_TOOLS_API PatchBase {
public:
    // `data` must outlive the base.
    static PatchBase View(const void* data, std::size_t size);
    // The first `size` bytes of the regular file at `path` (all of it when absent). Does not
    // follow a link at `path`.
    static std::optional<PatchBase> MapFile(const std::string& path, std::optional<std::uint64_t> size,
                                            std::string* error = nullptr);

    PatchBase(PatchBase&&) noexcept;
    PatchBase& operator=(PatchBase&&) noexcept;
    ~PatchBase();

    const std::uint8_t* data() const noexcept { return mData; }
    std::size_t size() const noexcept { return mSize; }

private:
    PatchBase() = default;
    const std::uint8_t* mData = nullptr;
    std::size_t mSize = 0;
    void* mMapping = nullptr;  // set when mapped
    std::size_t mMappingSize = 0;
};

struct HOTSHELL_TOOLS_API PatchLimits {
    // The patched module is refused beyond this many bytes.
    std::uint64_t maxOutputBytes = std::uint64_t(256) << 20;
    // A patch itself is refused beyond this many bytes.
    std::uint64_t maxPatchBytes = std::uint64_t(256) << 20;
    // Largest window the decoder accepts, as a power of two (27: 128 MiB, zstd's default). A
    // patch needs a window as large as the older and the newer module together.
    int windowLogMax = 27;
    // A patch that does not declare the size of its result in its header is refused. A declared
    // size always bounds the result (decoding stops the moment it would pass it), so without one
    // only maxOutputBytes does, and a patch of a few kB can ask for all of it.
    bool requireDeclaredSize = false;
};

struct HOTSHELL_TOOLS_API PatchMakeOptions {
    int level = 19;
};

// Makes the patch that turns `base` into `target`; nullopt with the reason in `error` on failure.
// In the patch maker library (hotshell_patchmaker), not the shell's.
// In the patch maker library (hotshell_patchmaker), not the shell's.
std::optional<std::vector<std::uint8_t>> MakeModulePatch(const void* base, std::size_t baseSize, const void* target,
                                                         std::size_t targetSize, std::string* error = nullptr,
                                                         const PatchMakeOptions& options = {});

// Receives the patched module in pieces, in order; gives false to stop decoding (with its reason
// in `error`).
using PatchOutput = std::function<bool(const std::uint8_t* data, std::size_t size, std::string* error)>;
// An output that writes every piece to `fd` (not closed).
HOTSHELL_TOOLS_API PatchOutput WriteToFd(int fd);

// What every patch decoder is: it decodes a patch as it arrives, in pieces of any size, and hands
// the patched module to its output as it goes. The base must outlive the decoder. After a failure
// every call gives false and Error() says why. Each method's own state decodes (PatchInternal.h).
template <typename State>
class HOTSHELL_TOOLS_API BasicPatchDecoder {
public:
    BasicPatchDecoder(const PatchBase& base, PatchOutput output, PatchLimits limits = {});
    // The result goes into `into`, which holds exactly as many bytes as the patch declares it
    // makes (PatchResultSize, PatchDecoder.h) and outlives the decoder; nothing is handed out. A
    // method that needs the result it made so far (ByteDiffPatch.h, format 2) decodes straight
    // into it; the others copy their pieces there. Finish() fails when it was not filled exactly.
    BasicPatchDecoder(const PatchBase& base, std::span<std::uint8_t> into, PatchLimits limits = {});
    ~BasicPatchDecoder();
    BasicPatchDecoder(const BasicPatchDecoder&) = delete;
    BasicPatchDecoder& operator=(const BasicPatchDecoder&) = delete;

    bool Feed(const void* data, std::size_t size);
    // True when the whole patch has arrived, it checks out against the base and the result, and
    // nothing followed it.
    bool Finish();

    const std::string& Error() const noexcept;
    std::uint64_t PatchBytes() const noexcept;
    std::uint64_t OutputBytes() const noexcept;

protected:
    std::unique_ptr<State> mState;
};

// Decodes a reference-prefix patch: Finish() is true when its checksum over the result holds.
struct HOTSHELL_TOOLS_API ModulePatchState;  // exported so that the decoder made of it is
extern template class BasicPatchDecoder<ModulePatchState>;  // made in ModulePatch.cpp
class HOTSHELL_TOOLS_API ModulePatchDecoder : public BasicPatchDecoder<ModulePatchState> {
public:
    using BasicPatchDecoder::BasicPatchDecoder;
};

// The whole patch at once: decodes `patch` against `base` into `output`.
HOTSHELL_TOOLS_API bool ApplyModulePatch(const PatchBase& base, const void* patch, std::size_t patchSize, const PatchOutput& output,
                      const PatchLimits& limits = {}, std::string* error = nullptr);

}  // namespace hotshell
