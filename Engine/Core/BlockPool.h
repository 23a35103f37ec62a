#pragma once
// A free-list pool of small fixed-size blocks for objects that come and go often and are walked
// together every frame (routine frames and routine states). Blocks of one size class sit side by
// side in large chunks, so that a frame's walk over them stays in few cache lines; a freed block
// is reused by the next allocation of its class without a call into the heap. Chunks are kept for
// the life of the process. Safe to use from any thread: each thread keeps its own free blocks.
//
// Under AddressSanitizer every block comes from the heap instead, so that a use after free of a
// routine's frame is still caught.
#include <cstddef>
#include <new>

#include "Engine/Core/Api.h"

namespace engine::pool {

// Blocks up to this size come from the pool; larger ones from the heap.
inline constexpr std::size_t kMaxPooled = 1024;

HOTSHELL_API void* Allocate(std::size_t size);
// `size` must be the size given to Allocate.
HOTSHELL_API void Free(void* p, std::size_t size) noexcept;

// An allocator over the pool, for std::allocate_shared.
template <class T>
struct HOTSHELL_API Allocator {
    using value_type = T;
    Allocator() = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}  // NOLINT: rebinding is implicit by design
    T* allocate(std::size_t n) { return static_cast<T*>(Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { Free(p, n * sizeof(T)); }
    template <class U>
    friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
        return true;
    }
};

}  // namespace engine::pool
