#pragma once

#include <stdint.h>

// The video transmitter's settings that receivers carry from the pilot's transmitter:
// band, channel, options (bit 0 pit mode) and the configured power. Held in memory here
// until the video-transmitter library, with its parameters, takes this place behind
// NV::vtx(); each setter stands for that library's "set and save when changed".
class NV_VideoTX {
public:
    int8_t get_configured_band() const { return band; }
    int8_t get_configured_channel() const { return channel; }
    int16_t get_configured_options() const { return options; }
    uint16_t get_configured_power_mw() const { return power_mw; }

    void set_configured_band(int8_t value) { band = value; }
    void set_configured_channel(int8_t value) { channel = value; }
    void set_configured_options(int16_t value) { options = value; }
    void set_configured_power_mw(uint16_t value) { power_mw = value; }

private:
    int8_t band = 0;
    int8_t channel = 0;
    int16_t options = 0;
    uint16_t power_mw = 0;
};

namespace NV {
NV_VideoTX &vtx();
}
