#pragma once
// A key pair from a fixed seed, so that a fuzz target can sign what it reads: Ed25519 signing is
// deterministic, so a signature that verifies must be exactly the one this secret key makes.
#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "MainScripts/Update/CodeSignature.h"

struct FixedKeys {
    hotshell::PublicKey pk{};
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES]{};
    // The seed's bytes are i * step + offset.
    FixedKeys(unsigned step, unsigned offset) {
        if (sodium_init() < 0) __builtin_trap();
        std::uint8_t seed[crypto_sign_SEEDBYTES];
        for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(i * step + offset);
        crypto_sign_seed_keypair(pk.data(), sk, seed);
    }
};
