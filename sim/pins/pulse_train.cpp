/*
 * Builds the trains that stand for receiver signals. Each builder appends levels through one
 * helper, which drops empty steps and merges equal neighbours, so a step boundary in a built train
 * is a real edge. Frames of fixed length are laid out first and then padded with their idle level,
 * which leaves a train that is already too long as it is.
 */
#include "sim/pins/pulse_train.h"

namespace sim::pins {

namespace {

// Appends a level, merging it into the last step when the level does not change.
void hold(Train &train, uint8_t level, uint32_t duration_us)
{
    if (duration_us == 0) {
        return;
    }
    // Two equal bits in a row thus become one longer step, with no edge between them.
    if (!train.empty() && train.back().level == level) {
        train.back().duration_us += duration_us;
    } else {
        train.push_back(Step{level, duration_us});
    }
}

}  // namespace

void pad_to(Train &train, uint8_t level, uint64_t length_us)
{
    const uint64_t used = train_length_us(train);
    if (used < length_us) {
        hold(train, level, uint32_t(length_us - used));
    }
}

uint64_t train_length_us(const Train &train)
{
    uint64_t total = 0;
    for (const Step &step : train) {
        total += step.duration_us;
    }
    return total;
}

Train ppm_sum_frame(const std::vector<uint16_t> &widths_us, uint32_t frame_us, uint32_t pulse_us)
{
    Train train;
    for (uint16_t width : widths_us) {
        hold(train, 0, pulse_us);
        // A 1500 us channel with a 400 us pulse stays high for 1100 us. The comparison keeps a
        // width below the pulse from wrapping around.
        hold(train, 1, width > pulse_us ? width - pulse_us : 0);
    }
    hold(train, 0, pulse_us);  // the pulse that ends the last channel
    pad_to(train, 1, frame_us);
    return train;
}

SbusFrame sbus_frame_bytes(const std::array<uint16_t, kSbusChannels> &raw, uint8_t flags)
{
    SbusFrame frame{};
    frame[0] = 0x0F;
    uint32_t bit = 0;
    for (uint16_t value : raw) {
        for (uint8_t i = 0; i < 11; i++, bit++) {
            if ((value >> i) & 1u) {
                // Channels run on across byte borders: bit 0 of the second channel is bit 11
                // overall, so it lands in bit 3 of frame[2].
                frame[1 + bit / 8] |= uint8_t(1u << (bit % 8));
            }
        }
    }
    frame[23] = flags;
    frame[24] = 0x00;
    return frame;
}

Train serial_8e2(const uint8_t *bytes, size_t length, uint32_t bit_us, bool inverted)
{
    const uint8_t mark = inverted ? 0 : 1;  // the idle and stop level
    const uint8_t space = mark ^ 1u;
    Train train;
    for (size_t n = 0; n < length; n++) {
        hold(train, space, bit_us);
        uint8_t parity = 0;
        for (uint8_t i = 0; i < 8; i++) {
            const uint8_t b = (bytes[n] >> i) & 1u;
            parity ^= b;
            hold(train, b != 0 ? mark : space, bit_us);
        }
        // Makes the count of ones even: 0x07 has three, so its parity bit is a mark.
        hold(train, parity != 0 ? mark : space, bit_us);
        hold(train, mark, 2 * bit_us);
    }
    return train;
}

Train serial_8n1(const uint8_t *bytes, size_t length, uint32_t baud, bool inverted)
{
    const uint8_t mark = inverted ? 0 : 1;
    Train train;
    uint64_t placed_us = 0;  // where the train ends so far
    uint64_t bit = 0;        // bits sent so far
    // Holds `level` until the nearest us of the end of bit number `bit`.
    auto bit_at = [&](uint8_t level) {
        bit++;
        // Rounding the running total keeps errors from adding up: at 115200 baud the first two
        // bits end at 9 and 17 us, so they last 9 and 8 us.
        const uint64_t end_us = (bit * 2000000 / baud + 1) / 2;
        hold(train, level, uint32_t(end_us - placed_us));
        placed_us = end_us;
    };
    for (size_t n = 0; n < length; n++) {
        bit_at(mark ^ 1u);
        for (uint8_t i = 0; i < 8; i++) {
            bit_at(((bytes[n] >> i) & 1u) != 0 ? mark : uint8_t(mark ^ 1u));
        }
        bit_at(mark);
    }
    return train;
}

Train sbus_frame(const std::array<uint16_t, kSbusChannels> &raw, uint8_t flags, uint32_t frame_us)
{
    const SbusFrame bytes = sbus_frame_bytes(raw, flags);
    Train train = serial_8e2(bytes.data(), bytes.size(), 10, true);
    // 25 bytes of 12 bits take 3000 us, so the default frame idles low for 11000 us more, merged
    // with the last stop bits.
    pad_to(train, 0, frame_us);
    return train;
}

Train square_wave(uint32_t half_period_us, uint32_t cycles)
{
    Train train;
    for (uint32_t i = 0; i < cycles; i++) {
        hold(train, 1, half_period_us);
        hold(train, 0, half_period_us);
    }
    return train;
}

}  // namespace sim::pins
