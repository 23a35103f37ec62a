#include "MainScripts/Update/ModulePatch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Engine/Core/Thread.h"
#include "Engine/IO/Files.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/PatchInternal.h"
#include "MainScripts/Tools/ModuleName.h"

namespace hotshell {

static_assert(kMaxCodeVersionLength <= kMaxTrailerVersion, "a patched version must fit a kept module's trailer");

bool IsSafeCodeVersion(std::string_view version) noexcept {
    try {
        return CodeVersionProblem(version).empty() && version.size() <= kMaxCodeVersionLength &&
               IsSafeModuleName(version);
    } catch (...) {  // no memory left for the reason's text: not safe, then
        return false;
    }
}

std::optional<std::string> ModulePatchPath(std::string_view module, std::string_view fromVersion,
                                           std::string_view toVersion) {
    if (!IsSafeModuleName(module) || !IsSafeCodeVersion(fromVersion) || !IsSafeCodeVersion(toVersion) ||
        fromVersion == toVersion)
        return std::nullopt;
    std::string path = "table/";
    path.append(module).append(".").append(toVersion).append(".from/").append(fromVersion).append(".patch");
    return path;
}

namespace {

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string ErrnoText() { return engine::ErrnoText(errno); }

}  // namespace

// ---- base -------------------------------------------------------------------------------------

PatchBase PatchBase::View(const void* data, std::size_t size) {
    PatchBase base;
    base.mData = static_cast<const std::uint8_t*>(data);
    base.mSize = size;
    return base;
}

std::optional<PatchBase> PatchBase::MapFile(const std::string& path, std::optional<std::uint64_t> size,
                                            std::string* error) {
    const engine::files::OpenedFile file = engine::files::OpenRegularFile(path);
    if (!file && !file.notRegular) {
        SetError(error, "cannot open " + path + ": " + engine::ErrnoText(file.error));
        return std::nullopt;
    }
    if (!file) {
        SetError(error, path + " is not a regular file");
        return std::nullopt;
    }
    const int fd = file.fd.Get();
    const auto fileSize = static_cast<std::uint64_t>(file.status.st_size);
    const std::uint64_t want = size.value_or(fileSize);
    if (want > fileSize) {
        SetError(error, path + " holds " + std::to_string(fileSize) + " bytes, fewer than the " +
                            std::to_string(want) + " the base needs");
        return std::nullopt;
    }
    PatchBase base;
    if (want > 0) {
        // Read ahead in large pieces and mapped populated: decoding touches all of it, and
        // faulting it in from the disk page by page costs several times more.
        ::readahead(fd, 0, want);
        void* map = ::mmap(nullptr, want, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (map == MAP_FAILED) {
            SetError(error, "cannot map " + path + ": " + ErrnoText());
            return std::nullopt;
        }
        base.mMapping = map;
        base.mMappingSize = want;
        base.mData = static_cast<const std::uint8_t*>(map);
        base.mSize = want;
    }
    return base;
}

PatchBase::PatchBase(PatchBase&& other) noexcept
    : mData(std::exchange(other.mData, nullptr)),
      mSize(std::exchange(other.mSize, 0)),
      mMapping(std::exchange(other.mMapping, nullptr)),
      mMappingSize(std::exchange(other.mMappingSize, 0)) {}

PatchBase& PatchBase::operator=(PatchBase&& other) noexcept {
    if (this != &other) {
        if (mMapping) ::munmap(mMapping, mMappingSize);
        mData = std::exchange(other.mData, nullptr);
        mSize = std::exchange(other.mSize, 0);
        mMapping = std::exchange(other.mMapping, nullptr);
        mMappingSize = std::exchange(other.mMappingSize, 0);
    }
    return *this;
}

PatchBase::~PatchBase() {
    if (mMapping) ::munmap(mMapping, mMappingSize);
}

// ---- decoding (making is in ModulePatchMaker.cpp) ------------------------------------------------

namespace {
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
}  // namespace

PatchOutput WriteToFd(int fd) {
    return [fd](const std::uint8_t* data, std::size_t size, std::string* error) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                SetError(error, "cannot write the patched module: " + (n < 0 ? ErrnoText() : std::string("no space")));
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
}

namespace {
constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;

// The length of a frame header from its descriptor byte (the zstd frame format).
std::size_t FrameHeaderSize(std::uint8_t descriptor) {
    const unsigned fcsFlag = descriptor >> 6;
    const bool singleSegment = (descriptor >> 5) & 1;
    static constexpr std::size_t kDictIdSize[] = {0, 1, 2, 4};
    static constexpr std::size_t kContentSizeSize[] = {0, 2, 4, 8};
    const std::size_t contentSize = fcsFlag == 0 ? (singleSegment ? 1 : 0) : kContentSizeSize[fcsFlag];
    return 4 + 1 + (singleSegment ? 0 : 1) + kDictIdSize[descriptor & 3] + contentSize;
}
}  // namespace

struct ModulePatchState : PatchStateBase {
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx;
    std::vector<std::uint8_t> outBuffer;
    std::vector<std::uint8_t> header;  // the frame header, held until it has been checked
    std::size_t headerSize = 0;        // known once the descriptor arrived
    bool headerChecked = false;
    bool frameDone = false;
    std::optional<std::uint64_t> declaredBytes;  // the result's size as the header gives it

    using PatchStateBase::PatchStateBase;

    bool Start() {
        dctx.reset(ZSTD_createDCtx());
        if (!dctx) return Fail("cannot decode the patch: out of memory");
        if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, limits.windowLogMax)))
            return Fail("cannot decode the patch: window limit " + std::to_string(limits.windowLogMax) + " refused");
        if (base.size() > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size())))
            return Fail("cannot decode the patch: the module it applies to is refused as its base");
        // Larger than zstd's block: fewer calls of the output, which may write each piece to a file.
        outBuffer.resize(std::size_t(1) << 20);
        return true;
    }

    // Refuses a frame without a checksum, or one that announces too large a result (or none,
    // when one is required), before anything is decoded (the magic number was checked as it
    // arrived).
    bool CheckHeader() {
        if (!(header[4] & 0x04))
            return Fail("not a usable patch: it has no checksum, so a wrong base would go unnoticed");
        const unsigned long long content = ZSTD_getFrameContentSize(header.data(), header.size());
        if (content == ZSTD_CONTENTSIZE_ERROR) return Fail("the patch is corrupt: its frame header is malformed");
        if (content == ZSTD_CONTENTSIZE_UNKNOWN && limits.requireDeclaredSize)
            return Fail("not a usable patch: it does not declare the size of its result");
        if (content != ZSTD_CONTENTSIZE_UNKNOWN && content > limits.maxOutputBytes)
            return Fail("the patched module would be " + std::to_string(content) + " bytes, more than the limit of " +
                        std::to_string(limits.maxOutputBytes));
        // The decoder checks the size only at the frame's end: blocks that keep coming past it
        // are stopped here instead.
        if (content != ZSTD_CONTENTSIZE_UNKNOWN) declaredBytes = content;
        headerChecked = true;
        return true;
    }

    bool Deliver(std::size_t n) {
        if (n == 0) return true;
        if (n > limits.maxOutputBytes - outputBytes)
            return Fail("the patched module grows past the limit of " + std::to_string(limits.maxOutputBytes) + " bytes");
        if (declaredBytes && n > *declaredBytes - outputBytes)
            return Fail("the patched module grows past the " + std::to_string(*declaredBytes) + " bytes its patch declares");
        outputBytes += n;
        return Hand(outBuffer.data(), n);
    }

    std::string DecodeError(std::size_t code) const {
        switch (ZSTD_getErrorCode(code)) {
        case ZSTD_error_frameParameter_windowTooLarge:
            return "the patch needs a larger window than the limit of 2^" + std::to_string(limits.windowLogMax) +
                   " bytes";
        case ZSTD_error_checksum_wrong:
            return "the patch does not fit the module it was applied to (the result's checksum differs)";
        default:
            return std::string("the patch is corrupt or does not fit the module it was applied to: ") +
                   ZSTD_getErrorName(code);
        }
    }

    // Runs the decoder over `in` until it has taken all of it and given out all it can.
    bool Decode(const std::uint8_t* data, std::size_t size) {
        ZSTD_inBuffer in{data, size, 0};
        for (;;) {
            ZSTD_outBuffer out{outBuffer.data(), outBuffer.size(), 0};
            const std::size_t r = ZSTD_decompressStream(dctx.get(), &out, &in);
            if (ZSTD_isError(r)) return Fail(DecodeError(r));
            if (!Deliver(out.pos)) return false;
            if (r == 0) {
                frameDone = true;
                if (in.pos < in.size) return Fail("the patch has bytes after its end");
                return true;
            }
            if (in.pos == in.size && out.pos < out.size) return true;
        }
    }

    bool Feed(const std::uint8_t* data, std::size_t size) {
        if (failed) return false;
        if (size == 0) return true;
        if (frameDone) return Fail("the patch has bytes after its end");
        patchBytes += size;
        if (patchBytes > limits.maxPatchBytes)
            return Fail("the patch is larger than the limit of " + std::to_string(limits.maxPatchBytes) + " bytes");
        if (!headerChecked) {
            while (size > 0 && (headerSize == 0 || header.size() < headerSize)) {
                header.push_back(*data++);
                --size;
                if (header.size() == 4) {
                    std::uint32_t magic = 0;
                    std::memcpy(&magic, header.data(), 4);
                    if (magic != kZstdMagic) return Fail("not a patch: it does not start with a zstd frame");
                }
                if (header.size() == 5) headerSize = FrameHeaderSize(header[4]);
            }
            if (headerSize == 0 || header.size() < headerSize) return true;
            if (!CheckHeader() || !Decode(header.data(), header.size())) return false;
        }
        if (size > 0 && frameDone) return Fail("the patch has bytes after its end");
        return size == 0 || Decode(data, size);
    }

    bool Finish() {
        if (failed) return false;
        if (patchBytes == 0) return Fail("the patch is empty");
        if (!headerChecked) return Fail("the patch is cut short inside its header");
        if (!frameDone && !Decode(nullptr, 0)) return false;
        if (!frameDone) return Fail("the patch is cut short");
        return true;
    }
};

template class BasicPatchDecoder<ModulePatchState>;

bool ApplyModulePatch(const PatchBase& base, const void* patch, std::size_t patchSize, const PatchOutput& output,
                      const PatchLimits& limits, std::string* error) {
    ModulePatchDecoder decoder(base, output, limits);
    if (decoder.Feed(patch, patchSize) && decoder.Finish()) return true;
    SetError(error, decoder.Error());
    return false;
}

}  // namespace hotshell
