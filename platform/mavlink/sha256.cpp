/*
 * Hashes a byte stream fed in pieces. The constructor loads the starting state, update cuts the
 * input into 64-byte blocks and passes each to compress, which mixes it into state_, and finish
 * pads the remainder and writes state_ out as the digest. Between calls block_ holds only the
 * block_fill_ bytes that do not yet make a whole block, so the way the input is split does not
 * change the digest.
 */
#include "platform/mavlink/sha256.h"

#include <cstring>

namespace {

constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t INITIAL_STATE[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must stay within 1 to 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
    // The casts come before the shifts because a uint8_t promotes to signed int, where a top byte
    // of 0x80 or more would not fit after a shift by 24.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

Sha256::Sha256() { memcpy(state_, INITIAL_STATE, sizeof(state_)); }

void Sha256::compress(const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
        w[i] = load_be32(block + 4 * i);
    }
    // Each further word depends on words up to 16 places back, so the schedule must be filled in
    // ascending order.
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; i++) {
        const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t choose = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + choose + ROUND_CONSTANTS[i] + w[i];
        const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The working variables are added to the old state, not stored over it, which chains each
    // block to the ones before.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void Sha256::update(const uint8_t* data, size_t len) {
    total_len_ += len;
    while (len > 0) {
        // Whole blocks are hashed straight from the caller's memory, but only while nothing is
        // buffered, since earlier bytes must be hashed first.
        if (block_fill_ == 0 && len >= BLOCK_LEN) {
            compress(data);
            data += BLOCK_LEN;
            len -= BLOCK_LEN;
            continue;
        }
        // With 60 bytes buffered and 100 arriving, 4 complete the block, 64 are compressed
        // directly and 32 stay buffered.
        const size_t take = (BLOCK_LEN - block_fill_ < len) ? BLOCK_LEN - block_fill_ : len;
        memcpy(block_ + block_fill_, data, take);
        block_fill_ += take;
        data += take;
        len -= take;
        if (block_fill_ == BLOCK_LEN) {
            compress(block_);
            block_fill_ = 0;
        }
    }
}

void Sha256::finish(uint8_t digest[DIGEST_LEN]) {
    const uint64_t bit_len = total_len_ * 8;
    // Padding: one 1 bit, zeros up to 56 bytes into a block, then the 64-bit length.
    block_[block_fill_++] = 0x80;
    // After 55 buffered bytes the marker makes 56 and the length still fits; after 56 it makes 57,
    // so a second block is needed.
    if (block_fill_ > BLOCK_LEN - 8) {
        memset(block_ + block_fill_, 0, BLOCK_LEN - block_fill_);
        compress(block_);
        block_fill_ = 0;
    }
    memset(block_ + block_fill_, 0, BLOCK_LEN - 8 - block_fill_);
    store_be32(block_ + 56, uint32_t(bit_len >> 32));
    store_be32(block_ + 60, uint32_t(bit_len));
    compress(block_);
    for (int i = 0; i < 8; i++) {
        store_be32(digest + 4 * i, state_[i]);
    }
}
