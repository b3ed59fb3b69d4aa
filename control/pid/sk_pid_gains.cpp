/*
 * Holds the parameter table and filter coefficients that the derived controllers share.
 */
#include "control/pid/sk_pid_gains.h"

#include "control/pid/pid_param_rows.h"

// Each row takes its default from a member of the same object, so two controllers can use this one
// table with different defaults.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_PIDGains::var_info[] = {
    SK_PARAM_ROW_OBJECT_DEFAULT("P", 0, SK_PIDGains, _kp, default_kp),
    SK_PARAM_ROW_OBJECT_DEFAULT("I", 1, SK_PIDGains, _ki, default_ki),
    SK_PARAM_ROW_OBJECT_DEFAULT("IMAX", 2, SK_PIDGains, _kimax, default_kimax),
    SK_PARAM_ROW_OBJECT_DEFAULT("FLTE", 3, SK_PIDGains, _filt_E_hz, default_filt_E_hz),
    SK_PARAM_ROW_OBJECT_DEFAULT("D", 4, SK_PIDGains, _kd, default_kd),
    SK_PARAM_ROW_OBJECT_DEFAULT("FLTD", 5, SK_PIDGains, _filt_D_hz, default_filt_D_hz),
    SK_PARAM_ROW_OBJECT_DEFAULT("FF", 6, SK_PIDGains, _kff, default_kff),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_PIDGains::SK_PIDGains(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
                         float initial_filt_E_hz, float initial_filt_D_hz)
    : default_kp(initial_p),
      default_ki(initial_i),
      default_kd(initial_d),
      default_kff(initial_ff),
      default_kimax(initial_imax),
      default_filt_E_hz(initial_filt_E_hz),
      default_filt_D_hz(initial_filt_D_hz)
{
    // The default members must be filled before this call, because the table's rows refer to them;
    // the initialiser list above does that.
    NV_Param::setup_object_defaults(this, var_info);
}

float SK_PIDGains::get_filt_E_alpha(float dt) const
{
    // Worked out on each call from the present parameter, so a changed cutoff applies at the next
    // step.
    return calc_lowpass_alpha_dt(dt, _filt_E_hz);
}

float SK_PIDGains::get_filt_D_alpha(float dt) const
{
    return calc_lowpass_alpha_dt(dt, _filt_D_hz);
}
