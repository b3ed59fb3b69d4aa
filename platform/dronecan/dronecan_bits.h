#pragma once

#include <stddef.h>
#include <stdint.h>

// Bit streams of DroneCAN payloads. Bytes fill from their most significant bit down; a
// scalar goes out as its low bytes first (each from its top bit), its last N mod 8 bits
// being its most significant ones.

// IEEE binary16 from a float: nearest value, ties away from zero (as peers round), with
// subnormals kept. An overflow gives +-65504 when saturated and infinity otherwise;
// infinity stays infinity and NaN stays NaN.
uint16_t dronecan_float16_from_float(float value, bool saturated);
// The exact float of a binary16 pattern.
float dronecan_float16_to_float(uint16_t half);

// Writes a payload into a caller's buffer large enough for the type's largest encoding.
class DroneCANWriter {
public:
    explicit DroneCANWriter(uint8_t *buffer) : buffer_(buffer) {}

    // The low `bits` bits of `value` (1..64); saturated clamps to the field's range first.
    void put_uint(uint64_t value, uint8_t bits, bool saturated = false);
    void put_int(int64_t value, uint8_t bits, bool saturated);
    void put_float16(float value, bool saturated) { put_uint(dronecan_float16_from_float(value, saturated), 16); }
    void put_float32(float value, bool saturated);
    void put_float64(double value, bool saturated);

    // Payload length so far in whole bytes (the last one zero-padded).
    uint32_t bytes() const { return (bit_ + 7) / 8; }

private:
    void put_bits(uint8_t value, uint8_t bits);

    uint8_t *buffer_;
    uint32_t bit_ = 0;
};

// Reads a received payload. A read past its end marks the reader failed and gives zeros.
class DroneCANReader {
public:
    DroneCANReader(const uint8_t *payload, uint16_t length) : payload_(payload), bits_(uint32_t(length) * 8) {}

    uint64_t get_uint(uint8_t bits);
    int64_t get_int(uint8_t bits);
    float get_float16() { return dronecan_float16_to_float(uint16_t(get_uint(16))); }
    float get_float32();
    double get_float64();
    void skip(uint8_t bits) { (void)get_uint(bits); }

    uint32_t remaining() const { return bits_ - bit_; }
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

private:
    uint8_t get_bits(uint8_t bits);

    const uint8_t *payload_;
    uint32_t bits_;
    uint32_t bit_ = 0;
    bool ok_ = true;
};
