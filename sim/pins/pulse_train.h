// Pulse trains for a pad: the level a signal holds and for how long, step by step.
// Builders for the receiver signals an RC input pin sees: PPM-sum frames, serial bytes
// (8E2 and 8N1, on a normal or an inverted line), SBUS-like frames (a 100000-baud 8E2
// serial frame on an inverted line), and square waves.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

namespace sim::pins {

struct Step {
    uint8_t level;
    uint32_t duration_us;
};
using Train = std::vector<Step>;

// Total length of a train.
uint64_t train_length_us(const Train &train);

// One PPM-sum frame: for each channel a low separator pulse of `pulse_us`, then high
// for the rest of the channel's width; a last separator pulse; then high until
// `frame_us` (the sync gap). The time between two rising edges is a channel's width,
// and the frame's last interval the sync gap.
Train ppm_sum_frame(const std::vector<uint16_t> &widths_us, uint32_t frame_us = 22500, uint32_t pulse_us = 400);

constexpr size_t kSbusFrameLength = 25;
constexpr size_t kSbusChannels = 16;
using SbusFrame = std::array<uint8_t, kSbusFrameLength>;

// The 25 bytes of an SBUS frame: header 0x0F, 16 channels of 11 bits packed
// little-endian, the flags byte, end byte 0.
SbusFrame sbus_frame_bytes(const std::array<uint16_t, kSbusChannels> &raw, uint8_t flags);

// Serial bytes as a line level: per byte a start bit, 8 data bits (least significant
// first), an even parity bit and 2 stop bits, `bit_us` each. On an inverted line the
// idle level and the stop bits are low and the start bit is high.
Train serial_8e2(const uint8_t *bytes, size_t length, uint32_t bit_us, bool inverted);

// Serial bytes as a line level: per byte a start bit, 8 data bits (least significant
// first) and 1 stop bit at `baud`; a bit time that is not a whole number of us is kept on
// average by placing every edge at the nearest us of its exact time. On an inverted line
// the idle level and the stop bit are low and the start bit is high.
Train serial_8n1(const uint8_t *bytes, size_t length, uint32_t baud, bool inverted);

// Pads the train with `level` up to `length_us` (nothing when it is that long already).
void pad_to(Train &train, uint8_t level, uint64_t length_us);

// An SBUS-like frame: the bytes at 10 us a bit on an inverted line, then idle until
// `frame_us`.
Train sbus_frame(const std::array<uint16_t, kSbusChannels> &raw, uint8_t flags, uint32_t frame_us = 14000);

// `cycles` periods of high then low, `half_period_us` each.
Train square_wave(uint32_t half_period_us, uint32_t cycles);

}  // namespace sim::pins
