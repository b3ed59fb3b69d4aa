#include "vehicle/rc_channel_raviri.h"

#include "vehicle/raviri.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo RC_Channels_Raviri::var_info[] = {
    RC_CHANNELS_VAR_INFO_ROWS(RC_Channels_Raviri, obj_channels, RC_Channel_Raviri),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

bool RC_Channels_Raviri::in_rc_failsafe() const
{
    return raviri.failsafe.radio;
}

bool RC_Channels_Raviri::has_valid_input() const
{
    return !in_rc_failsafe();
}

int8_t RC_Channels_Raviri::flight_mode_channel_number() const
{
    return raviri.g.flight_mode_chan.get();
}

void RC_Channel_Raviri::mode_switch_changed(int8_t position)
{
    if (position < 0 || position >= Raviri::NUM_FLIGHT_MODES) {
        return;
    }
    const NV_Int8 *modes = &raviri.g.flight_mode1;
    if (!raviri.set_mode(Mode::Number(modes[position].get()), ModeReason::RC_SWITCH)) {
        return;
    }
    RC_Channels &channels = rc();
    if (channels.find_channel_for_option(AUX_FUNC(AUX_SIMPLE_MODE)) != nullptr ||
        channels.find_channel_for_option(AUX_FUNC(AUX_SUPERSIMPLE_MODE)) != nullptr) {
        return;
    }
    const uint8_t bit = uint8_t(1U << position);
    if (raviri.g.super_simple & bit) {
        raviri.set_simple_mode(2);
    } else {
        raviri.set_simple_mode((raviri.g.simple_modes & bit) ? 1 : 0);
    }
}
