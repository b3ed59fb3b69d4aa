/*
 * Lists the moving-baseline type and offset as parameters and has the constructor apply the
 * table's defaults.
 */
#include "sensors/gps/gps_moving_base.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo MovingBase::var_info[] = {
    PARAM_ROW_FLAGS("TYPE", 1, MovingBase, type, 0, NV_Param::FLAG_ENABLE),
    PARAM_ROW("OFS", 2, MovingBase, base_offset, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

MovingBase::MovingBase()
{
    NV_Param::setup_object_defaults(this, var_info);
}
