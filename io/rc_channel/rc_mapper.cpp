/*
 * Binds each flight axis to an input channel through a parameter table, whose last column is the
 * default; the constructor registers the object and then loads those defaults into it.
 */
#include "io/rc_channel/rc_mapper.h"

#include "board/hal/system.h"

RCMapper *RCMapper::_singleton;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo RCMapper::var_info[] = {
    PARAM_ROW("ROLL", 0, RCMapper, _ch_roll, 1),
    PARAM_ROW("PITCH", 1, RCMapper, _ch_pitch, 2),
    PARAM_ROW("THROTTLE", 2, RCMapper, _ch_throttle, 3),
    PARAM_ROW("YAW", 3, RCMapper, _ch_yaw, 4),
    // Forward and lateral thrust channels, not used by a multirotor.
    PARAM_ROW_FLAGS("FORWARD", 4, RCMapper, _ch_forward, 6, NV_Param::FLAG_HIDDEN),
    PARAM_ROW_FLAGS("LATERAL", 5, RCMapper, _ch_lateral, 7, NV_Param::FLAG_HIDDEN),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

RCMapper::RCMapper()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("RCMapper must be singleton");
    }
    // From here on NV::rcmap() finds the mapper; before the first construction it returns null.
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}

RCMapper *NV::rcmap()
{
    return RCMapper::get_singleton();
}
