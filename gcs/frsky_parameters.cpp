#include "gcs/frsky_parameters.h"

NV_Frsky_Parameters *NV_Frsky_Parameters::_singleton;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Frsky_Parameters::var_info[] = {
    // S.Port sensor ids 0-27 of the passthrough, -1 for none: the transmitter's uplink,
    // the two extra downlinks, and the downlink that carries the position words.
    PARAM_ROW("UPLINK_ID", 1, NV_Frsky_Parameters, _uplink_id, 13),
    PARAM_ROW("DNLINK1_ID", 2, NV_Frsky_Parameters, _dnlink1_id, 20),
    PARAM_ROW("DNLINK2_ID", 3, NV_Frsky_Parameters, _dnlink2_id, 7),
    PARAM_ROW("DNLINK_ID", 4, NV_Frsky_Parameters, _dnlink_id, 27),
    // Bit 0: the speed word alternates between ground speed and airspeed.
    PARAM_ROW("OPTIONS", 5, NV_Frsky_Parameters, _options, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Frsky_Parameters::NV_Frsky_Parameters()
{
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}
