/*
 * Names the second block of vehicle parameters and carries values stored by older firmware over to
 * today's names. The constructor fills the members with the defaults of var_info and var_info2,
 * and var_info reaches var_info2 through its row at index 61. In param_conversion,
 * conversion_table and convert_lgr_parameters serve Raviri::convert_parameters, while
 * convert_pid_parameters is a separate step that needs the controllers to exist. Each conversion
 * row pairs an old storage key and group element with a current name, so renaming a parameter
 * means renaming it here too.
 */
#include "vehicle/parameters.h"

#include <stdio.h>

#include "control/autotune/autotune_multi.h"
#include "io/srv_channel/srv_channel.h"
#include "vehicle/mode_flowhold.h"

namespace {

// The command models' defaults: roll and pitch 360 deg/s with expo 0.3, yaw 202.5 deg/s.
constexpr float ACRO_RP_RATE_DEFAULT = 360.0f;
constexpr float ACRO_RP_EXPO_DEFAULT = 0.3f;
constexpr float YAW_RATE_DEFAULT = 202.5f;

}  // namespace

// Keeps the address of `button`, not a copy, so the buttons must outlive this object.
// mode_flowhold_ptr and autotune_ptr stay null until the vehicle sets them.
ParametersG2::ParametersG2(NV_Button &button)
    : button_ptr(&button),
      smart_rtl(false),
      command_model_acro_rp(ACRO_RP_RATE_DEFAULT, ACRO_RP_EXPO_DEFAULT, 0.0f),
      command_model_acro_y(YAW_RATE_DEFAULT, 0.0f, 0.0f),
      command_model_pilot_y(YAW_RATE_DEFAULT, 0.0f, 0.0f)
{
    // Done in the body because the members must be constructed before defaults are written into
    // them; var_info2 describes members of this same object, hence `this` both times.
    NV_Param::setup_object_defaults(this, var_info);
    NV_Param::setup_object_defaults(this, var_info2);
}

