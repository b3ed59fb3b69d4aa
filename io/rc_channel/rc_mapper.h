/*
 * Keeps the channel number of each flight axis as a parameter and reads it afresh at every getter
 * call, so a changed value takes effect at once.
 */
#pragma once

#include <stdint.h>

#include "core/param/param.h"

// Which RC input channels (1-based) carry roll, pitch, throttle and yaw.
class RCMapper {
public:
    RCMapper();
    RCMapper(const RCMapper &) = delete;
    RCMapper &operator=(const RCMapper &) = delete;

    static RCMapper *get_singleton() { return _singleton; }

    // These numbers count from 1, while RC_Channels::channel() counts from 0: a throttle() of 3
    // means channel(2).
    uint8_t roll() const { return uint8_t(_ch_roll.get()); }
    uint8_t pitch() const { return uint8_t(_ch_pitch.get()); }
    uint8_t throttle() const { return uint8_t(_ch_throttle.get()); }
    uint8_t yaw() const { return uint8_t(_ch_yaw.get()); }
    uint8_t forward() const { return uint8_t(_ch_forward.get()); }
    uint8_t lateral() const { return uint8_t(_ch_lateral.get()); }

    static const NV_Param::GroupInfo var_info[];

private:
    static RCMapper *_singleton;

    NV_Int8 _ch_roll;
    NV_Int8 _ch_pitch;
    NV_Int8 _ch_throttle;
    NV_Int8 _ch_yaw;
    NV_Int8 _ch_forward;
    NV_Int8 _ch_lateral;
};

namespace NV {
RCMapper *rcmap();
}
