/*
 * Turns the vehicle's state into MAVLink telemetry for one channel. A requested kind is looked for
 * first among those built here, then among those that the sensor and estimation libraries send
 * themselves, and last in the base class. The room for a message is checked before it is built,
 * either in the dispatch or, for kinds that send several messages or pick one battery, inside
 * their senders. A sender whose source is missing returns without a message, and its kind still
 * counts as sent. The position senders refresh a shared location that the altitude providers then
 * read.
 */
#include "gcs/gcs_mavlink_telemetry.h"

#include <math.h>
#include <string.h>

#include "board/common/usb_cdc_device.h"
#include "board/hal/analog_in.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "control/fence/fence.h"
#include "control/mission/rally.h"
#include "core/board_config/board_config.h"
#include "core/common/fwversion.h"
#include "core/internal_error/internal_error.h"
#include "core/math/math_util.h"
#include "core/rtc/rtc.h"
#include "core/scheduler/scheduler.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"
#include "io/esc_telem/esc_telem.h"
#include "io/rc_channel/rc_channels.h"
#include "io/rssi/rssi.h"
#include "io/srv_channel/srv_channels.h"
#include "sensors/airspeed/airspeed.h"
#include "sensors/baro/baro.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/compass/compass.h"
#include "sensors/gps/gps.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/optical_flow/optical_flow.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sensors/rangefinder/rangefinder_backend.h"
#include "sensors/rpm/rpm.h"

namespace {

// Turns m/s² into thousandths of g, so an acceleration of GRAVITY_MSS gives 1000.
constexpr float MG_PER_MSS = 1000.0f / GRAVITY_MSS;

// Limits before converting, because a float outside the integer's range has no defined conversion.
// 40000 becomes 32767, and the lower end is -32767, so -32768 does not occur.
int16_t clamp_int16(float value)
{
    return int16_t(constrain_float(value, -32767.0f, 32767.0f));
}

// A battery current for the link: cA within ±32767, -1 when not known.
int16_t current_ca(const NV_BattMonitor &battery, uint8_t instance)
{
    float amps;
    // 12.5 A is sent as 1250, and 400 A stops at 32767 instead of wrapping.
    if (!battery.current_amps(amps, instance)) {
        return -1;
    }
    return clamp_int16(amps * 100.0f);
}

// RAW_IMU and SCALED_IMU name their sensor fields alike: mG, mrad/s and milligauss.
template <typename T>
void fill_imu_fields(T &s, const Vector3f &accel_mg, const Vector3f &gyro_mrad, const Vector3f &mag)
{
    s.xacc = clamp_int16(accel_mg.x);
    s.yacc = clamp_int16(accel_mg.y);
    s.zacc = clamp_int16(accel_mg.z);
    s.xgyro = clamp_int16(gyro_mrad.x);
    s.ygyro = clamp_int16(gyro_mrad.y);
    s.zgyro = clamp_int16(gyro_mrad.z);
    s.xmag = clamp_int16(mag.x);
    s.ymag = clamp_int16(mag.y);
    s.zmag = clamp_int16(mag.z);
}

// Negative values become 0 and large ones stop at 65535; the fraction is dropped.
uint16_t to_uint16(float value)
{
    return uint16_t(constrain_float(value, 0.0f, 65535.0f));
}

// Copies the first 8 characters of a revision text (zeros after a shorter one).
void copy_revision(uint8_t out[8], const char *text)
{
    // The field has no terminator when the text fills it: "abcdefghij" is stored as the eight
    // characters "abcdefgh".
    memset(out, 0, 8);
    if (text != nullptr) {
        for (uint8_t i = 0; i < 8 && text[i] != '\0'; i++) {
            out[i] = uint8_t(text[i]);
        }
    }
}

}  // namespace

// --- Field providers -------------------------------------------------------------------

int32_t GCS_MAVLINK_Telemetry::global_position_int_alt() const
{
    // Centimetres to millimetres, so 12345 becomes 123450. The location is the one last stored by
    // a position sender, so the caller has to refresh it first.
    return global_position_current_loc.alt * 10;
}

int32_t GCS_MAVLINK_Telemetry::global_position_int_relative_alt() const
{
    const NV_AHRS *ahrs = NV::ahrs();
    // Stays 0 without an AHRS, which reports the vehicle at home height.
    float pos_d = 0.0f;
    if (ahrs != nullptr) {
        ahrs->get_relative_position_D_home(pos_d);
    }
    // The position is measured downwards, hence the sign change: -12.5 m down is sent as 12500 mm
    // above home.
    return int32_t(-pos_d * 1000.0f);
}

float GCS_MAVLINK_Telemetry::vfr_hud_alt() const
{
    // Centimetres to metres, from the location that send_vfr_hud has just refreshed.
    return float(global_position_current_loc.alt) * 0.01f;
}

// Takes the vertical part of the full velocity if there is one, then the vertical rate alone, then
// 0. Both sources count downwards as positive, so they are negated to give a climb.
float GCS_MAVLINK_Telemetry::vfr_hud_climbrate() const
{
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return 0.0f;
    }
    Vector3f velocity;
    if (ahrs->get_velocity_NED(velocity)) {
        return -velocity.z;
    }
    float rate_d;
    return ahrs->get_vert_pos_rate_D(rate_d) ? -rate_d : 0.0f;
}

float GCS_MAVLINK_Telemetry::vfr_hud_airspeed() const
{
    const NV_Airspeed *airspeed = NV::airspeed();
    // A sensor that is disabled or unhealthy is passed over, and the GPS ground speed stands in
    // for the airspeed. The receiver cannot tell from this value which of the two it got.
    if (airspeed != nullptr && airspeed->enabled() && airspeed->healthy()) {
        return airspeed->get_airspeed();
    }
    const NV_GPS *gps = NV::gps();
    return gps != nullptr ? gps->ground_speed(gps->primary_sensor()) : 0.0f;
}

