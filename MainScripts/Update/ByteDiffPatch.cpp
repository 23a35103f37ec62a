// Applying byte-difference patches (the format is described in the header; making them is in
// ByteDiffMaker.cpp).
#include "MainScripts/Update/ByteDiffPatch.h"

#include <sys/mman.h>
#include <unistd.h>
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, and nothing else changes
#endif
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: format 2 decodes into the result itself
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <utility>

#include "Engine/Core/Thread.h"
#include "Engine/IO/Digest.h"
#include "MainScripts/Update/BranchFilter.h"
#include "MainScripts/Update/PatchInternal.h"

namespace hotshell {

namespace {

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::uint64_t Le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct DCtxDeleter {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

constexpr std::size_t kOutputPiece = std::size_t(256) << 10;
constexpr std::size_t kSegmentHeadMax = 6 * 10;

// out[i] = a[i] + b[i] (mod 256): sixteen at a time, which the compiler does not do on its own at
// every optimisation level (the three may overlap, as far as it knows). Most of applying is this.
void AddBytes(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
    using Lanes = std::uint8_t __attribute__((vector_size(16)));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Lanes x, y;
        std::memcpy(&x, a + i, 16);
        std::memcpy(&y, b + i, 16);
        x += y;
        std::memcpy(out + i, &x, 16);
    }
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] + b[i]);
}

// The base's digest, made on a thread of its own while the patch decodes, so that checking the
// base adds no time to applying (and the base is read ahead of the decoder, which a base not yet
// in memory likes). Without a thread to be had it is made at the end instead.
class BaseHasher {
public:
    void Start(const std::uint8_t* data, std::size_t size) {
        mData = data;
        mSize = size;
        try {
            mThread = engine::StartThread("hotshell-patch", [this] { mDigest = Hash(); });
        } catch (const std::exception&) {
        }
    }
    engine::Sha256Digest Wait() {
        if (mThread.joinable()) {
            mThread.join();
            return mDigest;
        }
        return Hash();
    }
    ~BaseHasher() {
        mStop.store(true, std::memory_order_relaxed);
        if (mThread.joinable()) mThread.join();
    }

private:
    engine::Sha256Digest Hash() {
        engine::Sha256 h;
        constexpr std::size_t kPiece = std::size_t(1) << 20;
        for (std::size_t at = 0; at < mSize && !mStop.load(std::memory_order_relaxed); at += kPiece)
            h.Update(mData + at, std::min(kPiece, mSize - at));
        return h.Final();
    }

    const std::uint8_t* mData = nullptr;
    std::size_t mSize = 0;
    std::atomic<bool> mStop{false};
    engine::Sha256Digest mDigest{};
    std::thread mThread;
};

// The result's digest, made on a thread of its own a piece behind the decoder. A piece handed to
// it is copied first: the decoder goes on with its buffer (a chunk kept back for the filter
// moves within it) while the piece is hashed. Hash waits for the piece before. Without a thread
// to be had it is made in the caller's.
class PieceHasher {
public:
    void Start() {
        try {
            mThread = engine::StartThread("hotshell-patch", [this] { Run(); });
        } catch (const std::exception&) {
        }
    }
    void Hash(const std::uint8_t* data, std::size_t size) {
        if (!mThread.joinable()) return mHash.Update(data, size);
        std::unique_lock lock(mMutex);
        mIdle.wait(lock, [&] { return !mData; });
        mCopy.assign(data, data + size);
        mData = mCopy.data();
        mSize = size;
        mWork.notify_one();
    }
    engine::Sha256Digest Final() {
        if (mThread.joinable()) {
            std::unique_lock lock(mMutex);
            mIdle.wait(lock, [&] { return !mData; });
        }
        return mHash.Final();
    }
    ~PieceHasher() {
        if (!mThread.joinable()) return;
        {
            std::lock_guard lock(mMutex);
            mStop = true;
        }
        mWork.notify_one();
        mThread.join();
    }

private:
    void Run() {
        std::unique_lock lock(mMutex);
        for (;;) {
            mWork.wait(lock, [&] { return mStop || mData; });
            if (mStop) return;
            const std::uint8_t* data = mData;
            const std::size_t size = mSize;
            lock.unlock();
            mHash.Update(data, size);
            lock.lock();
            mData = nullptr;
            mIdle.notify_one();
        }
    }

    engine::Sha256 mHash;
    std::mutex mMutex;
    std::condition_variable mWork, mIdle;
    std::vector<std::uint8_t> mCopy;      // the piece being hashed, as it was handed
    const std::uint8_t* mData = nullptr;  // into mCopy while a piece is being hashed
    std::size_t mSize = 0;
    bool mStop = false;
    std::thread mThread;
};