// Renaming a row keeps its stored value, renumbering it loses the value. The row at index 61
// places var_info2 at offset 0 of this same object, so that table's offsets also count from the
// start of ParametersG2. Indexes 9 and 47 to 50 have to stay free, because
// command_model_conversions still reads old values stored under them.
PARAM_TABLES_BEGIN
// In ascending index order; the indexes are the values' stored identity.
const NV_Param::GroupInfo ParametersG2::var_info[] = {
    PARAM_ROW("WP_NAVALT_MIN", 1, ParametersG2, wp_navalt_min, 0),
    PARAM_POINTER_GROUP("BTN_", 2, ParametersG2, button_ptr, NV_Button),
    PARAM_ROW("THROW_NEXTMODE", 3, ParametersG2, throw_nextmode, 18),
    PARAM_ROW("THROW_TYPE", 4, ParametersG2, throw_type, 0),
    PARAM_ROW("GND_EFFECT_COMP", 5, ParametersG2, gndeffect_comp_enabled, 1),
    PARAM_ROW("DEV_OPTIONS", 7, ParametersG2, dev_options, 0),
    PARAM_ROW("ACRO_THR_MID", 10, ParametersG2, acro_thr_mid, 0),
    PARAM_ROW("SYSID_ENFORCE", 11, ParametersG2, sysid_enforce, 0),
    PARAM_NESTED_GROUP("STAT_", 12, ParametersG2, stats, NV_Stats),
    PARAM_ROW("FRAME_CLASS", 15, ParametersG2, frame_class, 0),
    PARAM_NESTED_GROUP("SERVO", 16, ParametersG2, servo_channels, SRV_Channels),
    PARAM_NESTED_GROUP("RC", 17, ParametersG2, rc_channels, RC_Channels_Raviri),
    PARAM_NESTED_GROUP("TCAL", 19, ParametersG2, temp_calibration, NV_TempCalibration),
    PARAM_NESTED_GROUP("SRTL_", 21, ParametersG2, smart_rtl, NV_SmartRTL),
    PARAM_ROW("PILOT_SPEED_DN", 24, ParametersG2, pilot_speed_dn, 0),
    PARAM_ROW("LAND_ALT_LOW", 25, ParametersG2, land_alt_low, 1000),
    PARAM_POINTER_GROUP("FHLD", 26, ParametersG2, mode_flowhold_ptr, ModeFlowHold),
    PARAM_NESTED_GROUP("FOLL", 27, ParametersG2, follow, NV_Follow),
    PARAM_POINTER_GROUP("AUTOTUNE_", 29, ParametersG2, autotune_ptr, SK_AutoTune_Multi),
    PARAM_ROW("TUNE_MIN", 31, ParametersG2, tuning_min, 0),
    PARAM_ROW("TUNE_MAX", 32, ParametersG2, tuning_max, 0),
    PARAM_ROW("FS_VIBE_ENABLE", 35, ParametersG2, fs_vibe_enabled, 1),
    PARAM_ROW("FS_OPTIONS", 36, ParametersG2, fs_options, 16),
    PARAM_ROW("ACRO_OPTIONS", 39, ParametersG2, acro_options, 0),
    PARAM_ROW("AUTO_OPTIONS", 40, ParametersG2, auto_options, 0),
    PARAM_ROW("GUID_OPTIONS", 41, ParametersG2, guided_options, 0),
    PARAM_ROW("FS_GCS_TIMEOUT", 42, ParametersG2, fs_gcs_timeout, 5),
    PARAM_ROW("RTL_OPTIONS", 43, ParametersG2, rtl_options, 0),
    PARAM_ROW("FLIGHT_OPTIONS", 44, ParametersG2, flight_options, 0),
    PARAM_ROW("RNGFND_FILT", 45, ParametersG2, rangefinder_filt, 0.5f),
    PARAM_ROW("GUID_TIMEOUT", 46, ParametersG2, guided_timeout, 3),
    PARAM_ROW("SURFTRAK_MODE", 51, ParametersG2, surftrak_mode, 1),
    PARAM_ROW("FS_DR_ENABLE", 52, ParametersG2, failsafe_dr_enable, 2),
    PARAM_ROW("FS_DR_TIMEOUT", 53, ParametersG2, failsafe_dr_timeout, 30),
    PARAM_NESTED_GROUP("ACRO_RP_", 54, ParametersG2, command_model_acro_rp, SK_CommandModel),
    PARAM_NESTED_GROUP("ACRO_Y_", 55, ParametersG2, command_model_acro_y, SK_CommandModel),
    PARAM_NESTED_GROUP("PILOT_Y_", 56, ParametersG2, command_model_pilot_y, SK_CommandModel),
    PARAM_ROW("TKOFF_SLEW_TIME", 57, ParametersG2, takeoff_throttle_slew_time, 2),
    PARAM_ROW("TKOFF_RPM_MIN", 58, ParametersG2, takeoff_rpm_min, 0),
    PARAM_NESTED_GROUP("WVANE_", 59, ParametersG2, weathervane, SK_WeatherVane),
    {"", 0, NV_Param::group(ParametersG2::var_info2), NV_Param::FLAG_NESTED_OFFSET, 61, nv_var_type::GROUP},
    PARAM_TABLE_END,
};

