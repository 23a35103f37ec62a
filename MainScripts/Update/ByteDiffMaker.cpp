// Making byte-difference patches: suffix sorting of the older module, then one walk over the
// newer one that takes approximate matches (equal but for scattered bytes) as far as they pay.
#include <divsufsort.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_WINDOWLOG_MAX
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "Engine/IO/Digest.h"
#include "MainScripts/Update/BranchFilter.h"
#include "MainScripts/Update/ByteDiffPatch.h"
#include "MainScripts/Update/PatchInternal.h"

namespace hotshell {

namespace {

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

void PutLe64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One control entry: `copy` bytes from the older module at the current place, each plus its
// difference byte; then `fresh` new bytes; then the place in the older module moves by `seek`.
struct Entry {
    std::uint64_t copy = 0, fresh = 0;
    std::int64_t seek = 0;
};

// The suffixes of the older module in sorted order, and the longest match of a piece of the
// newer one among them.
class SuffixIndex {
public:
    SuffixIndex(const std::uint8_t* old, std::size_t size) : mOld(old), mSize(size), mSa(size) {
        if (size > 0 && divsufsort(old, mSa.data(), static_cast<saidx_t>(size)) != 0) mSa.clear();
    }
    bool Valid() const { return mSa.size() == mSize; }

    // The length of the longest match of `s` (of `n` bytes) and where it starts in the older module.
    std::size_t Longest(const std::uint8_t* s, std::size_t n, std::size_t& pos) const {
        pos = 0;
        if (mSize == 0 || n == 0) return 0;
        // Binary search for where `s` would sort; the longest match is at one of its two neighbours.
        std::size_t lo = 0, hi = mSize;  // the answer lies in [lo, hi)
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const std::size_t at = static_cast<std::size_t>(mSa[mid]);
            const std::size_t m = std::min(mSize - at, n);
            const int c = std::memcmp(mOld + at, s, m);
            if (c < 0 || (c == 0 && m < n))
                lo = mid;
            else
                hi = mid;
        }
        std::size_t best = 0;
        for (std::size_t i = lo; i <= std::min(lo + 1, mSize - 1); ++i) {
            const std::size_t at = static_cast<std::size_t>(mSa[i]);
            const std::size_t len = MatchLength(mOld + at, mSize - at, s, n);
            if (len > best) {
                best = len;
                pos = at;
            }
        }
        return best;
    }

private:
    static std::size_t MatchLength(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
        const std::size_t n = std::min(an, bn);
        std::size_t i = 0;
        while (i + 8 <= n) {
            std::uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
            i += 8;
        }
        while (i < n && a[i] == b[i]) ++i;
        return i;
    }