// Collects what this link and vehicle offer. The bits depend on the port's protocol and on which
// libraries exist, so two channels can report different sets.
uint64_t GCS_MAVLINK_Telemetry::capabilities() const
{
    uint64_t bits = CAPABILITY_PARAM_FLOAT | CAPABILITY_COMPASS_CALIBRATION;
    if (port_state.protocol == PROTOCOL_MAVLINK2 || port_state.protocol == PROTOCOL_MAVLINK2_ALT) {
        bits |= CAPABILITY_MAVLINK2;
    }
    // This system carries no advanced failsafe, so flight termination is never offered here.
    if (NV::rally() != nullptr) {
        bits |= CAPABILITY_MISSION_RALLY;
    }
    if (NV::fence() != nullptr) {
        bits |= CAPABILITY_MISSION_FENCE;
    }
    const NV_BoardConfig *board = NV_BoardConfig::get_singleton();
    // File transfer is offered unless the board option turns it off; without a board configuration
    // it is offered too.
    if (board == nullptr || (board->get_options() & NV_BoardConfig::DISABLE_FTP) == 0) {
        bits |= CAPABILITY_FTP;
    }
    return bits;
}

uint8_t GCS_MAVLINK_Telemetry::receiver_rssi()
{
    NV_RSSI *rssi = NV::rssi();
    if (rssi == nullptr || !rssi->enabled()) {
        // 255 stands for an unknown signal strength.
        return 255;
    }
    // The scale ends at 254, so a full signal cannot be mistaken for the unknown value. A strength
    // of 0.5 gives 127.
    return uint8_t(constrain_float(rssi->read_receiver_rssi(), 0.0f, 1.0f) * 254.0f);
}

// Gives -1 when the charge is not known. Larger percentages stop at 127, because a value such as
// 200 would turn negative in the signed result.
int8_t GCS_MAVLINK_Telemetry::battery_remaining_pct(uint8_t instance)
{
    const NV_BattMonitor *battery = NV::battery();
    uint8_t percentage;
    if (battery == nullptr || !battery->capacity_remaining_pct(percentage, instance)) {
        return -1;
    }
    return int8_t(percentage < 127 ? percentage : 127);
}

// --- Dispatch --------------------------------------------------------------------------

bool GCS_MAVLINK_Telemetry::try_send_message(nv_message id)
{
    bool sent;
    // The first of the two that recognises the kind sets sent and ends the search. If neither
    // does, the value in sent is ignored and the base class decides.
    if (try_send_telemetry(id, sent) || try_send_library_message(id, sent)) {
        return sent;
    }
    return GCS_MAVLINK::try_send_message(id);
}

// Returns whether the kind is built here, while sent tells whether it is done. With too little
// room the result is true with sent false: the kind belongs here but is still due.
bool GCS_MAVLINK_Telemetry::try_send_telemetry(nv_message id, bool &sent)
{
    // The payload each kind needs; the kinds that send several messages check each.
    struct Room {
        nv_message id;
        uint8_t payload;
    };
    // The table also decides which kinds are handled here, so a new case in the switch below has
    // no effect without a row. The size must cover the payload that the sender writes, since these
    // senders do not check again.
    static constexpr Room rooms[] = {
        {MSG_ATTITUDE, 28},         {MSG_ATTITUDE_QUATERNION, 48}, {MSG_GLOBAL_POSITION_INT, 28},
        {MSG_SYS_STATUS, 31},       {MSG_POWER_STATUS, 6},         {MSG_MEMINFO, 8},
        {MSG_VFR_HUD, 20},          {MSG_SERVO_OUTPUT_RAW, 37},    {MSG_RC_CHANNELS, 42},
        {MSG_RC_CHANNELS_RAW, 22},  {MSG_RAW_IMU, 29},             {MSG_SCALED_IMU, 24},
        {MSG_SCALED_IMU2, 24},      {MSG_SCALED_IMU3, 24},         {MSG_SCALED_PRESSURE, 16},
        {MSG_SCALED_PRESSURE2, 16}, {MSG_SCALED_PRESSURE3, 16},    {MSG_SYSTEM_TIME, 12},
        {MSG_AHRS, 28},             {MSG_AHRS2, 24},               {MSG_HWSTATUS, 3},
        {MSG_RANGEFINDER, 8},       {MSG_BATTERY2, 4},             {MSG_OPTICAL_FLOW, 34},
        {MSG_LOCAL_POSITION_NED, 28}, {MSG_VIBRATION, 32},         {MSG_RPM, 8},
        {MSG_EXTENDED_SYS_STATE, 2}, {MSG_AUTOPILOT_VERSION, 78}, {MSG_NAV_CONTROLLER_OUTPUT, 26},
        {MSG_PID_TUNING, 33},       {MSG_ATTITUDE_TARGET, 37},     {MSG_POSITION_TARGET_GLOBAL_INT, 51},
        {MSG_POSITION_TARGET_LOCAL_NED, 51},
    };
    // These two check the room for themselves as they go, so they stay out of the table and count
    // as sent whatever they managed to send.
    switch (id) {
    case MSG_DISTANCE_SENSOR:
        send_distance_sensor();
        sent = true;
        return true;
    case MSG_BATTERY_STATUS:
        send_battery_status();
        sent = true;
        return true;
    default:
        break;
    }
    const Room *room = nullptr;
    for (const Room &r : rooms) {
        if (r.id == id) {
            room = &r;
        }
    }
    if (room == nullptr) {
        return false;
    }
    // Checked before the sender runs, so no data is gathered for a message that would not fit.
    sent = check_payload_size(room->payload);
    if (!sent) {
        return true;
    }
    switch (id) {
    case MSG_ATTITUDE:
        send_attitude();
        break;
    case MSG_ATTITUDE_QUATERNION:
        send_attitude_quaternion();
        break;
    case MSG_GLOBAL_POSITION_INT:
        send_global_position_int();
        break;
    case MSG_SYS_STATUS:
        send_sys_status();
        break;
    case MSG_POWER_STATUS:
        send_power_status();
        break;
    case MSG_MEMINFO:
        send_meminfo();
        break;
    case MSG_VFR_HUD:
        send_vfr_hud();
        break;
    case MSG_SERVO_OUTPUT_RAW:
        send_servo_output_raw();
        break;
    case MSG_RC_CHANNELS:
        send_rc_channels();
        break;
    case MSG_RC_CHANNELS_RAW:
        send_rc_channels_raw();
        break;
    case MSG_RAW_IMU:
        send_raw_imu();
        break;
    case MSG_SCALED_IMU:
    case MSG_SCALED_IMU2:
    case MSG_SCALED_IMU3:
        // Gives 0, 1 or 2, which relies on the three IMU kinds having consecutive values in
        // nv_message.
        send_scaled_imu(uint8_t(id - MSG_SCALED_IMU));
        break;
    case MSG_SCALED_PRESSURE:
        send_scaled_pressure();
        break;
    case MSG_SCALED_PRESSURE2:
        send_scaled_pressure2();
        break;
    case MSG_SCALED_PRESSURE3:
        send_scaled_pressure3();
        break;
    case MSG_SYSTEM_TIME:
        send_system_time();
        break;
    case MSG_AHRS:
        send_ahrs();
        break;
    case MSG_AHRS2:
        send_ahrs2();
        break;
    case MSG_HWSTATUS:
        send_hwstatus();
        break;
    case MSG_RANGEFINDER:
        send_rangefinder();
        break;
    case MSG_BATTERY2:
        send_battery2();
        break;
    case MSG_OPTICAL_FLOW:
        send_opticalflow();
        break;
    case MSG_LOCAL_POSITION_NED:
        send_local_position();
        break;
    case MSG_VIBRATION:
        send_vibration();
        break;
    case MSG_RPM:
        send_rpm();
        break;
    case MSG_EXTENDED_SYS_STATE:
        send_extended_sys_state();
        break;
    case MSG_NAV_CONTROLLER_OUTPUT:
        send_nav_controller_output();
        break;
    case MSG_PID_TUNING:
        send_pid_tuning();
        break;
    case MSG_ATTITUDE_TARGET:
        send_attitude_target();
        break;
    case MSG_POSITION_TARGET_GLOBAL_INT:
        send_position_target_global_int();
        break;
    case MSG_POSITION_TARGET_LOCAL_NED:
        send_position_target_local_ned();
        break;
    // A kind that has a row in the table but no case above would also end up here and send the
    // version.
    default:  // MSG_AUTOPILOT_VERSION
        send_autopilot_version();
        break;
    }
    return true;
}

