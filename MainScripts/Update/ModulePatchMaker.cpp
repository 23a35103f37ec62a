// Making reference-prefix patches: the packer's work, built into the patch maker library
// (hotshell_patchmaker) and not into the shell, which only applies them (ModulePatch.cpp).
#include "MainScripts/Update/ModulePatch.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>

namespace hotshell {

namespace {

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// The window must reach from the end of the new module back to the start of the old one.
int PatchWindowLog(std::uint64_t baseSize, std::uint64_t targetSize) {
    const std::uint64_t span = std::max<std::uint64_t>(baseSize + targetSize, 1);
    const int log = static_cast<int>(std::bit_width(span - 1));
    // zstd's bounds for a window on 64-bit systems.
    return std::clamp(log, 10, 31);
}

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> MakeModulePatch(const void* base, std::size_t baseSize, const void* target,
                                                         std::size_t targetSize, std::string* error,
                                                         const PatchMakeOptions& options) {
    try {
        std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
        if (!cctx) {
            SetError(error, "cannot make a patch: out of memory");
            return std::nullopt;
        }
        const int windowLog = PatchWindowLog(baseSize, targetSize);
        auto set = [&](ZSTD_cParameter p, int v) { return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), p, v)); };
        bool ok = set(ZSTD_c_compressionLevel, options.level) && set(ZSTD_c_checksumFlag, 1) &&
                  set(ZSTD_c_contentSizeFlag, 1) && set(ZSTD_c_windowLog, windowLog);
        // Long matches across the whole older module are what a patch is made of; the ordinary
        // match finder looks back only a few MiB.
        if (ok && windowLog > 22) ok = set(ZSTD_c_enableLongDistanceMatching, 1);
        if (!ok) {
            SetError(error, "cannot make a patch: compression parameters refused");
            return std::nullopt;
        }
        if (baseSize > 0 && ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.get(), base, baseSize))) {
            SetError(error, "cannot make a patch: the older module is refused as its base");
            return std::nullopt;
        }
        std::vector<std::uint8_t> out(ZSTD_compressBound(targetSize));
        const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), target, targetSize);
        if (ZSTD_isError(n)) {
            SetError(error, std::string("cannot make a patch: ") + ZSTD_getErrorName(n));
            return std::nullopt;
        }
        out.resize(n);
        out.shrink_to_fit();
        return out;
    } catch (const std::exception& e) {
        SetError(error, std::string("cannot make a patch: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace hotshell