    const std::uint8_t* mOld;
    std::size_t mSize;
    std::vector<saidx_t> mSa;
};

// The walk: at each place of the newer module, the longest exact match in the older one is taken
// as the next anchor once it beats, by more than a few bytes, simply going on with the older
// module at the offset of the last anchor (which costs no control entry). Between two anchors
// the bytes are split into a run that continues the last anchor with differences, as far as it
// has more equal bytes than not, and new bytes.
std::vector<Entry> Differences(const std::uint8_t* old, std::size_t oldSize, const std::uint8_t* nu,
                               std::size_t newSize, const SuffixIndex& index, std::vector<std::uint8_t>& diff,
                               std::vector<std::uint8_t>& extra) {
    constexpr std::size_t kMinGain = 8;
    std::vector<Entry> entries;
    std::size_t scan = 0, len = 0, pos = 0;
    std::size_t lastScan = 0, lastPos = 0;
    std::int64_t lastOffset = 0;  // older place minus newer place at the last anchor
    const auto sameAt = [&](std::size_t at) {
        const std::int64_t o = static_cast<std::int64_t>(at) + lastOffset;
        return o >= 0 && static_cast<std::size_t>(o) < oldSize && old[o] == nu[at];
    };
    while (scan < newSize) {
        std::size_t oldScore = 0;  // bytes of [scan, scsc) equal at the last anchor's offset
        scan += len;
        std::size_t scsc = scan;
        for (; scan < newSize; ++scan) {
            len = index.Longest(nu + scan, newSize - scan, pos);
            for (; scsc < scan + len; ++scsc)
                if (sameAt(scsc)) ++oldScore;
            if ((len == oldScore && len != 0) || len > oldScore + kMinGain) break;
            if (sameAt(scan)) --oldScore;
        }
        if (len == oldScore && scan != newSize) continue;

        // How far the last anchor reaches forward: the prefix with the most equal bytes over unequal.
        std::size_t lenf = 0;
        {
            std::int64_t s = 0, best = 0;
            for (std::size_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
                if (old[lastPos + i] == nu[lastScan + i]) ++s;
                ++i;
                if (s * 2 - static_cast<std::int64_t>(i) > best * 2 - static_cast<std::int64_t>(lenf)) {
                    best = s;
                    lenf = i;
                }
            }
        }
        // How far the new anchor reaches back.
        std::size_t lenb = 0;
        if (scan < newSize) {
            std::int64_t s = 0, best = 0;
            for (std::size_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
                if (old[pos - i] == nu[scan - i]) ++s;
                if (s * 2 - static_cast<std::int64_t>(i) > best * 2 - static_cast<std::int64_t>(lenb)) {
                    best = s;
                    lenb = i;
                }
            }
        }
        // Where the two overlap, the split that keeps the most equal bytes.
        if (lastScan + lenf > scan - lenb) {
            const std::size_t overlap = (lastScan + lenf) - (scan - lenb);
            std::int64_t s = 0, best = 0;
            std::size_t lens = 0;
            for (std::size_t i = 0; i < overlap; ++i) {
                if (nu[lastScan + lenf - overlap + i] == old[lastPos + lenf - overlap + i]) ++s;
                if (nu[scan - lenb + i] == old[pos - lenb + i]) --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        for (std::size_t i = 0; i < lenf; ++i) diff.push_back(static_cast<std::uint8_t>(nu[lastScan + i] - old[lastPos + i]));
        const std::size_t freshFrom = lastScan + lenf, freshTo = scan - lenb;
        extra.insert(extra.end(), nu + freshFrom, nu + freshTo);
        entries.push_back({lenf, freshTo - freshFrom,
                           static_cast<std::int64_t>(pos - lenb) - static_cast<std::int64_t>(lastPos + lenf)});
        lastScan = scan - lenb;
        lastPos = pos - lenb;
        lastOffset = static_cast<std::int64_t>(pos) - static_cast<std::int64_t>(scan);
    }
    return entries;
}

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One of the three streams: a zstd frame that is flushed at every segment's end.
class Stream {
public:
    // `longMatches`: zstd's long-distance matcher, with the largest buckets and a large table (on
    // the debug information of a 21 MB library it took 2% off the bytes; on small ones it may cost).
    // `bare`: no magic number (the patch's header says what follows).
    bool Open(int level, std::uint64_t total, int windowLogMax = kByteDiffWindowLogMax, bool contentSize = false,
              bool longMatches = false, bool bare = false) {
        mCtx.reset(ZSTD_createCCtx());
        if (!mCtx) return false;
        // A window no larger than the decoder accepts, nor than the stream needs.
        int windowLog = 10;
        while (windowLog < windowLogMax && (std::uint64_t(1) << windowLog) < total) ++windowLog;
        auto set = [&](ZSTD_cParameter p, int v) { return !ZSTD_isError(ZSTD_CCtx_setParameter(mCtx.get(), p, v)); };
        if (longMatches && !(set(ZSTD_c_enableLongDistanceMatching, 1) && set(ZSTD_c_ldmBucketSizeLog, 8) &&
                             set(ZSTD_c_ldmHashLog, std::min(25, std::max(windowLog, 10)))))
            return false;
        if (bare && !set(ZSTD_c_format, ZSTD_f_zstd1_magicless)) return false;
        return set(ZSTD_c_compressionLevel, level) && set(ZSTD_c_windowLog, windowLog) && set(ZSTD_c_checksumFlag, 0) &&
               set(ZSTD_c_contentSizeFlag, contentSize ? 1 : 0) &&
               (!contentSize || !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(mCtx.get(), total)));
    }
    // Compresses `size` bytes and flushes (or ends the frame when `last`), appending to `out`.
    bool Piece(const std::uint8_t* data, std::size_t size, bool last, std::vector<std::uint8_t>& out) {
        ZSTD_inBuffer in{data, size, 0};
        const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_flush;
        std::uint8_t buffer[1 << 16];
        for (;;) {
            ZSTD_outBuffer o{buffer, sizeof buffer, 0};
            const std::size_t r = ZSTD_compressStream2(mCtx.get(), &o, &in, mode);
            if (ZSTD_isError(r)) return false;
            out.insert(out.end(), buffer, buffer + o.pos);
            if (r == 0 && in.pos == in.size) return true;
        }
    }

private:
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> mCtx;
};

}  // namespace

namespace {

// One patch; with `filter` kByteDiffFilterX86, between the two modules with their code
// rewritten (`ranges`: the base's and the target's code); with kByteDiffFilterMoves, from the base
// with its addresses outside its code moved as `moves` says.
std::optional<std::vector<std::uint8_t>> MakeOne(const std::uint8_t* old, std::size_t baseSize, const std::uint8_t* nu,
                                                 std::size_t targetSize, std::string* error, int level,
                                                 std::uint8_t filter, const std::vector<CodeRange>* ranges,
                                                 const std::vector<AddressMove>& moves, int method, int format) {
    try {
        const auto baseSum = engine::Sha256::Of(old, baseSize);
        const auto targetSum = engine::Sha256::Of(nu, targetSize);
        std::vector<std::uint8_t> oldFiltered, newFiltered;
        if (filter & kByteDiffFilterX86) {
            oldFiltered.assign(old, old + baseSize);
            newFiltered.assign(nu, nu + targetSize);
            FilterImage(oldFiltered.data(), baseSize, ranges[0], true);
            FilterImage(newFiltered.data(), targetSize, ranges[1], true);
            old = oldFiltered.data();
            nu = newFiltered.data();
        }
        if (filter & kByteDiffFilterMoves) {
            if (oldFiltered.empty()) oldFiltered.assign(old, old + baseSize);
            MoveImageAddresses(oldFiltered.data(), baseSize, ranges[0], moves);
            old = oldFiltered.data();
        }
        const SuffixIndex index(old, baseSize);
        if (!index.Valid()) {
            SetError(error, "cannot make a patch: the older module's suffixes cannot be sorted");
            return std::nullopt;
        }
        std::vector<std::uint8_t> diff, extra;
        diff.reserve(targetSize);
        const std::vector<Entry> entries = Differences(old, baseSize, nu, targetSize, index, diff, extra);

        std::vector<std::uint8_t> out;
        out.insert(out.end(), std::begin(kByteDiffMagic), std::end(kByteDiffMagic));
        const auto version = static_cast<std::uint8_t>(format);
        out.insert(out.end(), {version, static_cast<std::uint8_t>(method), filter, 0});
        PutLe64(out, baseSize);
        PutLe64(out, targetSize);
        out.insert(out.end(), baseSum.begin(), baseSum.end());
        out.insert(out.end(), targetSum.begin(), targetSum.end());
        if (filter != 0) {
            PutCodeRanges(out, ranges[0]);
            PutCodeRanges(out, ranges[1]);
        }
        if (filter & kByteDiffFilterMoves) {
            std::vector<std::uint8_t> table;
            PutAddressMoves(table, moves);
            PutVarint(out, table.size());
            out.insert(out.end(), table.begin(), table.end());
        }

        const bool bare = format == 3;
        if (method == 2) {
            // The control entries in one frame, then the result's bytes in its own order: the
            // difference where an entry copies, the new bytes where it adds them.
            std::vector<std::uint8_t> controlRaw, bytes;
            bytes.reserve(targetSize);
            std::size_t diffAt = 0, extraAt = 0;
            for (const Entry& e : entries) {
                PutVarint(controlRaw, e.copy);
                PutVarint(controlRaw, e.fresh);
                PutVarint(controlRaw, (static_cast<std::uint64_t>(e.seek) << 1) ^ static_cast<std::uint64_t>(e.seek >> 63));
                bytes.insert(bytes.end(), diff.begin() + diffAt, diff.begin() + diffAt + e.copy);
                bytes.insert(bytes.end(), extra.begin() + extraAt, extra.begin() + extraAt + e.fresh);
                diffAt += e.copy;
                extraAt += e.fresh;
            }
            if (controlRaw.size() > kInPlaceControlBytes) {
                SetError(error, "cannot make a patch: its control entries are larger than " +
                                    std::to_string(kInPlaceControlBytes) + " bytes");
                return std::nullopt;
            }
            // Format 3: frames without their magic number, the bytes frame without the content
            // size the header already gives, and the control entries stored as they are where
            // zstd would not make them smaller.
            Stream controlStream;
            std::vector<std::uint8_t> packed;
            if (!controlStream.Open(level, controlRaw.size(), kInPlaceControlWindowLogMax, false, false, bare) ||
                !controlStream.Piece(controlRaw.data(), controlRaw.size(), true, packed)) {
                SetError(error, "cannot make a patch: compression failed");
                return std::nullopt;
            }
            if (bare && packed.size() >= controlRaw.size()) packed = controlRaw;
            PutVarint(out, controlRaw.size());
            PutVarint(out, packed.size());
            out.insert(out.end(), packed.begin(), packed.end());
            if (!bytes.empty()) {
                // With and without the long-distance matcher; the smaller is kept.
                std::optional<std::vector<std::uint8_t>> best;
                for (const bool longMatches : {false, true}) {
                    Stream byteStream;
                    std::vector<std::uint8_t> frame;
                    if (!byteStream.Open(level, bytes.size(), ZSTD_WINDOWLOG_MAX, !bare, longMatches, bare) ||
                        !byteStream.Piece(bytes.data(), bytes.size(), true, frame)) {
                        SetError(error, "cannot make a patch: compression failed");
                        return std::nullopt;
                    }
                    if (!best || frame.size() < best->size()) best = std::move(frame);
                }
                out.insert(out.end(), best->begin(), best->end());
            }
            out.shrink_to_fit();
            return out;
        }

        std::array<Stream, 3> streams;
        const std::array<std::uint64_t, 3> totals{entries.size() * 6, diff.size(), extra.size()};
        for (int k = 0; k < 3; ++k)
            if (!streams[k].Open(level, totals[k], kByteDiffWindowLogMax, false, false, bare)) {
                SetError(error, "cannot make a patch: compression parameters refused");
                return std::nullopt;
            }

        // Segments of at most kByteDiffSegmentBytes of result; an entry that crosses a segment's
        // end is split there.
        std::array<std::vector<std::uint8_t>, 3> raw;
        std::size_t diffAt = 0, extraAt = 0;
        std::size_t room = kByteDiffSegmentBytes;
        std::size_t next = 0;
        Entry pending{};
        bool havePending = false;
        const auto flushSegment = [&](bool last) -> bool {
            std::array<std::vector<std::uint8_t>, 3> packed;
            for (int k = 0; k < 3; ++k)
                if (!streams[k].Piece(raw[k].data(), raw[k].size(), last, packed[k])) return false;
            for (int k = 0; k < 3; ++k) PutVarint(out, raw[k].size());
            for (int k = 0; k < 3; ++k) PutVarint(out, packed[k].size());
            for (int k = 0; k < 3; ++k) {
                out.insert(out.end(), packed[k].begin(), packed[k].end());
                raw[k].clear();
            }
            room = kByteDiffSegmentBytes;
            return true;
        };
        const auto putEntry = [&](const Entry& e) {
            PutVarint(raw[0], e.copy);
            PutVarint(raw[0], e.fresh);
            PutVarint(raw[0], (static_cast<std::uint64_t>(e.seek) << 1) ^ static_cast<std::uint64_t>(e.seek >> 63));
            raw[1].insert(raw[1].end(), diff.begin() + diffAt, diff.begin() + diffAt + e.copy);
            raw[2].insert(raw[2].end(), extra.begin() + extraAt, extra.begin() + extraAt + e.fresh);
            diffAt += e.copy;
            extraAt += e.fresh;
            room -= e.copy + e.fresh;
        };
        bool ok = true;
        while (ok && (havePending || next < entries.size())) {
            Entry e = havePending ? pending : entries[next++];
            havePending = false;
            if (raw[0].size() + 30 > kByteDiffSegmentControlBytes || room == 0) {
                ok = flushSegment(false);
                if (!ok) break;
            }
            if (e.copy + e.fresh <= room) {
                putEntry(e);
                continue;
            }
            // Split at the segment's end: the part that fits moves nowhere; the rest keeps the move.
            Entry first{std::min<std::uint64_t>(e.copy, room), 0, 0};
            first.fresh = std::min<std::uint64_t>(e.fresh, room - first.copy);
            putEntry(first);
            pending = {e.copy - first.copy, e.fresh - first.fresh, e.seek};
            havePending = true;
        }
        // The last segment ends the three frames (an empty result has none).
        if (ok && (!raw[0].empty() || targetSize > 0)) ok = flushSegment(true);
        if (!ok) {
            SetError(error, "cannot make a patch: compression failed");
            return std::nullopt;
        }
        if (!bare)
            for (int k = 0; k < 6; ++k) out.push_back(0);
        out.shrink_to_fit();
        return out;
    } catch (const std::exception& e) {
        SetError(error, std::string("cannot make a patch: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> MakeByteDiffPatch(const void* basePtr, std::size_t baseSize,
                                                           const void* targetPtr, std::size_t targetSize,
                                                           std::string* error, const ByteDiffMakeOptions& options) {
    const auto* old = static_cast<const std::uint8_t*>(basePtr);
    const auto* nu = static_cast<const std::uint8_t*>(targetPtr);
    if (baseSize >= std::size_t(INT32_MAX)) {
        SetError(error, "cannot make a patch: the older module is 2 GiB or more");
        return std::nullopt;
    }
    if (!((options.method == 1 || options.method == 2) &&
          (options.format == 3 || options.format == options.method))) {
        SetError(error, "cannot make a patch: no format " + std::to_string(options.format) + " of method " +
                            std::to_string(options.method));
        return std::nullopt;
    }
    using Filter = ByteDiffMakeOptions::Filter;
    const std::vector<CodeRange> ranges[2] = {X86CodeRanges(old, baseSize), X86CodeRanges(nu, targetSize)};
    const bool code = !ranges[0].empty() && !ranges[1].empty();
    const std::vector<AddressMove> moves = code ? SymbolMoves(old, baseSize, nu, targetSize) : std::vector<AddressMove>{};
    // Each filter that can apply, tried alone and together; the smallest patch is kept (the first
    // of equals, so no filter unless one pays).
    std::vector<std::uint8_t> branches, filters;
    if (options.filter != Filter::On || !code) branches.push_back(0);
    if (options.filter != Filter::Off && code) branches.push_back(kByteDiffFilterX86);
    const bool withMoves = options.moves != Filter::Off && !moves.empty();
    for (const std::uint8_t f : branches) {
        if (!withMoves || options.moves != Filter::On) filters.push_back(f);
        if (withMoves) filters.push_back(f | kByteDiffFilterMoves);
    }
    std::optional<std::vector<std::uint8_t>> best;
    for (const std::uint8_t f : filters) {
        auto patch = MakeOne(old, baseSize, nu, targetSize, error, options.level, f, ranges, moves, options.method,
                             options.format);
        if (!patch) return std::nullopt;
        if (!best || patch->size() < best->size()) best = std::move(patch);
    }
    return best;
}

}  // namespace hotshell