// Handles the kinds whose messages the libraries fill in themselves. What is done here is to find
// the library, check the room where its length is known, and pass on the channel or the link.
bool GCS_MAVLINK_Telemetry::try_send_library_message(nv_message id, bool &sent)
{
    NV_GPS *gps = NV::gps();
    // Set first, so a kind whose library is missing counts as sent instead of staying due.
    sent = true;
    switch (id) {
    case MSG_GPS_RAW_INT:
        // The assignment inside the condition is intended: without a GPS it is skipped and sent
        // stays true, while a lack of room makes it false.
        if (gps != nullptr && (sent = check_payload_size(MAVLINK_MSG_ID_GPS_RAW_INT_LEN))) {
            gps->send_mavlink_gps_raw(chan);
        }
        return true;
    case MSG_GPS_RTK:
    case MSG_GPS2_RTK:
        if (gps != nullptr && (sent = check_payload_size(MAVLINK_MSG_ID_GPS_RTK_LEN))) {
            // Both RTK kinds use the same length; the second argument picks the first or second
            // receiver.
            gps->send_mavlink_gps_rtk(chan, id == MSG_GPS_RTK ? 0 : 1);
        }
        return true;
    case MSG_GPS2_RAW:
        if (gps != nullptr && (sent = check_payload_size(MAVLINK_MSG_ID_GPS2_RAW_LEN))) {
            gps->send_mavlink_gps2_raw(chan);
        }
        return true;
    case MSG_EKF_STATUS_REPORT:
        if (const NV_AHRS *ahrs = NV::ahrs()) {
            if ((sent = check_payload_size(MAVLINK_MSG_ID_EKF_STATUS_REPORT_LEN))) {
                ahrs->send_ekf_status_report(*this);
            }
        }
        return true;
    case MSG_MAG_CAL_PROGRESS:
    case MSG_MAG_CAL_REPORT:
        if (Compass *compass = NV::compass()) {
            // The compass library reports for itself whether the message is done, so no room is
            // checked here.
            sent = id == MSG_MAG_CAL_PROGRESS ? compass->send_mag_cal_progress(*this)
                                              : compass->send_mag_cal_report(*this);
        }
        return true;
    case MSG_ESC_TELEMETRY:
        if (NV_ESC_Telem *esc_telem = NV::esc_telem()) {
            // Nothing is read back from this call, so the kind counts as sent.
            esc_telem->send_esc_telemetry_mavlink(chan);
        }
        return true;
    default:
        return false;
    }
}

// --- State and system ------------------------------------------------------------------

