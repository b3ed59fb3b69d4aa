// The analogue video transmitter's settings: frequency, band, channel, power and pit mode
// (the transmitter's minimum-power standby) as parameters. The configured power is kept
// on one of a fixed list of power levels, pit mode can follow the arming state, and a
// six-position switch chooses the power. Receivers that carry the transmitter's settings
// from the pilot's radio write them through the same parameters.
#pragma once

#include <stdint.h>

#include "core/param/param.h"

class NV_VideoTX {
public:
    // A power level of the transmitter; `active` NOT_AVAILABLE marks a level it lacks.
    struct PowerLevel {
        uint8_t level;
        uint16_t mw;
        uint8_t dbm;
        uint8_t dac;
        uint32_t active;
    };
    static constexpr uint32_t NOT_AVAILABLE = 2;
    static constexpr uint8_t NUM_POWER_LEVELS = 10;
    // Shared by the system and writable: a transmitter's driver marks what it lacks.
    static PowerLevel _power_levels[NUM_POWER_LEVELS];

    // Option bits.
    static constexpr int16_t OPTION_PITMODE = 1 << 0;
    static constexpr int16_t OPTION_PITMODE_UNTIL_ARM = 1 << 1;
    static constexpr int16_t OPTION_PITMODE_ON_DISARM = 1 << 2;

    // A second one stops the system.
    NV_VideoTX();
    ~NV_VideoTX();
    NV_VideoTX(const NV_VideoTX &) = delete;
    NV_VideoTX &operator=(const NV_VideoTX &) = delete;

    static NV_VideoTX *get_singleton() { return _singleton; }

    // Snaps the configured power down onto a level and takes the parameters as the
    // transmitter's current settings; false when done before.
    bool init();
    // Twice a second: pit mode following the arming state, and a power the transmitter
    // lacks set back.
    void update();
    // The power a six-position switch's position (0-5) selects; the lowest position is
    // pit mode, only while disarmed.
    void change_power(int8_t position);

    bool enabled() const { return _enabled.get() != 0; }
    uint16_t get_configured_power_mw() const { return uint16_t(_power_mw.get()); }
    int8_t get_configured_band() const { return _band.get(); }
    int8_t get_configured_channel() const { return _channel.get(); }
    int16_t get_configured_options() const { return _options.get(); }
    uint16_t get_configured_frequency_mhz() const { return uint16_t(_frequency_mhz.get()); }
    // Each sets and saves its parameter when the value changes.
    void set_configured_power_mw(uint16_t mw);
    void set_configured_band(int8_t band) { _band.set_and_save_ifchanged(band); }
    void set_configured_channel(int8_t channel) { _channel.set_and_save_ifchanged(channel); }
    void set_configured_options(int16_t options) { _options.set_and_save_ifchanged(options); }

    // The first level whose power is the configured one, else 0.
    uint8_t find_current_power() const;
    // The level the transmitter is taken to use.
    uint8_t current_power_level() const { return uint8_t(_current_power); }

    static const NV_Param::GroupInfo var_info[];

private:
    static bool available(uint8_t level) { return _power_levels[level].active != NOT_AVAILABLE; }
    void snap_power_to_level();
    void follow_arming();

    static NV_VideoTX *_singleton;

    NV_Int16 _frequency_mhz;
    uint16_t _current_frequency = 0;
    NV_Int16 _power_mw;
    uint16_t _current_power = 0;
    NV_Int16 _max_power_mw;
    NV_Int8 _band;
    int16_t _current_band = 0;
    NV_Int8 _channel;
    uint8_t _current_channel = 0;
    NV_Int16 _options;
    uint16_t _current_options = 0;
    NV_Int8 _enabled;
    bool _current_enabled = false;
    bool _initialized = false;
};

namespace NV {
NV_VideoTX *vtx();
}
