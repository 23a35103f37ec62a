#pragma once
// SHA-256, computed in pieces. On x86-64 processors with the SHA extensions it runs well above
// 1 GB/s, so checking a module's digest costs little next to reading it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Engine/Core/Api.h"

namespace engine {

using Sha256Digest = std::array<std::uint8_t, 32>;

class HOTSHELL_API Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void Update(const void* data, std::size_t size);
    // The digest of everything given so far; the hash then starts again from nothing.
    Sha256Digest Final();

    static Sha256Digest Of(const void* data, std::size_t size);

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace engine
