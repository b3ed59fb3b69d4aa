#pragma once

#include <stdint.h>

#include "core/param/param.h"
#include "io/rc_channel/rc_channels.h"

// The vehicle's RC channels: the flight-mode switch selects FLTMODE1..6 on the channel
// FLTMODE_CH names.
class RC_Channel_Raviri : public RC_Channel {
public:
    // The vehicle's own function numbers that the mode switch looks for.
    static constexpr uint16_t AUX_SIMPLE_MODE = 3;
    static constexpr uint16_t AUX_SUPERSIMPLE_MODE = 13;

    void mode_switch_changed(int8_t position) override;
};

class RC_Channels_Raviri : public RC_Channels {
public:
    RC_Channel *channel(uint8_t chan) override { return chan < NUM_RC_CHANNELS ? &obj_channels[chan] : nullptr; }
    bool in_rc_failsafe() const override;
    bool has_valid_input() const override;
    int8_t flight_mode_channel_number() const override;

    static const NV_Param::GroupInfo var_info[];

    RC_Channel_Raviri obj_channels[NUM_RC_CHANNELS];
};
