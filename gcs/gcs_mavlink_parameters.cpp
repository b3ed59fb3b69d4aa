/*
 * Describes a channel's stream rates to the parameter system, and has a new object take its
 * defaults from that table.
 */
#include "gcs/gcs_mavlink_parameters.h"

// The offset steps through streamRates by stream number, so stream 4 lies four entries past its
// start. The default rate is 0.
#define STREAM_RATE_ROW(name, stream)                                                                          \
    {name, int32_t(offsetof(GCS_MAVLINK_Parameters, streamRates) + (stream) * sizeof(NV_Int16)),             \
     NV_Param::DefaultOrGroup(0.0f), 0, stream, nv_var_type::INT16}

const NV_Param::GroupInfo GCS_MAVLINK_Parameters::var_info[] = {
    STREAM_RATE_ROW("RAW_SENS", STREAM_RAW_SENSORS),
    STREAM_RATE_ROW("EXT_STAT", STREAM_EXTENDED_STATUS),
    STREAM_RATE_ROW("RC_CHAN", STREAM_RC_CHANNELS),
    STREAM_RATE_ROW("RAW_CTRL", STREAM_RAW_CONTROLLER),
    STREAM_RATE_ROW("POSITION", STREAM_POSITION),
    STREAM_RATE_ROW("EXTRA1", STREAM_EXTRA1),
    STREAM_RATE_ROW("EXTRA2", STREAM_EXTRA2),
    STREAM_RATE_ROW("EXTRA3", STREAM_EXTRA3),
    STREAM_RATE_ROW("PARAMS", STREAM_PARAMS),
    STREAM_RATE_ROW("ADSB", STREAM_ADSB),
    PARAM_TABLE_END,
};

GCS_MAVLINK_Parameters::GCS_MAVLINK_Parameters()
{
    NV_Param::setup_object_defaults(this, var_info);
}
