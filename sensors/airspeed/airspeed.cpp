/*
 * Keeps the constructed front end as the singleton that NV::airspeed() hands out.
 */
#include "sensors/airspeed/airspeed.h"

NV_Airspeed *NV_Airspeed::_singleton;

const NV_Param::GroupInfo NV_Airspeed::var_info[] = {
    PARAM_TABLE_END,
};

NV_Airspeed::NV_Airspeed()
{
    _singleton = this;
}

NV_Airspeed *NV::airspeed()
{
    return NV_Airspeed::get_singleton();
}