// The result's digest over memory that holds it whole, made on a thread of its own up to a mark
// the pass moves forward: nothing is copied. Without a thread to be had it is made at the end.
class TrailHasher {
public:
    void Start(const std::uint8_t* data) {
        mData = data;
        try {
            mThread = engine::StartThread("hotshell-patch", [this] { Run(); });
        } catch (const std::exception&) {
        }
    }
    // The first `n` bytes are final.
    void Ready(std::size_t n) {
        if (!mThread.joinable()) {
            mReady = n;
            return;
        }
        {
            std::lock_guard lock(mMutex);
            mReady = n;
        }
        mWork.notify_one();
    }
    engine::Sha256Digest Final() {
        if (!mThread.joinable()) {
            mHash.Update(mData, mReady);
            return mHash.Final();
        }
        {
            std::lock_guard lock(mMutex);
            mEnd = true;
        }
        mWork.notify_one();
        mThread.join();
        return mHash.Final();
    }
    ~TrailHasher() {
        if (!mThread.joinable()) return;
        {
            std::lock_guard lock(mMutex);
            mEnd = true;
            mStop = true;
        }
        mWork.notify_one();
        mThread.join();
    }

private:
    void Run() {
        std::size_t done = 0;
        for (;;) {
            std::size_t ready;
            bool end;
            {
                std::unique_lock lock(mMutex);
                mWork.wait(lock, [&] { return mReady > done || mEnd; });
                if (mStop) return;
                ready = mReady;
                end = mEnd;
            }
            if (ready > done) {
                mHash.Update(mData + done, ready - done);
                done = ready;
            } else if (end) {
                return;
            }
        }
    }

    const std::uint8_t* mData = nullptr;
    std::size_t mReady = 0;
    bool mEnd = false, mStop = false;
    std::mutex mMutex;
    std::condition_variable mWork;
    engine::Sha256 mHash;
    std::thread mThread;
};

}  // namespace

bool IsByteDiffPatch(const void* data, std::size_t size) noexcept {
    return size >= 4 && std::memcmp(data, kByteDiffMagic, 4) == 0;
}

std::optional<ByteDiffHeader> ParseByteDiffHeader(const void* data, std::size_t size, std::string* error) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (size < kByteDiffHeaderBytes || !IsByteDiffPatch(data, size)) {
        SetError(error, "not a patch: it does not start with a byte-difference header");
        return std::nullopt;
    }
    if (!((p[4] == 1 && p[5] == 1) || (p[4] == 2 && p[5] == 2) || (p[4] == 3 && (p[5] == 1 || p[5] == 2)))) {
        SetError(error, "not a usable patch: format " + std::to_string(p[4]) + " method " + std::to_string(p[5]) +
                            " is not one this shell applies");
        return std::nullopt;
    }
    if (p[6] > (kByteDiffFilterX86 | kByteDiffFilterMoves) || p[7] != 0) {
        SetError(error, "not a usable patch: its filter " + std::to_string(p[6]) + " is not one this shell applies");
        return std::nullopt;
    }
    ByteDiffHeader h;
    h.format = p[4];
    h.method = p[5];
    h.filter = p[6];
    h.baseSize = Le64(p + 8);
    h.resultSize = Le64(p + 16);
    std::memcpy(h.baseSha256, p + 24, 32);
    std::memcpy(h.resultSha256, p + 56, 32);
    return h;
}

struct ByteDiffPatchState : PatchStateBase {
    enum class Stage { Header, Ranges, MovesLength, Moves, SegmentHead, Piece, ControlHead, Control, Bytes, Done };

    Stage stage = Stage::Header;
    std::vector<std::uint8_t> head;  // the header or a segment's varints, until complete
    ByteDiffHeader header;
    std::array<std::unique_ptr<ZSTD_DCtx, DCtxDeleter>, 3> dctx;
    std::array<std::vector<std::uint8_t>, 3> raw;  // the segment's decoded control, differences, new bytes
    std::array<std::uint64_t, 3> rawSize{};
    std::array<std::uint64_t, 3> packedSize{};
    std::array<std::size_t, 3> rawFilled{};
    std::uint64_t packedTaken = 0;  // of the current piece
    int piece = 0;
    std::int64_t oldPos = 0;
    // What is made and not yet handed out: the first `outFill` bytes of the current buffer. There
    // are two: the result's hasher reads the piece handed out last while the next is made.
    std::array<std::vector<std::uint8_t>, 2> buffers;
    std::size_t current = 0;
    std::size_t outFill = 0;
    std::vector<std::uint8_t>& Out() { return buffers[current]; }
    // With the branch filter: where each module's code lies, and one chunk of the base rewritten.
    std::vector<CodeRange> baseRanges, resultRanges;  // the result's only when its code is rewritten
    std::vector<AddressMove> moves;
    std::uint64_t movesBytes = 0;
    // A few chunks of the base rewritten, by place: entries jump back and forth between nearby
    // code, and rewriting a chunk again for each would cost more than the rest of applying.
    static constexpr std::size_t kChunkSlots = 32;
    std::vector<std::uint8_t> chunks;
    std::array<std::uint64_t, kChunkSlots> chunkStarts;
    std::optional<engine::Sha256Digest> resultSum;  // once Finish() checked it
    std::uint64_t producedBytes = 0;  // made, some perhaps still in `out`
    // Format 2: the control entries, decoded whole, and the result's memory (the caller's, or
    // mapped here), filled by zstd up to `resultPos`.
    std::vector<std::uint8_t> control;
    std::uint64_t controlPacked = 0, controlTaken = 0;
    bool controlStored = false;
    std::uint8_t* result = nullptr;
    struct Mapping {
        void* data = nullptr;
        std::size_t size = 0;
        ~Mapping() {
            if (data) ::munmap(data, size);
        }
    } resultMapping;  // before the hasher that reads it, so it goes after it
    std::size_t resultPos = 0;
    // Last: they stop and join before the rest goes.
    TrailHasher trailHasher;
    PieceHasher resultHasher;
    BaseHasher baseHasher;

