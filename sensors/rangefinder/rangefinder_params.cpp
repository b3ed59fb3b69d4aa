/*
 * Ties the name and number of each rangefinder setting to a member and its default, and applies
 * the defaults when an instance's settings are constructed.
 */
#include "sensors/rangefinder/rangefinder_params.h"

// A STOP_PIN of -1 means no pin. SCALING's 3.0 suits analog sensors; the PWM and serial LV drivers
// set their own default.
const NV_Param::GroupInfo NV_RangeFinder_Params::var_info[] = {
    PARAM_ROW_FLAGS("TYPE", 1, NV_RangeFinder_Params, type, 0, NV_Param::FLAG_ENABLE),
    PARAM_ROW("PIN", 2, NV_RangeFinder_Params, pin, -1),
    PARAM_ROW("SCALING", 3, NV_RangeFinder_Params, scaling, 3.0f),
    PARAM_ROW("OFFSET", 4, NV_RangeFinder_Params, offset, 0.0f),
    PARAM_ROW("FUNCTION", 5, NV_RangeFinder_Params, function, 0),
    PARAM_ROW("MIN_CM", 6, NV_RangeFinder_Params, min_distance_cm, 20),
    PARAM_ROW("MAX_CM", 7, NV_RangeFinder_Params, max_distance_cm, 700),
    PARAM_ROW("STOP_PIN", 8, NV_RangeFinder_Params, stop_pin, -1),
    PARAM_ROW("RMETRIC", 9, NV_RangeFinder_Params, ratiometric, 1),
    PARAM_ROW("PWRRNG", 10, NV_RangeFinder_Params, powersave_range, 0),
    PARAM_ROW("GNDCLEAR", 11, NV_RangeFinder_Params, ground_clearance_cm, 10),
    PARAM_ROW("ADDR", 12, NV_RangeFinder_Params, address, 0),
    PARAM_ROW("POS", 13, NV_RangeFinder_Params, pos_offset, 0.0f),
    PARAM_ROW("ORIENT", 14, NV_RangeFinder_Params, orientation, 25),
    PARAM_TABLE_END,
};

NV_RangeFinder_Params::NV_RangeFinder_Params()
{
    // Drivers receive this object by reference, so their own defaults come after the table's.
    NV_Param::setup_object_defaults(this, var_info);
}
