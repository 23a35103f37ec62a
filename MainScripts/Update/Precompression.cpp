#include "MainScripts/Update/Precompression.h"

#include <zlib.h>
#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <cerrno>
#include <functional>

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

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `size` bytes at `at`; -1 on an error.
ssize_t ReadAt(int fd, std::uint8_t* p, std::size_t size, off_t at) {
    for (;;) {
        const ssize_t n = ::pread(fd, p, size, at);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

bool CopyDecodesTo(const std::string& copyPath, const std::string& filePath, std::string* error) {
    const bool zstd = copyPath.ends_with(".zst");
    if (!zstd && !copyPath.ends_with(".gz")) {
        SetError(error, copyPath + " is neither a .gz nor a .zst copy");
        return false;
    }
    Fd copy{::open(copyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    Fd file{::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (copy.fd < 0 || file.fd < 0) {
        SetError(error, "cannot open " + (copy.fd < 0 ? copyPath : filePath));
        return false;
    }
    try {
        constexpr std::size_t kPiece = 1 << 20;
        std::vector<std::uint8_t> in(kPiece), out(kPiece), expected(kPiece);
        off_t inAt = 0, outAt = 0;
        std::string why;
        // Each decoded piece against the file's bytes at the same place.
        auto compare = [&](std::size_t n) {
            const ssize_t got = ReadAt(file.fd, expected.data(), n, outAt);
            if (got != static_cast<ssize_t>(n) || std::memcmp(expected.data(), out.data(), n) != 0) {
                why = "it decodes to other bytes than " + filePath;
                return false;
            }
            outAt += static_cast<off_t>(n);
            return true;
        };
        bool ended = false;
        if (zstd) {
            std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
            if (!d) throw std::bad_alloc();
            std::size_t last = 1;  // ZSTD's hint: 0 once a frame is complete
            for (;;) {
                const ssize_t n = ReadAt(copy.fd, in.data(), in.size(), inAt);
                if (n < 0) throw std::runtime_error("cannot read " + copyPath);
                if (n == 0) break;
                inAt += n;
                ZSTD_inBuffer ib{in.data(), static_cast<std::size_t>(n), 0};
                while (ib.pos < ib.size && why.empty()) {
                    ZSTD_outBuffer ob{out.data(), out.size(), 0};
                    last = ZSTD_decompressStream(d.get(), &ob, &ib);
                    if (ZSTD_isError(last)) {
                        why = std::string("it does not decode: ") + ZSTD_getErrorName(last);
                        break;
                    }
                    compare(ob.pos);
                }
                // Decoded bytes may still wait in the context with the input all taken.
                while (why.empty() && last != 0) {
                    ZSTD_outBuffer ob{out.data(), out.size(), 0};
                    ZSTD_inBuffer none{nullptr, 0, 0};
                    last = ZSTD_decompressStream(d.get(), &ob, &none);
                    if (ZSTD_isError(last)) why = std::string("it does not decode: ") + ZSTD_getErrorName(last);
                    else if (ob.pos == 0) break;
                    else compare(ob.pos);
                }
                if (!why.empty()) break;
            }
            ended = why.empty() && last == 0;
        } else {
            z_stream z{};
            if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("cannot start gzip decoding");
            int rc = Z_OK;
            for (; rc == Z_OK && why.empty();) {
                const ssize_t n = ReadAt(copy.fd, in.data(), in.size(), inAt);
                if (n < 0) {
                    inflateEnd(&z);
                    throw std::runtime_error("cannot read " + copyPath);
                }
                if (n == 0) break;
                inAt += n;
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(n);
                while (rc == Z_OK && why.empty() && (z.avail_in > 0 || z.avail_out == 0)) {
                    z.next_out = out.data();
                    z.avail_out = static_cast<uInt>(out.size());
                    rc = inflate(&z, Z_NO_FLUSH);
                    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                        why = std::string("it does not decode: ") + (z.msg ? z.msg : "gzip error");
                        break;
                    }
                    compare(out.size() - z.avail_out);
                    if (rc == Z_BUF_ERROR) rc = Z_OK;
                    if (rc == Z_STREAM_END) break;
                }
            }
            inflateEnd(&z);
            ended = why.empty() && rc == Z_STREAM_END;
        }
        if (why.empty() && !ended) why = "it is cut short";
        struct stat st {};
        if (why.empty() && (::fstat(file.fd, &st) != 0 || st.st_size != outAt)) why = "it decodes to fewer bytes than " + filePath;
        if (!why.empty()) {
            SetError(error, copyPath + ": " + why);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        SetError(error, copyPath + ": " + e.what());
        return false;
    }
}

}  // namespace hotshell
