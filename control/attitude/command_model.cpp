#include "control/attitude/command_model.h"

#include "control/pid/pid_param_rows.h"

const NV_Param::GroupInfo SK_CommandModel::var_info[] = {
    // Rate at full stick, deg/s.
    SK_PARAM_ROW_OBJECT_DEFAULT("RATE", 1, SK_CommandModel, rate, default_rate),
    // Stick exponential, 0 linear.
    SK_PARAM_ROW_OBJECT_DEFAULT("EXPO", 2, SK_CommandModel, expo, default_expo),
    // Time constant of the rate response, s; 0 none.
    SK_PARAM_ROW_OBJECT_DEFAULT("RATE_TC", 3, SK_CommandModel, rate_tc, default_rate_tc),
    PARAM_TABLE_END,
};

SK_CommandModel::SK_CommandModel(float initial_rate, float initial_expo, float initial_tc)
    : default_rate_tc(initial_tc), default_rate(initial_rate), default_expo(initial_expo)
{
    NV_Param::setup_object_defaults(this, var_info);
}
