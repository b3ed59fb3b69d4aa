/*
 * Ties each RPMn_ setting to its member and its default, which the constructor loads through the
 * same table.
 */
#include "sensors/rpm/rpm_params.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_RPM_Params::var_info[] = {
    PARAM_ROW("TYPE", 1, NV_RPM_Params, type, 0),
    PARAM_ROW("SCALING", 2, NV_RPM_Params, scaling, 1.0f),
    PARAM_ROW("MAX", 3, NV_RPM_Params, maximum, 100000),
    PARAM_ROW("MIN", 4, NV_RPM_Params, minimum, 10),
    PARAM_ROW("MIN_QUAL", 5, NV_RPM_Params, quality_min, 0.5f),
    PARAM_ROW("PIN", 6, NV_RPM_Params, pin, -1),
    PARAM_ROW("ESC_MASK", 7, NV_RPM_Params, esc_mask, 0),
    PARAM_ROW("ESC_INDEX", 8, NV_RPM_Params, esc_telem_outbound_index, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_RPM_Params::NV_RPM_Params()
{
    // The defaults leave a sensor off: type 0 is RPM_TYPE_NONE, and pin -1 attaches no interrupt.
    NV_Param::setup_object_defaults(this, var_info);
}
