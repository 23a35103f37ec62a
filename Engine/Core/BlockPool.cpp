#include "Engine/Core/BlockPool.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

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

// Trivially destructible on purpose: routines freed during static destruction still find it.
struct Pools {
    std::mutex lock;
    FreeBlock* free[kClasses] = {};
    Chunk* chunks = nullptr;  // every chunk, so that they stay reachable until the process ends
};

Pools& Get() {
    static Pools* pools = new Pools;  // never destroyed, see above
    return *pools;
}

// Cuts a fresh chunk into blocks of one class and chains them in address order.
FreeBlock* Refill(Pools& pools, std::size_t cls) {
    const std::size_t blockBytes = (cls + 1) * kGrain;
    void* raw = std::aligned_alloc(kGrain, kChunkBytes);
    if (!raw) throw std::bad_alloc();
    auto* chunk = static_cast<Chunk*>(raw);
    chunk->next = pools.chunks;
    pools.chunks = chunk;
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
    Pools& pools = Get();
    std::lock_guard guard(pools.lock);
    FreeBlock* b = pools.free[cls];
    if (!b) b = Refill(pools, cls);
    pools.free[cls] = b->next;
    return b;
}

void Free(void* p, std::size_t size) noexcept {
    if (!p) return;
    if (!kPooled || size == 0 || size > kMaxPooled) {
        ::operator delete(p);
        return;
    }
    const std::size_t cls = (size - 1) / kGrain;
    Pools& pools = Get();
    std::lock_guard guard(pools.lock);
    auto* b = static_cast<FreeBlock*>(p);
    b->next = pools.free[cls];
    pools.free[cls] = b;
}

}  // namespace engine::pool
