#pragma once

// SHA-256 (FIPS 180-4), fed in pieces; used to sign and check frames.

#include <cstddef>
#include <cstdint>

class Sha256 {
public:
    static constexpr size_t DIGEST_LEN = 32;

    Sha256();
    void update(const uint8_t* data, size_t len);
    // Writes the digest; the object must not be fed afterwards.
    void finish(uint8_t digest[DIGEST_LEN]);

private:
    static constexpr size_t BLOCK_LEN = 64;

    void compress(const uint8_t* block);

    uint32_t state_[8];
    uint64_t total_len_ = 0;  // bytes fed so far
    uint8_t block_[BLOCK_LEN];
    size_t block_fill_ = 0;
};
