/*
 * Converts between float and binary16 by integer arithmetic on the bit patterns, and packs scalars
 * into and out of payload bit streams. The typed put and get calls reduce a value to an unsigned
 * integer, which put_uint() and get_uint() cut into chunks of up to eight bits for put_bits() and
 * get_bits(). The writer does no bounds check, while the reader checks in get_uint() and stays
 * failed after the first overrun.
 */
#include "platform/dronecan/dronecan_bits.h"

#include <string.h>

namespace {

constexpr uint32_t FLOAT_INFINITY_BITS = 0x7F800000u;
// 65520 is halfway between 65504 and the next binary16 step: it and above overflow.
constexpr uint32_t FLOAT16_OVERFLOW_BITS = 0x477FF000u;
constexpr uint16_t FLOAT16_NAN = 0x7FFF;
constexpr uint16_t FLOAT16_INFINITY = 0x7C00;
constexpr uint16_t FLOAT16_MAX = 0x7BFF;

uint32_t float_bits(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

float float_from_bits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

uint64_t low_mask(uint8_t bits)
{
    return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}

}  // namespace

uint16_t dronecan_float16_from_float(float value, bool saturated)
{
    const uint32_t bits = float_bits(value);
    const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    if (magnitude > FLOAT_INFINITY_BITS) {
        return FLOAT16_NAN;
    }
    if (magnitude == FLOAT_INFINITY_BITS) {
        return sign | FLOAT16_INFINITY;
    }
    if (magnitude >= FLOAT16_OVERFLOW_BITS) {
        return sign | (saturated ? FLOAT16_MAX : FLOAT16_INFINITY);
    }
    const uint32_t exponent = magnitude >> 23;
    const uint32_t mantissa = magnitude & 0x7FFFFFu;
    // 113 is the float exponent of 2^-14, the smallest normal binary16. For 1.0f the exponent is
    // 127, so half is 15 << 10, or 0x3C00.
    if (exponent >= 113) {
        // Normal: rebias the exponent; a set first dropped bit rounds up (ties away),
        // a carry moving into the exponent as it should.
        const uint32_t half = ((exponent - 112) << 10) | (mantissa >> 13);
        return sign | uint16_t(half + ((mantissa >> 12) & 1u));
    }
    if (exponent == 0) {
        return sign;  // float zero or subnormal: far below the smallest binary16 step
    }
    // Subnormal binary16: the value in units of 2^-24, rounded half away from zero.
    const uint32_t shift = 126 - exponent;
    // At shift 24 the value is at least 2^-25, half a unit, and rounds to 1; beyond that it is
    // under half and gives zero.
    if (shift > 24) {
        return sign;
    }
    const uint32_t full = mantissa | 0x800000u;
    return sign | uint16_t((full + (uint32_t(1) << (shift - 1))) >> shift);
}

float dronecan_float16_to_float(uint16_t half)
{
    const uint32_t sign = uint32_t(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    if (exponent == 0x1F) {
        return float_from_bits(sign | FLOAT_INFINITY_BITS | (mantissa << 13));
    }
    if (exponent != 0) {
        return float_from_bits(sign | ((exponent + 112) << 23) | (mantissa << 13));
    }
    if (mantissa == 0) {
        return float_from_bits(sign);
    }
    // Subnormal: normalise into a float exponent.
    uint32_t float_exponent = 113;
    // Each doubling of the mantissa costs one exponent step: pattern 0x0001 takes ten shifts and
    // ends at exponent 103, which is 2^-24.
    while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        float_exponent--;
    }
    return float_from_bits(sign | (float_exponent << 23) | ((mantissa & 0x3FFu) << 13));
}

void DroneCANWriter::put_bits(uint8_t value, uint8_t bits)
{
    const uint32_t byte = bit_ / 8;
    const uint32_t shift = bit_ % 8;
    // A byte is cleared when first entered, so the caller's buffer may start with any content.
    if (shift == 0) {
        buffer_[byte] = 0;
    }
    // The window spans two bytes, with the field placed after the bits already used. Writing the 5
    // bits 10110 at bit 6 gives 0x02C0: 10 ends this byte and 110 begins the next.
    const uint16_t window = uint16_t(uint16_t(value & low_mask(bits)) << (16 - bits - shift));
    buffer_[byte] |= uint8_t(window >> 8);
    if (shift + bits > 8) {
        buffer_[byte + 1] = uint8_t(window);
    }
    bit_ += bits;
}

void DroneCANWriter::put_uint(uint64_t value, uint8_t bits, bool saturated)
{
    if (saturated && bits < 64 && value > low_mask(bits)) {
        value = low_mask(bits);
    }
    // Low byte first: 12 bits of 0xABC on a byte boundary become BC A0.
    while (bits > 0) {
        const uint8_t chunk = bits < 8 ? bits : 8;
        put_bits(uint8_t(value), chunk);
        value >>= 8;
        bits = uint8_t(bits - chunk);
    }
}

void DroneCANWriter::put_int(int64_t value, uint8_t bits, bool saturated)
{
    if (saturated && bits < 64) {
        const int64_t highest = int64_t(low_mask(uint8_t(bits - 1)));
        const int64_t lowest = -highest - 1;
        value = value > highest ? highest : value < lowest ? lowest : value;
    }
    // Passed on unsaturated: an unsigned clamp would see a negative value as huge and write all
    // ones.
    put_uint(uint64_t(value), bits);
}

void DroneCANWriter::put_float32(float value, bool)
{
    // A float field of the native width: nothing to round or saturate.
    put_uint(float_bits(value), 32);
}

void DroneCANWriter::put_float64(double value, bool)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    put_uint(bits, 64);
}

uint8_t DroneCANReader::get_bits(uint8_t bits)
{
    const uint32_t byte = bit_ / 8;
    const uint32_t shift = bit_ % 8;
    uint16_t window = uint16_t(payload_[byte] << 8);
    // The next byte is touched only when the field crosses into it, so a field ending at the
    // payload's last bit reads nothing beyond.
    if (shift + bits > 8) {
        window |= payload_[byte + 1];
    }
    bit_ += bits;
    return uint8_t((window >> (16 - bits - shift)) & low_mask(bits));
}

uint64_t DroneCANReader::get_uint(uint8_t bits)
{
    if (!ok_ || bits > remaining()) {
        ok_ = false;
        return 0;
    }
    uint64_t value = 0;
    for (uint8_t done = 0; done < bits; done = uint8_t(done + 8)) {
        const uint8_t chunk = uint8_t(bits - done) < 8 ? uint8_t(bits - done) : 8;
        value |= uint64_t(get_bits(chunk)) << done;
    }
    return value;
}

int64_t DroneCANReader::get_int(uint8_t bits)
{
    const uint64_t value = get_uint(bits);
    // Copies the sign bit upwards: the 5 bits 11110 read as 30 and become -2. A failed read is 0
    // and stays 0.
    if (bits < 64 && (value >> (bits - 1)) & 1u) {
        return int64_t(value | ~low_mask(bits));
    }
    return int64_t(value);
}

float DroneCANReader::get_float32()
{
    return float_from_bits(uint32_t(get_uint(32)));
}

double DroneCANReader::get_float64()
{
    const uint64_t bits = get_uint(64);
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}
