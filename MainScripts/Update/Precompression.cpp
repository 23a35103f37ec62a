#include "MainScripts/Update/Precompression.h"

#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <exception>

#include "Engine/IO/Files.h"

namespace hotshell {

namespace {

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> GzipBytes(const void* data, std::size_t size, int level, std::string* error) {
    try {
        z_stream z{};
        // 15 + 16: the largest window, with a gzip header and trailer instead of zlib's.
        if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            SetError(error, "cannot start gzip compression");
            return std::nullopt;
        }
        std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(size)) + 64);
        z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        z.next_out = out.data();
        int rc = Z_OK;
        std::size_t left = size;
        // zlib counts in 32-bit units: feed a larger input in pieces.
        while (rc == Z_OK) {
            const auto piece = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
            z.avail_in = piece;
            z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - z.total_out, UINT_MAX));
            rc = deflate(&z, left == piece ? Z_FINISH : Z_NO_FLUSH);
            left -= piece - z.avail_in;
        }
        const std::size_t written = z.total_out;
        deflateEnd(&z);
        if (rc != Z_STREAM_END) {
            SetError(error, "gzip compression failed");
            return std::nullopt;
        }
        out.resize(written);
        return out;
    } catch (const std::exception& e) {
        SetError(error, std::string("gzip compression failed: ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> ZstdBytes(const void* data, std::size_t size, int level, std::string* error) {
    try {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        if (!cctx) {
            SetError(error, "cannot start zstd compression");
            return std::nullopt;
        }
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
        std::vector<std::uint8_t> out;
        std::size_t n = 0;
        try {
            out.resize(ZSTD_compressBound(size));
            n = ZSTD_compress2(cctx, out.data(), out.size(), data, size);
        } catch (...) {
            ZSTD_freeCCtx(cctx);
            throw;
        }
        ZSTD_freeCCtx(cctx);
        if (ZSTD_isError(n)) {
            SetError(error, std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
            return std::nullopt;
        }
        out.resize(n);
        return out;
    } catch (const std::exception& e) {
        SetError(error, std::string("zstd compression failed: ") + e.what());
        return std::nullopt;
    }
}

bool WritePrecompressedCopies(const std::string& path, std::string* error, const PrecompressOptions& options) {
    std::string why;
    const auto bytes = engine::files::ReadAllBytes(path, &why);
    if (!bytes) {
        SetError(error, "cannot read " + path + ": " + why);
        return false;
    }
    struct Copy {
        bool wanted;
        const char* suffix;
        std::optional<std::vector<std::uint8_t>> (*compress)(const void*, std::size_t, int, std::string*);
        int level;
    };
    for (const Copy& copy : {Copy{options.gzip, ".gz", &GzipBytes, 9}, Copy{options.zstd, ".zst", &ZstdBytes, 19}}) {
        if (!copy.wanted) continue;
        const auto packed = copy.compress(bytes->data(), bytes->size(), copy.level, &why);
        const std::string target = path + copy.suffix;
        if (!packed) {
            SetError(error, "cannot compress " + path + ": " + why);
            return false;
        }
        if (!engine::files::ReplaceAtomically(target, packed->data(), packed->size(), &why)) {
            SetError(error, "cannot write " + target + ": " + why);
            return false;
        }
    }
    return true;
}

}  // namespace hotshell
