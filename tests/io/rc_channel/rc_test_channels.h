// The RC library's own test pair: the least a vehicle adds to the library's channels (the
// channel list, the failsafe and the flight-mode channel), noting what the library asks
// of it, with the parameter rows at the vehicle's keys: the channels in the second
// parameter block at index 17. The vehicle's own pair is tested on the vehicle.
#pragma once

#include <stdint.h>

#include <vector>

#include "core/param/param.h"
#include "io/rc_channel/rc_channels.h"

namespace rc_test {

using AUX_FUNC = RC_Channel::AUX_FUNC;
using AuxSwitchPos = RC_Channel::AuxSwitchPos;

// A channel with no functions of its own: it notes every function it is asked to perform
// and every flight-mode switch change.
class TestChannel : public RC_Channel {
public:
    struct Call {
        uint16_t option;
        uint8_t position;
        bool operator==(const Call &o) const { return option == o.option && position == o.position; }
    };
    std::vector<Call> calls;
    std::vector<int8_t> mode_changes;

    bool do_aux_function(AUX_FUNC ch_option, AuxSwitchPos position) override
    {
        calls.push_back({uint16_t(ch_option), uint8_t(position)});
        return RC_Channel::do_aux_function(ch_option, position);
    }
    void mode_switch_changed(int8_t position) override { mode_changes.push_back(position); }
};

class TestChannels : public RC_Channels {
public:
    RC_Channel *channel(uint8_t chan) override { return chan < present ? &obj_channels[chan] : nullptr; }
    bool in_rc_failsafe() const override { return failsafe; }
    bool has_valid_input() const override { return !failsafe; }
    int8_t flight_mode_channel_number() const override { return flight_mode_channel_number_value; }

    TestChannel obj_channels[NUM_RC_CHANNELS];
    // How many channels the vehicle has (channel() is null past them).
    uint8_t present = NUM_RC_CHANNELS;
    bool failsafe = false;
    int8_t flight_mode_channel_number_value = 5;  // FLTMODE_CH's default

    static const NV_Param::GroupInfo var_info[];
};

// The vehicle's second parameter block, with the RC channels in it.
struct ParametersG2 {
    TestChannels rc_channels;
    static const NV_Param::GroupInfo var_info[];
};

}  // namespace rc_test