    using PatchStateBase::PatchStateBase;

    bool Start() {
        for (auto& d : dctx) {
            d.reset(ZSTD_createDCtx());
            if (!d) return Fail("cannot decode the patch: out of memory");
            if (ZSTD_isError(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kByteDiffWindowLogMax)))
                return Fail("cannot decode the patch: window limit refused");
        }
        return true;
    }

    bool InPlace() const { return header.method == 2; }
    // Format 3: frames without magic numbers; its segments end with the result, not an end segment.
    bool Bare() const { return header.format == 3; }
    Stage AfterTables() const {
        if (InPlace()) return Stage::ControlHead;
        return Bare() && header.resultSize == 0 ? Stage::Done : Stage::SegmentHead;
    }

    bool CheckHeader() {
        std::string why;
        const auto h = ParseByteDiffHeader(head.data(), head.size(), &why);
        if (!h) return Fail(why);
        if (h->resultSize > limits.maxOutputBytes)
            return Fail("the patched module would be " + std::to_string(h->resultSize) + " bytes, more than the limit of " +
                        std::to_string(limits.maxOutputBytes));
        if (h->baseSize != base.size())
            return Fail("the patch does not fit the module it was applied to (it is for a base of " +
                        std::to_string(h->baseSize) + " bytes, not " + std::to_string(base.size()) + ")");
        header = *h;
        if (InPlace()) {
            if (hasInto && into.size() != header.resultSize)
                return Fail("the patched module would be " + std::to_string(header.resultSize) +
                            " bytes, not the " + std::to_string(into.size()) + " made room for");
            if (hasInto) {
                result = into.data();
            } else if (header.resultSize > 0) {
                void* m = ::mmap(nullptr, static_cast<std::size_t>(header.resultSize), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (m == MAP_FAILED)
                    return Fail("cannot decode the patch: no memory for the " + std::to_string(header.resultSize) +
                                "-byte result");
                resultMapping.data = m;
                resultMapping.size = static_cast<std::size_t>(header.resultSize);
                result = static_cast<std::uint8_t*>(m);
            }
            if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx[0].get(), ZSTD_d_windowLogMax, kInPlaceControlWindowLogMax)) ||
                ZSTD_isError(ZSTD_DCtx_setParameter(dctx[1].get(), ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX)) ||
                ZSTD_isError(ZSTD_DCtx_setParameter(dctx[1].get(), ZSTD_d_stableOutBuffer, 1)))
                return Fail("cannot decode the patch: the decoder's parameters are refused");
            dctx[2].reset();
        } else {
            for (auto& b : buffers) b.resize(kOutputPiece + kBranchFilterChunk);
            resultHasher.Start();
        }
        if (Bare())
            for (auto& d : dctx)
                if (d && ZSTD_isError(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_format, ZSTD_f_zstd1_magicless)))
                    return Fail("cannot decode the patch: the decoder's parameters are refused");
        baseHasher.Start(base.data(), base.size());
        // The result's pages taken all at once, while the base is digested: a fault for each as
        // zstd first writes it costs about as much again (21 MB: 41 ms against 27 ms on a test
        // machine). A kernel without it takes them as they are written.
        if (InPlace() && result) {
            const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
            const auto from = reinterpret_cast<std::uintptr_t>(result) / page * page;
            ::madvise(reinterpret_cast<void*>(from),
                      static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(result) + header.resultSize - from),
                      MADV_POPULATE_WRITE);
        }
        stage = header.filter != 0 ? Stage::Ranges : AfterTables();
        head.clear();
        return true;
    }

    // Both lists of code ranges, once all their bytes are here.
    bool RangesComplete() {
        constexpr std::size_t kMaxRangesBytes = 2 * (10 + kMaxCodeRanges * 30);
        std::size_t at = 0;
        auto b = ReadCodeRanges(head.data(), head.size(), at, header.baseSize);
        auto r = b ? ReadCodeRanges(head.data(), head.size(), at, header.resultSize) : std::nullopt;
        if (!r) {
            if (head.size() >= kMaxRangesBytes) return Fail("the patch is corrupt: its code ranges are malformed");
            return true;  // more to come
        }
        if (at != head.size()) return Fail("the patch is corrupt: its code ranges are malformed");
        baseRanges = std::move(*b);
        if (header.filter & kByteDiffFilterX86) resultRanges = std::move(*r);
        chunks.resize(kChunkSlots * kBranchFilterChunk);
        chunkStarts.fill(UINT64_MAX);
        head.clear();
        stage = header.filter & kByteDiffFilterMoves ? Stage::MovesLength : AfterTables();
        return true;
    }

    bool MovesLengthComplete() {
        std::size_t at = 0;
        const auto n = ReadVarint(head.data(), head.size(), at);
        constexpr std::uint64_t kMaxMovesBytes = 10 + kMaxAddressMoves * 30;
        if (!n || *n == 0 || *n > kMaxMovesBytes) return Fail("the patch is corrupt: its address moves are malformed");
        movesBytes = *n;
        head.clear();
        stage = Stage::Moves;
        return true;
    }

    bool MovesComplete() {
        auto m = ReadAddressMoves(head.data(), head.size());
        if (!m) return Fail("the patch is corrupt: its address moves are malformed");
        moves = std::move(*m);
        head.clear();
        head.shrink_to_fit();
        stage = AfterTables();
        return true;
    }

    // The chunk of the base at `start` as the patch was made against, rewritten by `rewrite`
    // when not held already.
    template <typename Rewrite>
    const std::uint8_t* Chunk(std::uint64_t start, std::size_t length, Rewrite rewrite) {
        const std::size_t slot = static_cast<std::size_t>(start / kBranchFilterChunk % kChunkSlots);
        std::uint8_t* chunk = chunks.data() + slot * kBranchFilterChunk;
        if (chunkStarts[slot] != start) {
            std::memcpy(chunk, base.data() + start, length);
            rewrite(chunk);
            chunkStarts[slot] = start;
        }
        return chunk;
    }

    // Up to `n` bytes of the base at `pos` as the patch was made against (rewritten in its code
    // ranges); `n` becomes how many the pointer holds.
    const std::uint8_t* BaseAt(std::uint64_t pos, std::size_t& n) {
        // Between code ranges (or around them), the address moves; inside one, the branch filter.
        std::uint64_t gapStart = 0, gapEnd = base.size();
        for (const CodeRange& r : baseRanges) {
            if (pos < r.offset) {
                gapEnd = r.offset;
                break;
            }
            if (pos >= r.offset + r.length) {
                gapStart = r.offset + r.length;
                continue;
            }
            if (!(header.filter & kByteDiffFilterX86)) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, r.offset + r.length - pos));
                return base.data() + pos;
            }
            const std::uint64_t c = (pos - r.offset) / kBranchFilterChunk * kBranchFilterChunk;
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kBranchFilterChunk, r.length - c));
            const std::uint64_t start = r.offset + c;
            const std::uint8_t* chunk =
                Chunk(start, length, [&](std::uint8_t* data) { FilterChunk(data, length, r.address + c, true); });
            const std::size_t at = static_cast<std::size_t>(pos - start);
            n = std::min(n, length - at);
            return chunk + at;
        }
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, gapEnd - pos));
        if (moves.empty()) return base.data() + pos;
        // Chunks at the file's own 64 KiB marks, cut at the stretch's ends: an 8-byte value at a
        // multiple of 8 never crosses a mark, so each is rewritten as in the whole stretch.
        const std::uint64_t mark = pos / kBranchFilterChunk * kBranchFilterChunk;
        const std::uint64_t start = std::max(gapStart, mark), end = std::min(gapEnd, mark + kBranchFilterChunk);
        const auto length = static_cast<std::size_t>(end - start);
        const std::uint8_t* chunk =
            Chunk(start, length, [&](std::uint8_t* data) { MoveAddresses(data, length, start, moves); });
        n = std::min(n, static_cast<std::size_t>(end - pos));
        return chunk + (pos - start);
    }

    bool SegmentHeadComplete() {
        std::size_t at = 0;
        std::array<std::uint64_t, 6> v{};
        for (auto& x : v) {
            const auto n = ReadVarint(head.data(), head.size(), at);
            if (!n) return Fail("the patch is corrupt: a segment header is malformed");
            x = *n;
        }
        head.clear();
        rawSize = {v[0], v[1], v[2]};
        packedSize = {v[3], v[4], v[5]};
        if (std::all_of(v.begin(), v.end(), [](std::uint64_t x) { return x == 0; })) {
            if (Bare()) return Fail("the patch is corrupt: a segment is empty");
            stage = Stage::Done;
            return true;
        }
        if (rawSize[0] > kByteDiffSegmentControlBytes || rawSize[1] > kByteDiffSegmentBytes ||
            rawSize[2] > kByteDiffSegmentBytes - rawSize[1])
            return Fail("the patch is corrupt: a segment is larger than a segment may be");
        for (int k = 0; k < 3; ++k) {
            if (packedSize[k] > limits.maxPatchBytes) return Fail("the patch is corrupt: a piece is larger than the patch");
            raw[k].resize(rawSize[k]);
            rawFilled[k] = 0;
        }
        stage = Stage::Piece;
        piece = 0;
        packedTaken = 0;
        return SkipEmptyPieces();
    }

    bool SkipEmptyPieces() {
        while (stage == Stage::Piece && packedTaken == packedSize[piece]) {
            if (rawFilled[piece] != rawSize[piece])
                return Fail("the patch is corrupt: a piece decodes to fewer bytes than its segment says");
            packedTaken = 0;
            if (++piece == 3 && !ApplySegment()) return false;
        }
        return true;
    }

    bool Decode(const std::uint8_t* data, std::size_t size) {
        ZSTD_inBuffer in{data, size, 0};
        auto& buffer = raw[piece];
        while (in.pos < in.size) {
            ZSTD_outBuffer o{buffer.data(), buffer.size(), rawFilled[piece]};
            const std::size_t r = ZSTD_decompressStream(dctx[piece].get(), &o, &in);
            if (ZSTD_isError(r))
                return Fail(std::string("the patch is corrupt: ") + ZSTD_getErrorName(r));
            rawFilled[piece] = o.pos;
            if (o.pos == o.size && in.pos < in.size && r != 0) {
                // Room for nothing more, and still input: the piece holds more than its segment says
                // unless the rest is the frame's end.
                std::uint8_t spare;
                ZSTD_outBuffer s{&spare, 1, 0};
                const std::size_t r2 = ZSTD_decompressStream(dctx[piece].get(), &s, &in);
                if (ZSTD_isError(r2) || s.pos > 0)
                    return Fail("the patch is corrupt: a piece decodes to more bytes than its segment says");
            }
        }
        return true;
    }

    // Room for `n` more bytes of the result at the end of what is held.
    std::uint8_t* Room(std::size_t n) {
        if (Out().size() - outFill < n) Out().resize(outFill + n);
        return Out().data() + outFill;
    }
    // The `n` bytes written at Room() are made; a full piece goes out.
    bool Commit(std::size_t n) {
        outFill += n;
        return outFill < kOutputPiece || Flush(false);
    }
    bool Emit(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const std::size_t take = std::min<std::size_t>(size, 1 << 16);
            std::memcpy(Room(take), data, take);
            data += take;
            size -= take;
            if (!Commit(take)) return false;
        }
        return true;
    }

    bool Deliver(const std::uint8_t* data, std::size_t size) {
        if (size == 0) return true;
        outputBytes += size;
        resultHasher.Hash(data, size);
        return Hand(data, size);
    }

    // Hands out what is made; with the filter, only up to the end of the last whole chunk made,
    // each undone first.
    bool Flush(bool last) {
        if (resultRanges.empty()) return Deliver(Out().data(), outFill) && NextBuffer(outFill);
        const std::uint64_t from = outputBytes;
        std::uint64_t end = producedBytes;
        for (const CodeRange& r : resultRanges)
            if (!last && end > r.offset && end < r.offset + r.length)
                end = r.offset + (end - r.offset) / kBranchFilterChunk * kBranchFilterChunk;
        for (const CodeRange& r : resultRanges)
            for (std::uint64_t c = 0; c < r.length; c += kBranchFilterChunk) {
                const std::uint64_t at = r.offset + c, length = std::min<std::uint64_t>(kBranchFilterChunk, r.length - c);
                if (at >= from && at + length <= end)
                    FilterChunk(Out().data() + (at - from), static_cast<std::size_t>(length), r.address + c, false);
            }
        const auto ready = static_cast<std::size_t>(end - from);
        return Deliver(Out().data(), ready) && NextBuffer(ready);
    }

    // After the first `handed` bytes went out: the rest moves to the other buffer, whose piece
    // the hasher is done with (it took the one just handed only once done with that).
    bool NextBuffer(std::size_t handed) {
        const std::size_t rest = outFill - handed;
        std::vector<std::uint8_t>& next = buffers[current ^ 1];
        if (next.size() < rest) next.resize(rest);
        std::memcpy(next.data(), Out().data() + handed, rest);
        current ^= 1;
        outFill = rest;
        return true;
    }

    bool ApplySegment() {
        const std::uint8_t* control = raw[0].data();
        const std::uint8_t* diff = raw[1].data();
        const std::uint8_t* extra = raw[2].data();
        std::size_t at = 0, diffAt = 0, extraAt = 0;
        const std::size_t controlSize = raw[0].size();
        while (at < controlSize) {
            const auto copy = ReadVarint(control, controlSize, at);
            const auto fresh = copy ? ReadVarint(control, controlSize, at) : std::nullopt;
            const auto seekCode = fresh ? ReadVarint(control, controlSize, at) : std::nullopt;
            if (!seekCode) return Fail("the patch is corrupt: a control entry is cut short");
            const std::int64_t seek = static_cast<std::int64_t>(*seekCode >> 1) ^ -static_cast<std::int64_t>(*seekCode & 1);
            if (*copy > raw[1].size() - diffAt || *fresh > raw[2].size() - extraAt)
                return Fail("the patch is corrupt: a control entry runs past its segment");
            if (*copy + *fresh > header.resultSize - producedBytes)
                return Fail("the patched module grows past the " + std::to_string(header.resultSize) +
                            " bytes the patch declares");
            if (oldPos < 0 || static_cast<std::uint64_t>(oldPos) > base.size() ||
                *copy > base.size() - static_cast<std::uint64_t>(oldPos))
                return Fail("the patch does not fit the module it was applied to (it reads past its end)");
            for (std::uint64_t done = 0; done < *copy;) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::size_t(1) << 16, *copy - done));
                const std::uint8_t* old = BaseAt(static_cast<std::uint64_t>(oldPos) + done, n);
                AddBytes(Room(n), old, diff + diffAt, n);
                diffAt += n;
                done += n;
                if (!Commit(n)) return false;
            }
            if (!Emit(extra + extraAt, *fresh)) return false;
            extraAt += *fresh;
            producedBytes += *copy + *fresh;
            if (!MoveInBase(oldPos, *copy, seek)) return false;
        }
        if (diffAt != raw[1].size() || extraAt != raw[2].size())
            return Fail("the patch is corrupt: a segment holds bytes its control entries do not use");
        stage = Bare() && producedBytes == header.resultSize ? Stage::Done : Stage::SegmentHead;
        return true;
    }

    // Past an entry's copied bytes and on by its move, bounded so no sum can overflow (reads are
    // checked against the base where they happen).
    bool MoveInBase(std::int64_t& oldPos, std::uint64_t copied, std::int64_t seek) {
        constexpr std::int64_t kFar = std::int64_t(1) << 62;
        oldPos += static_cast<std::int64_t>(copied);
        if (seek > kFar || seek < -kFar) return Fail("the patch is corrupt: a control entry moves too far");
        oldPos += seek;
        if (oldPos < -kFar || oldPos > kFar) return Fail("the patch is corrupt: a control entry moves too far");
        return true;
    }

    // Format 2: the control frame's two sizes.
    bool ControlHeadComplete() {
        std::size_t at = 0;
        const auto raw = ReadVarint(head.data(), head.size(), at);
        const auto packed = raw ? ReadVarint(head.data(), head.size(), at) : std::nullopt;
        if (!packed || at != head.size()) return Fail("the patch is corrupt: its control header is malformed");
        head.clear();
        if (*raw > kInPlaceControlBytes) return Fail("the patch is corrupt: its control entries are larger than they may be");
        if (*packed > limits.maxPatchBytes) return Fail("the patch is corrupt: a piece is larger than the patch");
        control.resize(static_cast<std::size_t>(*raw));
        controlPacked = *packed;
        // Format 3 stores the entries as they are when zstd would not make them smaller.
        controlStored = Bare() && *packed == *raw;
        rawFilled[0] = 0;
        stage = Stage::Control;
        return ControlDone();
    }

    bool ControlDone() {
        if (stage != Stage::Control || controlTaken < controlPacked) return true;
        if (rawFilled[0] != control.size())
            return Fail("the patch is corrupt: a piece decodes to fewer bytes than its segment says");
        dctx[0].reset();
        stage = header.resultSize > 0 ? Stage::Bytes : Stage::Done;
        return true;
    }

    bool DecodeControl(const std::uint8_t* data, std::size_t size) {
        if (controlStored) {  // never more than `control` holds: the caller takes no more than packed
            std::memcpy(control.data() + rawFilled[0], data, size);
            rawFilled[0] += size;
            return true;
        }
        ZSTD_inBuffer in{data, size, 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer o{control.data(), control.size(), rawFilled[0]};
            const std::size_t r = ZSTD_decompressStream(dctx[0].get(), &o, &in);
            if (ZSTD_isError(r)) return Fail(std::string("the patch is corrupt: ") + ZSTD_getErrorName(r));
            rawFilled[0] = o.pos;
            if (o.pos == o.size && in.pos < in.size && r != 0) {
                std::uint8_t spare;
                ZSTD_outBuffer sp{&spare, 1, 0};
                const std::size_t r2 = ZSTD_decompressStream(dctx[0].get(), &sp, &in);
                if (ZSTD_isError(r2) || sp.pos > 0)
                    return Fail("the patch is corrupt: a piece decodes to more bytes than its segment says");
            }
        }
        return true;
    }

    // Format 2: the bytes frame, straight into the result; the same buffer at every call, as zstd
    // reads back from it.
    bool DecodeBytes(const std::uint8_t* data, std::size_t size, std::size_t& used) {
        ZSTD_inBuffer in{data, size, 0};
        ZSTD_outBuffer o{result, static_cast<std::size_t>(header.resultSize), resultPos};
        while (in.pos < in.size) {
            const std::size_t inBefore = in.pos, outBefore = o.pos;
            const std::size_t r = ZSTD_decompressStream(dctx[1].get(), &o, &in);
            resultPos = o.pos;
            if (!ZSTD_isError(r) && r != 0 && in.pos == inBefore && o.pos == outBefore)
                return Fail("the patched module grows past the " + std::to_string(header.resultSize) +
                            " bytes the patch declares");
            if (ZSTD_isError(r)) {
                if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall)
                    return Fail("the patched module grows past the " + std::to_string(header.resultSize) +
                                " bytes the patch declares");
                return Fail(std::string("the patch is corrupt: ") + ZSTD_getErrorName(r));
            }
            if (r == 0) {
                if (resultPos != header.resultSize)
                    return Fail("the patch is corrupt: it makes " + std::to_string(resultPos) + " bytes, not the " +
                                std::to_string(header.resultSize) + " it declares");
                dctx[1].reset();
                stage = Stage::Done;
                break;
            }
        }
        used = in.pos;
        return true;
    }

    // Format 2, once the bytes are all in: the older module's bytes added where the entries say,
    // the filter undone chunk by chunk behind them, the digest a piece behind that.
    bool AddBase() {
        const std::size_t total = static_cast<std::size_t>(header.resultSize);
        trailHasher.Start(result);
        std::size_t made = 0, at = 0;
        std::size_t rangeIndex = 0;
        std::uint64_t chunkAt = 0;  // in resultRanges[rangeIndex]: the first chunk not yet undone
        // The first `madeTo` bytes are made: every chunk wholly inside them is undone, and the
        // digest may take all up to the first chunk that is not.
        const auto advance = [&](std::size_t madeTo) {
            std::size_t safe = madeTo;
            while (rangeIndex < resultRanges.size()) {
                const CodeRange& r = resultRanges[rangeIndex];
                if (chunkAt >= r.length) {
                    ++rangeIndex;
                    chunkAt = 0;
                    continue;
                }
                const std::uint64_t start = r.offset + chunkAt;
                const std::uint64_t length = std::min<std::uint64_t>(kBranchFilterChunk, r.length - chunkAt);
                if (start + length > madeTo) {
                    safe = static_cast<std::size_t>(std::min<std::uint64_t>(madeTo, start));
                    break;
                }
                FilterChunk(result + start, static_cast<std::size_t>(length), r.address + chunkAt, false);
                chunkAt += length;
            }
            trailHasher.Ready(safe);
        };
        constexpr std::size_t kStep = std::size_t(1) << 20;
        std::size_t nextMark = kStep;
        while (at < control.size()) {
            const auto copy = ReadVarint(control.data(), control.size(), at);
            const auto fresh = copy ? ReadVarint(control.data(), control.size(), at) : std::nullopt;
            const auto seekCode = fresh ? ReadVarint(control.data(), control.size(), at) : std::nullopt;
            if (!seekCode) return Fail("the patch is corrupt: a control entry is cut short");
            const std::int64_t seek = static_cast<std::int64_t>(*seekCode >> 1) ^ -static_cast<std::int64_t>(*seekCode & 1);
            if (*copy > total - made || *fresh > total - made - *copy)
                return Fail("the patched module grows past the " + std::to_string(total) + " bytes the patch declares");
            if (oldPos < 0 || static_cast<std::uint64_t>(oldPos) > base.size() ||
                *copy > base.size() - static_cast<std::uint64_t>(oldPos))
                return Fail("the patch does not fit the module it was applied to (it reads past its end)");
            for (std::uint64_t done = 0; done < *copy;) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::size_t(1) << 16, *copy - done));
                const std::uint8_t* old = BaseAt(static_cast<std::uint64_t>(oldPos) + done, n);
                AddBytes(result + made, old, result + made, n);
                made += n;
                done += n;
                if (made >= nextMark) {
                    advance(made);
                    nextMark = made + kStep;
                }
            }
            made += static_cast<std::size_t>(*fresh);
            if (!MoveInBase(oldPos, *copy, seek)) return false;
        }
        if (made != total)
            return Fail("the patch is corrupt: it makes " + std::to_string(made) + " bytes, not the " +
                        std::to_string(total) + " it declares");
        advance(total);
        producedBytes = total;
        return true;
    }

    bool FinishInPlace() {
        if (!AddBase()) return false;
        const auto made = trailHasher.Final();
        if (!DigestsMatch(made)) return false;
        const auto total = static_cast<std::size_t>(header.resultSize);
        if (hasInto) {
            outputBytes = total;
        } else {
            for (std::size_t at = 0; at < total; at += kOutputPiece) {
                const std::size_t n = std::min(kOutputPiece, total - at);
                outputBytes += n;
                if (!Hand(result + at, n)) return false;
            }
        }
        resultSum = made;
        return true;
    }

    // The base's digest (made on its own thread, waited for here) and the result's, against the
    // header's.
    bool DigestsMatch(const engine::Sha256Digest& made) {
        const auto baseSum = baseHasher.Wait();
        if (std::memcmp(baseSum.data(), header.baseSha256, 32) != 0)
            return Fail("the patch does not fit the module it was applied to (it is for another base)");
        if (std::memcmp(made.data(), header.resultSha256, 32) != 0)
            return Fail("the patch does not fit the module it was applied to (the result's digest differs)");
        return true;
    }

    bool Feed(const std::uint8_t* data, std::size_t size) {
        if (failed) return false;
        patchBytes += size;
        if (patchBytes > limits.maxPatchBytes)
            return Fail("the patch is larger than the limit of " + std::to_string(limits.maxPatchBytes) + " bytes");
        while (size > 0) {
            switch (stage) {
            case Stage::Header: {
                const std::size_t take = std::min(size, kByteDiffHeaderBytes - head.size());
                head.insert(head.end(), data, data + take);
                data += take;
                size -= take;
                if (head.size() == kByteDiffHeaderBytes && !CheckHeader()) return false;
                break;
            }
            case Stage::Ranges:
                head.push_back(*data++);
                --size;
                if (!(head.back() & 0x80) && !RangesComplete()) return false;
                break;
            case Stage::MovesLength:
                head.push_back(*data++);
                --size;
                if (!(head.back() & 0x80) && !MovesLengthComplete()) return false;
                if (head.size() > 10) return Fail("the patch is corrupt: its address moves are malformed");
                break;
            case Stage::Moves: {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, movesBytes - head.size()));
                head.insert(head.end(), data, data + take);
                data += take;
                size -= take;
                if (head.size() == movesBytes && !MovesComplete()) return false;
                break;
            }
            case Stage::SegmentHead:
                head.push_back(*data++);
                --size;
                if (!(head.back() & 0x80)) {
                    const auto ends = std::count_if(head.begin(), head.end(), [](std::uint8_t b) { return !(b & 0x80); });
                    if (ends == 6 && !SegmentHeadComplete()) return false;
                }
                if (head.size() > kSegmentHeadMax) return Fail("the patch is corrupt: a segment header is malformed");
                break;
            case Stage::Piece: {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, packedSize[piece] - packedTaken));
                if (!Decode(data, take)) return false;
                data += take;
                size -= take;
                packedTaken += take;
                if (!SkipEmptyPieces()) return false;
                break;
            }
            case Stage::ControlHead:
                head.push_back(*data++);
                --size;
                if (!(head.back() & 0x80)) {
                    const auto ends = std::count_if(head.begin(), head.end(), [](std::uint8_t b) { return !(b & 0x80); });
                    if (ends == 2 && !ControlHeadComplete()) return false;
                }
                if (head.size() > 20) return Fail("the patch is corrupt: its control header is malformed");
                break;
            case Stage::Control: {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, controlPacked - controlTaken));
                if (!DecodeControl(data, take)) return false;
                data += take;
                size -= take;
                controlTaken += take;
                if (!ControlDone()) return false;
                break;
            }
            case Stage::Bytes: {
                std::size_t used = 0;
                if (!DecodeBytes(data, size, used)) return false;
                data += used;
                size -= used;
                break;
            }
            case Stage::Done:
                return Fail("the patch has bytes after its end");
            }
            if (failed) return false;
        }
        return true;
    }

    bool Finish() {
        if (failed) return false;
        if (patchBytes == 0) return Fail("the patch is empty");
        if (stage != Stage::Done) return Fail("the patch is cut short");
        if (InPlace()) return FinishInPlace();
        if (producedBytes != header.resultSize)
            return Fail("the patch is corrupt: it makes " + std::to_string(producedBytes) + " bytes, not the " +
                        std::to_string(header.resultSize) + " it declares");
        if (!Flush(true)) return false;
        const auto made = resultHasher.Final();
        if (!DigestsMatch(made)) return false;
        resultSum = made;
        return true;
    }
};

template class BasicPatchDecoder<ByteDiffPatchState>;

std::optional<engine::Sha256Digest> ByteDiffPatchDecoder::ResultSha256() const noexcept {
    return mState ? mState->resultSum : std::nullopt;
}

int ByteDiffPatchDecoder::Format() const noexcept {
    return mState && mState->stage != ByteDiffPatchState::Stage::Header ? mState->header.format : 0;
}

int ByteDiffPatchDecoder::Method() const noexcept {
    return mState && mState->stage != ByteDiffPatchState::Stage::Header ? mState->header.method : 0;
}

}  // namespace hotshell
