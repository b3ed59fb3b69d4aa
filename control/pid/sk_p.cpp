/*
 * Registers one proportional gain as a parameter whose default each object carries itself.
 */
#include "control/pid/sk_p.h"

#include "control/pid/pid_param_rows.h"

const NV_Param::GroupInfo SK_P::var_info[] = {
    SK_PARAM_ROW_OBJECT_DEFAULT("P", 0, SK_P, _kp, default_kp),
    PARAM_TABLE_END,
};

SK_P::SK_P(float initial_p) : default_kp(initial_p)
{
    NV_Param::setup_object_defaults(this, var_info);
}