// Indexes start again from 1: 5 is GND_EFFECT_COMP in var_info and SURFTRAK_TC here, and the
// enclosing row's index 61 keeps their stored values apart.
const NV_Param::GroupInfo ParametersG2::var_info2[] = {
    PARAM_ROW("PLDP_THRESH", 1, ParametersG2, prec_land_threshold, 0.9f),
    PARAM_ROW("PLDP_RNG_MIN", 2, ParametersG2, prec_land_rng_min, 0),
    PARAM_ROW("PLDP_DELAY", 3, ParametersG2, prec_land_delay, 0),
    PARAM_ROW("PLDP_SPEED_DN", 4, ParametersG2, prec_land_speed_dn, 0),
    PARAM_ROW("SURFTRAK_TC", 5, ParametersG2, surftrak_tc, 1),
    PARAM_ROW("TKOFF_THR_MAX", 6, ParametersG2, takeoff_throttle_max, 0.9f),
    PARAM_ROW("TKOFF_RPM_MAX", 7, ParametersG2, takeoff_rpm_max, 0),
    PARAM_ROW("FS_EKF_FILT", 8, ParametersG2, fs_ekf_filt, 5),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

namespace param_conversion {

namespace {

using Conversion = NV_Param::ConversionInfo;
// The type a value was stored with, not that of its target: ARMING_CHECK is converted from an INT8
// under key 32 and from an INT16 under key 252.
constexpr nv_var_type I8 = nv_var_type::INT8;
constexpr nv_var_type I16 = nv_var_type::INT16;
constexpr nv_var_type F = nv_var_type::FLOAT;

// The landing gear's old group: retract (element 0) and deploy (element 1) pulses.
constexpr uint16_t OLD_LANDING_GEAR_KEY = 18;
constexpr uint16_t DEFAULT_DEPLOY_PWM = 1750;
constexpr uint16_t DEFAULT_RETRACT_PWM = 1250;

// Old acro P gains became rates at 45 deg/s per unit.
constexpr float ACRO_P_TO_RATE = 45.0f;
// The old input smoothing (key 40) gave the input time constant 1 / (2 + value / 10).
constexpr Conversion OLD_INPUT_SMOOTHING = {40, 0, I8, nullptr};

// One by one, in order.
const Conversion pid_conversions[] = {
    {225, 6, F, "ATC_RAT_YAW_FILT"},
    {247, 0, F, "PSC_VELXY_P"},
    {247, 1, F, "PSC_VELXY_I"},
    {247, 2, F, "PSC_VELXY_IMAX"},
    {247, 3, F, "PSC_VELXY_FLTE"},
    {236, 0, F, "PSC_VELZ_P"},
    {241, 0, F, "PSC_ACCZ_P"},
    {241, 1, F, "PSC_ACCZ_I"},
    {241, 2, F, "PSC_ACCZ_D"},
    {241, 5, F, "PSC_ACCZ_IMAX"},
    {241, 6, F, "PSC_ACCZ_FLTE"},
    {235, 0, F, "PSC_POSZ_P"},
    {229, 0, F, "PSC_POSXY_P"},
};

// Key 101 is also today's key of WPNAV_, so these values are read out of a group still in use, and
// its elements 4, 7, 8 and 9 cannot take another meaning.
const Conversion loiter_conversions[] = {
    {101, 4, F, "LOIT_SPEED"},
    {101, 7, F, "LOIT_BRK_JERK"},
    {101, 8, F, "LOIT_ACC_MAX"},
    {101, 9, F, "LOIT_BRK_ACCEL"},
};

// Filters and feed-forward of the rate loops, as one batch.
const Conversion filter_conversions[] = {
    {102, 385, F, "ATC_RAT_RLL_FLTD"}, {102, 385, F, "ATC_RAT_RLL_FLTT"}, {102, 386, F, "ATC_RAT_PIT_FLTD"},
    {102, 386, F, "ATC_RAT_PIT_FLTT"}, {102, 387, F, "ATC_RAT_YAW_FLTE"}, {102, 449, F, "ATC_RAT_RLL_FF"},
    {102, 450, F, "ATC_RAT_PIT_FF"},   {102, 451, F, "ATC_RAT_YAW_FF"},   {103, 388, F, "PSC_ACCZ_FLTE"},
};

// The second harmonic notch, when it is not enabled yet.
const Conversion notch_conversions[] = {
    {3, 101, I8, "INS_HNTC2_ENABLE"},
    {3, 293, F, "INS_HNTC2_ATT"},
    {3, 357, F, "INS_HNTC2_FREQ"},
    {3, 421, F, "INS_HNTC2_BW"},
};

// Scaled by ACRO_P_TO_RATE: an old gain of 4.5 becomes 202.5 deg/s.
const Conversion acro_p_conversions[] = {
    {221, 0, F, "ACRO_RP_RATE"},
    {244, 0, F, "ACRO_Y_RATE"},
};

// Key 6 is the top-level key of ParametersG2 itself, so five of these six rows move values from
// inside the block to its command model groups.
const Conversion command_model_conversions[] = {
    {6, 47, F, "ACRO_RP_RATE"}, {56, 0, F, "ACRO_RP_EXPO"}, {6, 48, F, "ACRO_Y_RATE"},
    {6, 9, F, "ACRO_Y_EXPO"},   {6, 49, F, "PILOT_Y_RATE"}, {6, 50, F, "PILOT_Y_EXPO"},
};

template <size_t N>
void convert(const Conversion (&table)[N], float scale = 1.0f)
{
    NV_Param::convert_old_parameters_scaled(table, uint8_t(N), scale, 0);
}

// Whether any of an output's range settings has been stored.
bool output_range_configured(uint8_t output)
{
    // The same four settings convert_lgr_parameters writes, so a range it has saved counts as
    // configured at the next start and is not converted again.
    static const char *const formats[] = {"SERVO%u_MIN", "SERVO%u_MAX", "SERVO%u_TRIM", "SERVO%u_REVERSED"};
    for (const char *format : formats) {
        char name[24];  // longer than any name, so that no output number cuts it
        snprintf(name, sizeof(name), format, unsigned(output));
        nv_var_type type;
        const NV_Param *p = NV_Param::find(name, &type);
        // A default does not count, only a stored value; a name without a parameter is passed
        // over.
        if (p != nullptr && p->configured_in_storage()) {
            return true;
        }
    }
    return false;
}

// The old stored pulse of element `element` of the landing gear's group; 0 when none.
int16_t old_landing_gear_pwm(uint32_t element)
{
    NV_Int16 value;
    value.set(0);
    const Conversion info = {OLD_LANDING_GEAR_KEY, element, I16, nullptr};
    // A pulse stored as 0 reads the same as one never stored.
    return NV_Param::find_old_parameter(&info, &value) ? value.get() : int16_t(0);
}

void set_and_save(const char *format, uint8_t output, float value)
{
    char name[24];  // longer than any name, so that no output number cuts it
    snprintf(name, sizeof(name), format, unsigned(output));
    NV_Param::set_and_save_by_name(name, value);
}

}  // namespace

const NV_Param::ConversionInfo conversion_table[] = {
    {32, 0, I8, "ARMING_CHECK"},    {151, 0, F, "BATT_LOW_VOLT"},    {37, 0, F, "BATT_LOW_MAH"},
    {193, 0, I8, "BATT_FS_LOW_ACT"}, {152, 0, I8, "RC7_OPTION"},     {31, 0, I8, "RC8_OPTION"},
    {120, 0, I8, "RC9_OPTION"},     {121, 0, I8, "RC10_OPTION"},     {122, 0, I8, "RC11_OPTION"},
    {123, 0, I8, "RC12_OPTION"},    {146, 0, I8, "COMPASS_ENABLE"},  {252, 2, I16, "ARMING_CHECK"},
};
const uint8_t conversion_table_count = uint8_t(sizeof(conversion_table) / sizeof(conversion_table[0]));

// Writes nothing unless an output carries the landing gear, that output has no stored range and at
// least one old pulse is not 0.
void convert_lgr_parameters()
{
    uint8_t chan;
    if (!SRV_Channels::find_channel(SRV_Channel::k_landing_gear_control, chan)) {
        return;
    }
    // Channels count from 0, parameter names from 1: channel 8 is SERVO9.
    const uint8_t output = uint8_t(chan + 1);
    if (output_range_configured(output)) {
        return;
    }
    int16_t retract = old_landing_gear_pwm(0);
    int16_t deploy = old_landing_gear_pwm(1);
    if (retract == 0 && deploy == 0) {
        return;
    }
    if (deploy == 0) {
        deploy = int16_t(DEFAULT_DEPLOY_PWM);
    }
    if (retract == 0) {
        retract = int16_t(DEFAULT_RETRACT_PWM);
    }
    // MIN has to take the lower pulse, so a deploy pulse below the retract pulse is expressed by
    // the reversed flag: retract 1900 and deploy 1100 give MIN 1100, MAX 1900, TRIM 1100 and
    // REVERSED 1.
    const int16_t high = deploy > retract ? deploy : retract;
    const int16_t low = deploy > retract ? retract : deploy;
    set_and_save("SERVO%u_MAX", output, float(high));
    set_and_save("SERVO%u_MIN", output, float(low));
    set_and_save("SERVO%u_TRIM", output, float(low));
    set_and_save("SERVO%u_REVERSED", output, deploy < retract ? 1.0f : 0.0f);
}

void convert_pid_parameters()
{
    convert(pid_conversions);
    NV_Int8 smoothing;
    smoothing.set(0);
    if (NV_Param::find_old_parameter(&OLD_INPUT_SMOOTHING, &smoothing)) {
        // A stored 50 gives 1 / (2 + 5), about 0.14, and a stored 0 gives 0.5. With nothing
        // stored, ATC_INPUT_TC is left alone.
        NV_Param::set_default_by_name("ATC_INPUT_TC", 1.0f / (2.0f + float(smoothing.get()) * 0.1f));
    }
    convert(loiter_conversions);
    // One old value can feed two targets: element 385 fills both FLTD and FLTT of the roll loop.
    convert(filter_conversions);
    float notch_enable = 0.0f;
    // The old notch values are left unread when the second notch is already enabled, so its
    // settings are not replaced, or when the name is not found.
    if (NV_Param::get("INS_HNTC2_ENABLE", notch_enable) && notch_enable == 0.0f) {
        convert(notch_conversions);
        NV_Param::set_default_by_name("INS_HNTC2_MODE", 0);
        NV_Param::set_default_by_name("INS_HNTC2_HMNCS", 1);
    }
    // This table and the next both name ACRO_RP_RATE and ACRO_Y_RATE, so their order matters to a
    // storage that holds values of both kinds.
    convert(acro_p_conversions, ACRO_P_TO_RATE);
    convert(command_model_conversions);
    SRV_Channels::upgrade_parameters();
}

}  // namespace param_conversion
