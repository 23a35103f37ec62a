/*
 * Computes SHA-256 over data fed in pieces, on an OpenSSL context that each hasher owns alone.
 */
#include "Engine/IO/Digest.h"

#include <openssl/evp.h>

#include <new>

namespace engine {

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    State() {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : mState(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
// A moved-from hasher has no state left: it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t size) {
    // An empty piece changes nothing, so `data` may be null then.
    if (size > 0) EVP_DigestUpdate(mState->ctx, data, size);
}

Sha256Digest Sha256::Final() {
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(mState->ctx, out.data(), &length);
    // A finalised context takes no more data until it is initialised again.
    EVP_DigestInit_ex(mState->ctx, EVP_sha256(), nullptr);
    return out;
}

Sha256Digest Sha256::Of(const void* data, std::size_t size) {
    Sha256 sha;
    sha.Update(data, size);
    return sha.Final();
}

}  // namespace engine
