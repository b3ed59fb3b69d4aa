/*
 * Measures each channel as the sum of one call's two widths and hands the collected channels on at
 * a sync gap or when the array is full.
 */
#include "io/rc_protocol/rc_protocol_ppmsum.h"

namespace {

constexpr uint32_t PPM_SYNC_GAP_US = 2700;
constexpr uint32_t PPM_MIN_PULSE_US = 701;
constexpr uint32_t PPM_MAX_PULSE_US = 2299;
constexpr int8_t PPM_MIN_CHANNELS = 5;

}  // namespace

void NV_RCProtocol_PPMSum::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    if (width_s0 == 0 || width_s1 == 0) {
        channel_counter = -1;  // edges were lost
        return;
    }
    // Added in 64 bits so that two long widths cannot wrap into a short one.
    const uint64_t width = uint64_t(width_s0) + width_s1;
    if (width >= PPM_SYNC_GAP_US) {
        if (channel_counter >= PPM_MIN_CHANNELS) {
            add_input(uint8_t(channel_counter), pulses, false);
        }
        channel_counter = 0;
        return;
    }
    if (channel_counter == -1) {
        return;
    }
    if (width >= PPM_MIN_PULSE_US && width <= PPM_MAX_PULSE_US) {
        pulses[channel_counter++] = uint16_t(width);
    }
    if (channel_counter == MAX_RCIN_CHANNELS) {
        add_input(MAX_RCIN_CHANNELS, pulses, false);
        // Further widths are ignored until a gap, which keeps the index inside the array.
        channel_counter = -1;
    }
}
