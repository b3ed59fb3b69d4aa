#include "io/camera/camera_params.h"

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Camera_Params::var_info[] = {
    // 0 none, 1 servo, 2 relay.
    PARAM_ROW_FLAGS("TYPE", 1, NV_Camera_Params, type, 0, NV_Param::FLAG_ENABLE),
    // How long the trigger is held, s.
    PARAM_ROW("DURATION", 2, NV_Camera_Params, trigger_duration, 0.1f),
    // The trigger servo's pulse while triggering and at rest, us.
    PARAM_ROW("SERVO_ON", 3, NV_Camera_Params, servo_on_pwm, 1300),
    PARAM_ROW("SERVO_OFF", 4, NV_Camera_Params, servo_off_pwm, 1100),
    // A picture every time the vehicle has moved this far, m; 0 off.
    PARAM_ROW("TRIGG_DIST", 5, NV_Camera_Params, trigg_dist, 0.0f),
    // The relay's level while triggering: non-zero on.
    PARAM_ROW("RELAY_ON", 6, NV_Camera_Params, relay_on, 1),
    // The shortest time between pictures, s.
    PARAM_ROW("INTRVAL_MIN", 7, NV_Camera_Params, interval_min, 0.0f),
    // The GPIO pin of the shutter feedback (below 1: none) and the level that marks the
    // shutter moment (1 high, 0 low).
    PARAM_ROW("FEEDBAK_PIN", 8, NV_Camera_Params, feedback_pin, -1),
    PARAM_ROW("FEEDBAK_POL", 9, NV_Camera_Params, feedback_polarity, 1),
    // Bit 0: record video while armed.
    PARAM_ROW("OPTIONS", 10, NV_Camera_Params, options, 0),
    // Kept for the mount and the field of view; nothing here reads them.
    PARAM_ROW("MNT_INST", 11, NV_Camera_Params, mount_instance, 0),
    PARAM_ROW("HFOV", 12, NV_Camera_Params, hfov, 0.0f),
    PARAM_ROW("VFOV", 13, NV_Camera_Params, vfov, 0.0f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Camera_Params::NV_Camera_Params()
{
    NV_Param::setup_object_defaults(this, var_info);
}