void GCS_MAVLINK_Telemetry::send_sys_status()
{
    // Held back until the vehicle is initialised.
    if (!gcs().vehicle_initialised()) {
        return;
    }
    mavlink_sys_status_t s{};
    gcs().get_sensor_status_flags(s.onboard_control_sensors_present, s.onboard_control_sensors_enabled,
                                  s.onboard_control_sensors_health);
    if (NV_Scheduler *scheduler = NV::scheduler()) {
        // Sent in thousandths, so a load of 0.5 becomes 500.
        s.load = uint16_t(scheduler->load_average() * 1000.0f);
    }
    // -1 means unknown and stays in place when there is no battery monitor, when the first battery
    // is not healthy, or when it gives no current.
    s.current_battery = -1;
    s.battery_remaining = battery_remaining_pct(0);
    if (const NV_BattMonitor *battery = NV::battery()) {
        // Volts to millivolts: 12.5 V is sent as 12500, and a pack above 65.535 V is shown as
        // 65535. The voltage is sent even if the battery is not healthy.
        s.voltage_battery = to_uint16(battery->gcs_voltage(0) * 1000.0f);
        if (battery->healthy(0)) {
            s.current_battery = current_ca(*battery, 0);
        }
    }
    const NV_InternalError &errors = NV::internalerror();
    // The error mask is wider than a field, so its low and high 16 bits travel apart: 0x00030001
    // gives 1 here and 3 in the next field.
    s.errors_count1 = uint16_t(errors.internal_errors & 0xFFFF);
    s.errors_count2 = uint16_t(errors.internal_errors >> 16);
    s.errors_count4 = uint16_t(errors.count());
    mavlink_msg_sys_status_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_power_status()
{
    // Without an analog input no message is sent, whereas send_hwstatus still sends one with a
    // zero voltage.
    if (!gcs().vehicle_initialised() || hal.analogin == nullptr) {
        return;
    }
    mavlink_power_status_t s{};
    s.Vcc = to_uint16(hal.analogin->board_voltage() * 1000.0f);
    s.Vservo = to_uint16(hal.analogin->servorail_voltage() * 1000.0f);
    s.flags = hal.analogin->power_status_flags();
    mavlink_msg_power_status_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_meminfo()
{
    mavlink_meminfo_t s{};
    s.freemem32 = hal.util->available_memory();
    // The older field has 16 bits and stops at 65535; with 200000 bytes free, freemem32 carries
    // the full value.
    s.freemem = uint16_t(s.freemem32 < 65535 ? s.freemem32 : 65535);
    mavlink_msg_meminfo_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_hwstatus()
{
    mavlink_hwstatus_t s{};
    // The message goes out even without an analog input, with Vcc left at 0.
    if (hal.analogin != nullptr) {
        s.Vcc = to_uint16(hal.analogin->board_voltage() * 1000.0f);
    }
    mavlink_msg_hwstatus_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_system_time() const
{
    mavlink_system_time_t s{};
    uint64_t usec;
    const NV_RTC *rtc = NV_RTC::get_singleton();
    // The Unix time stays 0 until the clock can give UTC, while the time since boot is filled in
    // regardless.
    if (rtc != nullptr && rtc->get_utc_usec(usec)) {
        s.time_unix_usec = usec;
    }
    s.time_boot_ms = NV_HAL::millis();
    mavlink_msg_system_time_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_extended_sys_state() const
{
    mavlink_extended_sys_state_t s{};
    s.vtol_state = vtol_state();
    s.landed_state = landed_state();
    mavlink_msg_extended_sys_state_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_autopilot_version() const
{
    const NV_FWVersion &fw = NV::fwversion();
    mavlink_autopilot_version_t s{};
    s.capabilities = capabilities();
    // One byte for each part, with the major number at the top: 4.5.1 with type 255 gives
    // 0x040501FF. The parts are widened before the shift, so a large major number does not shift
    // into the sign of an int.
    s.flight_sw_version = uint32_t(fw.major) << 24 | uint32_t(fw.minor) << 16 | uint32_t(fw.patch) << 8 | fw.fw_type;
    s.os_sw_version = fw.os_sw_version;
    // The board id takes the upper 16 bits and the lower ones stay 0.
    s.board_version = uint32_t(NV_FWVersion::BOARD_ID) << 16;
    copy_revision(s.flight_custom_version, fw.fw_hash_str);
    copy_revision(s.middleware_custom_version, fw.middleware_hash_str);
    copy_revision(s.os_custom_version, fw.os_hash_str);
    s.vendor_id = USB_VENDOR_ID;
    s.product_id = USB_PRODUCT_ID;
    // The board's unique id is shorter than the field: the rest stays zero.
    uint8_t len = sizeof(s.uid2);
    // A failed read may have written part of the id, so the field is cleared again.
    if (!hal.util->get_system_id_unformatted(s.uid2, len)) {
        memset(s.uid2, 0, sizeof(s.uid2));
    }
    mavlink_msg_autopilot_version_send_struct(chan, &s);
}

// --- Attitude and position -------------------------------------------------------------

void GCS_MAVLINK_Telemetry::send_attitude() const
{
    const NV_AHRS *ahrs = NV::ahrs();
    // Returning without a message is not a failure here: the dispatch has already marked the kind
    // as sent.
    if (ahrs == nullptr) {
        return;
    }
    const Vector3f &omega = ahrs->get_gyro();
    mavlink_attitude_t s{};
    s.time_boot_ms = NV_HAL::millis();
    s.roll = ahrs->get_roll();
    s.pitch = ahrs->get_pitch();
    s.yaw = ahrs->get_yaw();
    s.rollspeed = omega.x;
    s.pitchspeed = omega.y;
    s.yawspeed = omega.z;
    mavlink_msg_attitude_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_attitude_quaternion() const
{
    const NV_AHRS *ahrs = NV::ahrs();
    Quaternion quat;
    // No message is sent without a valid quaternion, so a receiver does not get a made-up
    // attitude.
    if (ahrs == nullptr || !ahrs->get_quaternion(quat)) {
        return;
    }
    const Vector3f &omega = ahrs->get_gyro();
    mavlink_attitude_quaternion_t s{};
    s.time_boot_ms = NV_HAL::millis();
    s.q1 = quat.q1;
    s.q2 = quat.q2;
    s.q3 = quat.q3;
    s.q4 = quat.q4;
    s.rollspeed = omega.x;
    s.pitchspeed = omega.y;
    s.yawspeed = omega.z;
    mavlink_msg_attitude_quaternion_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_global_position_int()
{
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return;
    }
    // Has to come before the fields are filled. global_position_int_alt reads this member, so
    // refreshing it later would pair the altitude of an older sample with this position.
    ahrs->get_location(global_position_current_loc);
    Vector3f velocity;
    if (!ahrs->get_velocity_NED(velocity)) {
        // With no velocity the position is still worth sending, so the speeds go out as 0.
        velocity.zero();
    }
    mavlink_global_position_int_t s{};
    s.time_boot_ms = NV_HAL::millis();
    s.lat = global_position_current_loc.lat;
    s.lon = global_position_current_loc.lng;
    s.alt = global_position_int_alt();
    s.relative_alt = global_position_int_relative_alt();
    // Metres to centimetres per second: 12.5 becomes 1250. z stays positive downwards, as in the
    // NED frame.
    s.vx = clamp_int16(velocity.x * 100.0f);
    s.vy = clamp_int16(velocity.y * 100.0f);
    s.vz = clamp_int16(velocity.z * 100.0f);
    // The yaw is in hundredths of a degree; the remainder turns a full 36000 into 0.
    s.hdg = uint16_t(ahrs->yaw_sensor() % 36000);
    mavlink_msg_global_position_int_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_local_position() const
{
    const NV_AHRS *ahrs = NV::ahrs();
    Vector3f position;
    Vector3f velocity;
    // Position and velocity must both be known. Unlike send_global_position_int, no zero velocity
    // is put in for a missing one.
    if (ahrs == nullptr || !ahrs->get_relative_position_NED_origin(position) || !ahrs->get_velocity_NED(velocity)) {
        return;
    }
    mavlink_local_position_ned_t s{};
    s.time_boot_ms = NV_HAL::millis();
    s.x = position.x;
    s.y = position.y;
    s.z = position.z;
    s.vx = velocity.x;
    s.vy = velocity.y;
    s.vz = velocity.z;
    mavlink_msg_local_position_ned_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_vfr_hud()
{
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return;
    }
    // Refreshes the shared location for vfr_hud_alt below, so this message does not depend on
    // GLOBAL_POSITION_INT having been sent.
    ahrs->get_location(global_position_current_loc);
    mavlink_vfr_hud_t s{};
    s.airspeed = vfr_hud_airspeed();
    s.groundspeed = ahrs->groundspeed();
    // Hundredths of a degree to whole degrees: 35999 gives 359 and 36000 gives 0.
    s.heading = int16_t((ahrs->yaw_sensor() / 100) % 360);
    const int16_t throttle = vfr_hud_throttle();
    // The field is unsigned, so the size of the throttle is sent without its direction: -40
    // becomes 40.
    s.throttle = uint16_t(throttle < 0 ? -throttle : throttle);
    s.alt = vfr_hud_alt();
    s.climb = vfr_hud_climbrate();
    mavlink_msg_vfr_hud_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_ahrs() const
{
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return;
    }
    const Vector3f &drift = ahrs->get_gyro_drift();
    // The message fields not assigned below keep the 0 from this initialiser.
    mavlink_ahrs_t s{};
    s.omegaIx = drift.x;
    s.omegaIy = drift.y;
    s.omegaIz = drift.z;
    s.error_rp = ahrs->get_error_rp();
    s.error_yaw = ahrs->get_error_yaw();
    mavlink_msg_ahrs_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_ahrs2() const
{
    const NV_AHRS *ahrs = NV::ahrs();
    Vector3f euler;
    // The secondary attitude is required for this message; the position further down is optional.
    if (ahrs == nullptr || !ahrs->get_secondary_attitude(euler)) {
        return;
    }
    mavlink_ahrs2_t s{};
    s.roll = euler.x;
    s.pitch = euler.y;
    s.yaw = euler.z;
    Location loc;
    // Without a secondary position the altitude and coordinates stay 0. The altitude is converted
    // from centimetres to metres.
    if (ahrs->get_secondary_position(loc)) {
        s.altitude = float(loc.alt) * 0.01f;
        s.lat = loc.lat;
        s.lng = loc.lng;
    }
    mavlink_msg_ahrs2_send_struct(chan, &s);
}

// --- Sensors ---------------------------------------------------------------------------

void GCS_MAVLINK_Telemetry::send_raw_imu() const
{
    const NV_InertialSensor *ins = NV::ins();
    if (ins == nullptr) {
        return;
    }
    const Vector3f accel = ins->get_accel(0) * MG_PER_MSS;
    // Radians to thousandths of a radian per second, as the integer fields would otherwise lose
    // nearly the whole value.
    const Vector3f gyro = ins->get_gyro(0) * 1000.0f;
    Vector3f mag;
    const Compass *compass = NV::compass();
    // Without a compass mag keeps its default value, and the message is still sent for the
    // inertial data.
    if (compass != nullptr && compass->get_count() > 0) {
        mag = compass->get_field(0);
    }
    mavlink_raw_imu_t s{};
    s.time_usec = NV_HAL::micros64();
    fill_imu_fields(s, accel, gyro, mag);
    // Hundredths of a degree Celsius: 25.5 becomes 2550.
    s.temperature = clamp_int16(ins->get_temperature(0) * 100.0f);
    mavlink_msg_raw_imu_send_struct(chan, &s);
}

// SCALED_IMU, SCALED_IMU2 and SCALED_IMU3 share one layout.
void GCS_MAVLINK_Telemetry::send_scaled_imu(uint8_t instance) const
{
    // Indexed by instance, which must therefore be 0 to 2; the dispatch passes no other values.
    static constexpr uint32_t msgids[] = {MAVLINK_MSG_ID_SCALED_IMU, MAVLINK_MSG_ID_SCALED_IMU2,
                                          MAVLINK_MSG_ID_SCALED_IMU3};
    const NV_InertialSensor *ins = NV::ins();
    const Compass *compass = NV::compass();
    const uint8_t imu_count = NV_InertialSensor::INS_MAX_INSTANCES;
    // Tested per sensor kind, because the counts can differ. With two accelerometers, two gyros
    // and three compasses, instance 2 still sends its magnetic field.
    const bool have_accel = ins != nullptr && instance < ins->get_accel_count() && instance < imu_count;
    const bool have_gyro = ins != nullptr && instance < ins->get_gyro_count() && instance < imu_count;
    const bool have_mag = compass != nullptr && instance < compass->get_count();
    if (!have_accel && !have_gyro && !have_mag) {
        return;
    }
    Vector3f accel;
    Vector3f gyro;
    Vector3f mag;
    mavlink_scaled_imu_t s{};
    if (have_accel) {
        accel = ins->get_accel(instance) * MG_PER_MSS;
        // The temperature comes from the inertial sensor and is read just when its accelerometer
        // exists; otherwise the field stays 0.
        s.temperature = clamp_int16(ins->get_temperature(instance) * 100.0f);
    }
    if (have_gyro) {
        gyro = ins->get_gyro(instance) * 1000.0f;
    }
    if (have_mag) {
        mag = compass->get_field(instance);
    }
    s.time_boot_ms = NV_HAL::millis();
    fill_imu_fields(s, accel, gyro, mag);
    // The same struct serves the three messages, and the entry looked up by id decides which one
    // goes out. This works as long as their layouts stay the same.
    mavlink_send_struct(chan, mavlink_get_msg_entry(msgids[instance]), &s);
}

void GCS_MAVLINK_Telemetry::send_scaled_pressure()
{
    send_scaled_pressure_instance(0);
}

void GCS_MAVLINK_Telemetry::send_scaled_pressure2()
{
    send_scaled_pressure_instance(1);
}

void GCS_MAVLINK_Telemetry::send_scaled_pressure3()
{
    send_scaled_pressure_instance(2);
}

// SCALED_PRESSURE, 2 and 3 share one layout: barometer `instance` and the airspeed sensor
// of the same index.
void GCS_MAVLINK_Telemetry::send_scaled_pressure_instance(uint8_t instance)
{
    // Indexed by instance like the IMU ids; the three senders above pass 0, 1 and 2.
    static constexpr uint32_t msgids[] = {MAVLINK_MSG_ID_SCALED_PRESSURE, MAVLINK_MSG_ID_SCALED_PRESSURE2,
                                          MAVLINK_MSG_ID_SCALED_PRESSURE3};
    const NV_Baro *baro = NV::baro();
    const NV_Airspeed *airspeed = NV::airspeed();
    const bool have_baro = baro != nullptr && instance < baro->num_instances();
    const bool have_airspeed = airspeed != nullptr && airspeed->enabled(instance);
    // Either sensor is enough for a message. The fields of the missing one stay 0.
    if (!have_baro && !have_airspeed) {
        return;
    }
    mavlink_scaled_pressure_t s{};
    s.time_boot_ms = NV_HAL::millis();
    if (have_baro) {
        // Pascals to hectopascals: 101325 becomes 1013.25.
        s.press_abs = baro->get_pressure(instance) * 0.01f;
        s.temperature = clamp_int16(baro->get_temperature(instance) * 100.0f);
    }
    if (have_airspeed) {
        s.press_diff = airspeed->get_differential_pressure(instance) * 0.01f;
        float temperature;
        // If the sensor gives no temperature, the field keeps 0, the "no value" mark that the
        // adjustment below avoids for real readings.
        if (airspeed->get_temperature(instance, temperature)) {
            // 0 means "no value": a sensor at exactly 0 °C reports 0.01 °C.
            const int16_t cdeg = clamp_int16(temperature * 100.0f);
            s.temperature_press_diff = cdeg != 0 ? cdeg : 1;
        }
    }
    mavlink_send_struct(chan, mavlink_get_msg_entry(msgids[instance]), &s);
}

void GCS_MAVLINK_Telemetry::send_vibration() const
{
    const NV_InertialSensor *ins = NV::ins();
    if (ins == nullptr) {
        return;
    }
    // The inertial sensors keep the vibration levels of the primary accelerometer as
    // instance 0.
    const Vector3f vibration = ins->get_vibration_levels(0);
    mavlink_vibration_t s{};
    s.time_usec = NV_HAL::micros64();
    s.vibration_x = vibration.x;
    s.vibration_y = vibration.y;
    s.vibration_z = vibration.z;
    // The clip counts are kept per accelerometer, so three of them are sent beside the one set of
    // vibration levels.
    s.clipping_0 = ins->get_accel_clip_count(0);
    s.clipping_1 = ins->get_accel_clip_count(1);
    s.clipping_2 = ins->get_accel_clip_count(2);
    mavlink_msg_vibration_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_opticalflow() const
{
    const NV_OpticalFlow *flow = NV::opticalflow();
    // A sensor that is disabled or unhealthy sends nothing, so old flow data is not repeated.
    if (flow == nullptr || !flow->enabled() || !flow->healthy()) {
        return;
    }
    const Vector2f &rate = flow->flowRate();
    const Vector2f &body = flow->bodyRate();
    float hagl = 0.0f;
    const NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr || !ahrs->get_hagl(hagl)) {
        // Reset because the call may have written to hagl before failing; an unknown height goes
        // out as 0.
        hagl = 0.0f;
    }
    mavlink_optical_flow_t s{};
    s.time_usec = NV_HAL::micros64();
    // The integer fields keep whole units, so 1.75 becomes 1. The full rates follow in flow_rate_x
    // and flow_rate_y.
    s.flow_x = clamp_int16(rate.x);
    s.flow_y = clamp_int16(rate.y);
    // Subtracting the vehicle's own rotation leaves the flow caused by movement over the ground: a
    // flow of 1.0 with a body rate of 0.25 gives 0.75.
    s.flow_comp_m_x = rate.x - body.x;
    s.flow_comp_m_y = rate.y - body.y;
    s.quality = flow->quality();
    s.ground_distance = hagl;
    s.flow_rate_x = rate.x;
    s.flow_rate_y = rate.y;
    mavlink_msg_optical_flow_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_rpm() const
{
    const NV_RPM *rpm = NV::rpm();
    // One enabled sensor is enough for the message.
    if (rpm == nullptr || (!rpm->enabled(0) && !rpm->enabled(1))) {
        return;
    }
    mavlink_rpm_t s{};
    // -1 marks a sensor without a reading, which keeps it apart from a rotor standing still at 0.
    if (!rpm->get_rpm(0, s.rpm1)) {
        s.rpm1 = -1.0f;
    }
    if (!rpm->get_rpm(1, s.rpm2)) {
        s.rpm2 = -1.0f;
    }
    mavlink_msg_rpm_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_rangefinder() const
{
    const RangeFinder *rangefinder = NV::rangefinder();
    // This message has no field for direction, so it is kept for the sensor that looks straight
    // down; the others are reported by send_distance_sensor.
    const NV_RangeFinder_Backend *down =
        rangefinder != nullptr ? rangefinder->find_instance(ROTATION_PITCH_270) : nullptr;
    if (down == nullptr) {
        return;
    }
    mavlink_rangefinder_t s{};
    s.distance = down->distance();
    // Millivolts to volts.
    s.voltage = float(down->voltage_mv()) * 0.001f;
    mavlink_msg_rangefinder_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_distance_sensor()
{
    const RangeFinder *rangefinder = NV::rangefinder();
    if (rangefinder == nullptr) {
        return;
    }
    // Sends one message per sensor that has data. Empty slots and silent sensors are skipped, and
    // the slot number is used as the id, so a sensor keeps its id when another drops out.
    for (uint8_t i = 0; i < RangeFinder::RANGEFINDER_MAX_INSTANCES; i++) {
        const NV_RangeFinder_Backend *sensor = rangefinder->get_backend(i);
        if (sensor == nullptr || !sensor->has_data()) {
            continue;
        }
        // Checked per message, since one call can send several. When the port is full the
        // remaining sensors are left out of this round, and the next call starts from the first
        // slot again.
        if (!check_payload_size(MAVLINK_MSG_ID_DISTANCE_SENSOR_LEN)) {
            return;
        }
        const int8_t quality = sensor->signal_quality_pct();
        mavlink_distance_sensor_t s{};
        s.time_boot_ms = NV_HAL::millis();
        s.min_distance = uint16_t(sensor->min_distance_cm());
        s.max_distance = uint16_t(sensor->max_distance_cm());
        // Metres to centimetres, limited to the range of the field: 2.5 m becomes 250.
        s.current_distance = to_uint16(sensor->distance() * 100.0f);
        s.type = uint8_t(sensor->get_mav_distance_sensor_type());
        s.id = i;
        s.orientation = uint8_t(sensor->orientation());
        // 0 means unknown and 1 an invalid signal, so a sensor's own 0 or 1 has to move: -1
        // becomes 0, 0 becomes 1, 57 stays 57 and 120 becomes 1.
        s.signal_quality = quality < 0 ? 0 : (quality < 2 || quality > 100 ? 1 : uint8_t(quality));
        mavlink_msg_distance_sensor_send_struct(chan, &s);
    }
}

// --- Outputs and pilot input -----------------------------------------------------------

void GCS_MAVLINK_Telemetry::send_servo_output_raw()
{
    constexpr uint8_t N = SRV_Channels::NUM_SERVO_CHANNELS;
    bool any_output = false;
    for (uint8_t i = 0; i < N; i++) {
        // With every channel set to GPIO there are no servo values to report, and the message is
        // left out.
        any_output = any_output || SRV_Channels::channel_function(i) != SRV_Channel::k_GPIO;
    }
    if (!any_output || hal.rcout == nullptr) {
        return;
    }
    uint16_t values[N];
    hal.rcout->read_last_sent(values, N);
    for (uint16_t &v : values) {
        // The loop works on references, so the value is replaced in the array itself; a channel
        // that reads 65535 goes out as 0.
        if (v == 65535) {
            v = 0;
        }
    }
    mavlink_servo_output_raw_t s{};
    // This time field has 32 bits and wraps after about 71 minutes, unlike the 64-bit times of the
    // sensor messages.
    s.time_usec = NV_HAL::micros();
    // Pairs array index and named field. The list has 16 entries, so the channel count has to be
    // 16: a larger one would leave null pointers for the loop below to write through.
    uint16_t *const fields[N] = {&s.servo1_raw,  &s.servo2_raw,  &s.servo3_raw,  &s.servo4_raw,
                                 &s.servo5_raw,  &s.servo6_raw,  &s.servo7_raw,  &s.servo8_raw,
                                 &s.servo9_raw,  &s.servo10_raw, &s.servo11_raw, &s.servo12_raw,
                                 &s.servo13_raw, &s.servo14_raw, &s.servo15_raw, &s.servo16_raw};
    for (uint8_t i = 0; i < N; i++) {
        *fields[i] = values[i];
    }
    mavlink_msg_servo_output_raw_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_rc_channels() const
{
    // Checked before the static calls below, which need the channels to exist.
    if (RC_Channels::get_singleton() == nullptr) {
        return;
    }
    // The message has fields for 18 channels; chancount tells the receiver how many of them are
    // valid.
    uint16_t values[18];
    RC_Channels::get_radio_in(values, 18);
    mavlink_rc_channels_t s{};
    s.time_boot_ms = NV_HAL::millis();
    s.chancount = RC_Channels::get_valid_channel_count();
    uint16_t *const fields[18] = {&s.chan1_raw,  &s.chan2_raw,  &s.chan3_raw,  &s.chan4_raw,  &s.chan5_raw,
                                  &s.chan6_raw,  &s.chan7_raw,  &s.chan8_raw,  &s.chan9_raw,  &s.chan10_raw,
                                  &s.chan11_raw, &s.chan12_raw, &s.chan13_raw, &s.chan14_raw, &s.chan15_raw,
                                  &s.chan16_raw, &s.chan17_raw, &s.chan18_raw};
    for (uint8_t i = 0; i < 18; i++) {
        *fields[i] = values[i];
    }
    s.rssi = receiver_rssi();
    mavlink_msg_rc_channels_send_struct(chan, &s);
}

void GCS_MAVLINK_Telemetry::send_rc_channels_raw()
{
    // Sent just on a link whose output is MAVLink 1. On other links the kind counts as sent
    // without a message, and RC_CHANNELS carries the same inputs.
    if ((get_status().flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) == 0 || RC_Channels::get_singleton() == nullptr) {
        return;
    }
    // The older message holds the first eight channels.
    uint16_t values[8];
    RC_Channels::get_radio_in(values, 8);
    mavlink_rc_channels_raw_t s{};
    s.time_boot_ms = NV_HAL::millis();
    uint16_t *const fields[8] = {&s.chan1_raw, &s.chan2_raw, &s.chan3_raw, &s.chan4_raw,
                                 &s.chan5_raw, &s.chan6_raw, &s.chan7_raw, &s.chan8_raw};
    for (uint8_t i = 0; i < 8; i++) {
        *fields[i] = values[i];
    }
    s.rssi = receiver_rssi();
    mavlink_msg_rc_channels_raw_send_struct(chan, &s);
}

// --- Batteries -------------------------------------------------------------------------

GCS_MAVLINK_Telemetry::BatteryCells GCS_MAVLINK_Telemetry::battery_cells(float pack_voltage, const uint16_t *cells)
{
    BatteryCells out{};
    // Cell entries are in millivolts, so the pack voltage is brought to the same unit.
    float remaining_mv = pack_voltage * 1000.0f;
    if (cells == nullptr) {
        // The pack spread over the entries, 65534 mV at most in each.
        for (uint16_t &entry : out.voltages) {
            // Marks the entries left over once the pack is used up. A 70 V pack gives 65534, then
            // 4466, and the rest not present. The small limit keeps a rounding remainder from
            // becoming an entry of 0 mV.
            if (remaining_mv < 0.001f) {
                entry = CELL_NOT_PRESENT;
                continue;
            }
            entry = uint16_t(remaining_mv < CELL_MAX_MV ? remaining_mv : CELL_MAX_MV);
            remaining_mv -= CELL_MAX_MV;
        }
        return out;
    }
    constexpr uint8_t N = NV_BattMonitor::MAX_CELLS;
    uint16_t all[N];
    // Reads MAX_CELLS values, so cells must point to at least that many. Working on a copy leaves
    // the monitor's readings unchanged.
    memcpy(all, cells, sizeof(all));
    uint32_t valid_sum = 0;
    uint8_t valid_count = 0;
    for (uint16_t v : all) {
        // 0 and CELL_NOT_PRESENT are not measured cells; counting them would spoil both the sum
        // and the share.
        if (v != 0 && v != CELL_NOT_PRESENT) {
            valid_sum += v;
            valid_count++;
        }
    }
    // A pack reading above the cells' sum: its excess is shared among the valid cells.
    if (valid_count > 0 && remaining_mv > float(valid_sum)) {
        // Three cells of 4000 mV with a pack at 12.75 V leave 750 mV, so 250 mV go to each and
        // they are sent as 4250. The count is above 0 here, so the division holds. A pack below
        // the sum leaves the cells as they are.
        const float share = (remaining_mv - float(valid_sum)) / float(valid_count);
        for (uint16_t &v : all) {
            if (v != 0 && v != CELL_NOT_PRESENT) {
                // Limited so that the addition cannot exceed the largest voltage an entry may
                // hold.
                v = uint16_t(fminf(float(v) + share, float(CELL_MAX_MV)));
            }
        }
    }
    // The first ten cells fill the main array, and cells 11 and 12 go to the extension fields
    // below. This needs MAX_CELLS to be at least 12. Further extension entries stay 0.
    memcpy(out.voltages, all, sizeof(out.voltages));
    out.voltages_ext[0] = all[10];
    out.voltages_ext[1] = all[11];
    return out;
}

// Sends one battery per call and takes them in turn, so several batteries share the message
// without filling the port at once.
void GCS_MAVLINK_Telemetry::send_battery_status()
{
    const NV_BattMonitor *battery = NV::battery();
    if (battery == nullptr) {
        return;
    }
    constexpr uint8_t N = NV_BattMonitor::MAX_INSTANCES;
    // Starts after the battery sent last and ends with that one, so a lone battery is found again
    // on each round.
    for (uint8_t step = 1; step <= N; step++) {
        const uint8_t instance = uint8_t((last_battery_status_idx + step) % N);
        if (battery->get_type(instance) == NV_BattMonitor::Type::NONE) {
            continue;
        }
        // The index moves on after a successful send. A battery that found no room is therefore
        // the first one tried on the next call.
        if (send_battery_status(instance)) {
            last_battery_status_idx = instance;
        }
        return;
    }
}

bool GCS_MAVLINK_Telemetry::send_battery_status(uint8_t instance)
{
    if (!check_payload_size(MAVLINK_MSG_ID_BATTERY_STATUS_LEN)) {
        return false;
    }
    // Used without a null check, because the caller has already found the monitor.
    const NV_BattMonitor &battery = *NV::battery();
    mavlink_battery_status_t s{};
    s.id = instance;
    float temperature;
    // INT16_MAX stands for an unknown temperature, since 0 is a real reading.
    s.temperature = battery.get_temperature(temperature, instance) ? clamp_int16(temperature * 100.0f) : INT16_MAX;
    s.current_battery = current_ca(battery, instance);
    float consumed;
    s.current_consumed = battery.consumed_mah(consumed, instance) ? int32_t(consumed) : -1;
    // Watt-hours to hectojoules: 1 Wh is 3600 J, so 10 Wh is sent as 360. The variable consumed is
    // reused and holds mAh until this call.
    s.energy_consumed = battery.consumed_wh(consumed, instance) ? int32_t(consumed * 36.0f) : -1;
    const int8_t remaining = battery_remaining_pct(instance);
    // battery_remaining_pct allows up to 127, so the value is cut to 100 here; -1 for unknown
    // passes through.
    s.battery_remaining = int8_t(remaining < 100 ? remaining : 100);
    uint32_t seconds;
    // 0 stands for an unknown remaining time.
    s.time_remaining = battery.time_remaining(seconds, instance) ? int32_t(seconds) : 0;
    s.charge_state = battery.get_mavlink_charge_state(instance);
    s.fault_bitmask = battery.get_mavlink_fault_bitmask(instance);
    // Without cell readings nullptr is passed, and the pack voltage is spread over the entries
    // instead.
    const BatteryCells cells =
        battery_cells(battery.voltage(instance),
                      battery.has_cell_voltages(instance) ? battery.get_cell_voltages(instance).cells : nullptr);
    // The copy length comes from the message's fields, so the arrays in BatteryCells must be at
    // least as long.
    memcpy(s.voltages, cells.voltages, sizeof(s.voltages));
    memcpy(s.voltages_ext, cells.voltages_ext, sizeof(s.voltages_ext));
    mavlink_msg_battery_status_send_struct(chan, &s);
    return true;
}

void GCS_MAVLINK_Telemetry::send_battery2() const
{
    const NV_BattMonitor *battery = NV::battery();
    // This message describes the second battery, instance 1, and so needs at least two.
    if (battery == nullptr || battery->num_instances() < 2) {
        return;
    }
    mavlink_battery2_t s{};
    s.voltage = to_uint16(battery->voltage(1) * 1000.0f);
    s.current_battery = current_ca(*battery, 1);
    mavlink_msg_battery2_send_struct(chan, &s);
}
