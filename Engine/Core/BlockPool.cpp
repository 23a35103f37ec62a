#include "Engine/Core/BlockPool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace engine::pool {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

constexpr std::size_t kGrain = 64;  // one cache line: a small frame never straddles two
constexpr std::size_t kClasses = kMaxPooled / kGrain;
constexpr std::size_t kChunkBytes = 16 * 1024;

struct FreeBlock {
    FreeBlock* next;
};

// A chunk starts with this header; its blocks follow, aligned to the grain.
struct Chunk {
    Chunk* next;
};

// Taken only to record a new chunk.
class SpinLock {
public:
    void lock() noexcept {
        while (mHeld.exchange(true, std::memory_order_acquire))
            while (mHeld.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() noexcept { mHeld.store(false, std::memory_order_release); }

private:
    std::atomic<bool> mHeld{false};
};

// Trivially destructible on purpose: routines freed during static destruction still find it.
struct Pools {
    SpinLock lock;
    Chunk* chunks = nullptr;  // every chunk, so that they stay reachable until the process ends
};

Pools& Get() {
    static Pools* pools = new Pools;  // never destroyed, see above
    return *pools;
}

// Free blocks per thread. The main thread makes and frees nearly every block, and does so with
// no synchronisation at all; a block freed on another thread joins that thread's lists. Plain
// zeroed data with no destructor, so it is usable at any time, exit included.
struct FreeLists {
    FreeBlock* free[kClasses];
};
[[gnu::tls_model("initial-exec")]] thread_local FreeLists tFree;

// Cuts a fresh chunk into blocks of one class and chains them in address order. Kept out of the
// fast paths, which then need no stack frame.
[[gnu::noinline, gnu::cold]] FreeBlock* Refill(std::size_t cls) {
    const std::size_t blockBytes = (cls + 1) * kGrain;
    void* raw = std::aligned_alloc(kGrain, kChunkBytes);
    if (!raw) throw std::bad_alloc();
    auto* chunk = static_cast<Chunk*>(raw);
    {
        Pools& pools = Get();
        std::lock_guard guard(pools.lock);
        chunk->next = pools.chunks;
        pools.chunks = chunk;
    }
    auto* first = static_cast<unsigned char*>(raw) + kGrain;
    const std::size_t count = (kChunkBytes - kGrain) / blockBytes;
    FreeBlock* head = nullptr;
    for (std::size_t i = count; i-- > 0;) {
        auto* b = reinterpret_cast<FreeBlock*>(first + i * blockBytes);
        b->next = head;
        head = b;
    }
    return head;
}

}  // namespace

void* Allocate(std::size_t size) {
    if (!kPooled || size == 0 || size > kMaxPooled) return ::operator new(size);
    const std::size_t cls = (size - 1) / kGrain;
    FreeBlock*& head = tFree.free[cls];
    FreeBlock* b = head;
    if (!b) b = Refill(cls);
    head = b->next;
    return b;
}

void Free(void* p, std::size_t size) noexcept {
    if (!p) return;
    if (!kPooled || size == 0 || size > kMaxPooled) {
        ::operator delete(p);
        return;
    }
    const std::size_t cls = (size - 1) / kGrain;
    auto* b = static_cast<FreeBlock*>(p);
    FreeBlock*& head = tFree.free[cls];
    b->next = head;
    head = b;
}

}  // namespace engine::pool
