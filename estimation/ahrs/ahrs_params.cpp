#include "estimation/ahrs/ahrs.h"

// Group indices 15, 16 and 17 held the angles of the retired custom board orientation;
// init hands them to the custom rotations.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_AHRS::var_info[] = {
    PARAM_ROW("GPS_GAIN", 2, NV_AHRS, params.gps_gain, 1.0f),
    PARAM_ROW("GPS_USE", 3, NV_AHRS, params.gps_use, 1),
    PARAM_ROW("YAW_P", 4, NV_AHRS, params.kp_yaw, 0.2f),
    PARAM_ROW("RP_P", 5, NV_AHRS, params.kp, 0.2f),
    PARAM_ROW("WIND_MAX", 6, NV_AHRS, params.wind_max, 0),
    PARAM_ROW("TRIM", 8, NV_AHRS, params.trim, 0),
    PARAM_ROW("ORIENTATION", 9, NV_AHRS, params.board_orientation, 0),
    PARAM_ROW("COMP_BETA", 10, NV_AHRS, params.beta, 0.1f),
    PARAM_ROW("GPS_MINSATS", 11, NV_AHRS, params.gps_minsats, 6),
    PARAM_ROW("EKF_TYPE", 14, NV_AHRS, params.ekf_type, 3),
    PARAM_ROW("OPTIONS", 18, NV_AHRS, params.options, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH
