/*
 * Common base of the receiver backends, working directly on the front end's state record for one
 * receiver. Parsed messages feed it iTOW values, from which it learns the message period, runs a
 * smooth pseudo clock and derives corrected sample times and a lag count. Other helpers turn
 * velocity into speed and course, choose the height reference, and turn a moving-baseline vector
 * into vehicle yaw after checking it against antenna geometry and attitude. Results depend on call
 * order: fix status must be current before an iTOW is checked, and velocity and undulation before
 * their helpers run.
 */
#include "sensors/gps/gps_backend.h"

#include <math.h>
#include <stdio.h>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "core/internal_error/internal_error.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"

namespace {

// Receiver periods are whole multiples of this; arrival times are rounded to it first.
constexpr uint32_t ITOW_ROUNDING_MS = 50;
// A measured period seen this many times more in a row becomes the learned rate.
constexpr uint16_t RATE_CONFIRMATIONS = 5;
// Limits for the configured rate, which serves until a period has been learned. The lower one also
// keeps the divisor in the iTOW code non-zero.
constexpr uint32_t MIN_RATE_MS = 50;
constexpr uint32_t MAX_RATE_MS = 200;
// A sample later than the lag by more than this counts as lagged.
constexpr float LAGGED_MARGIN_SEC = 0.05f;

// Moving-baseline checks, metres and seconds.
constexpr float MB_MIN_LENGTH_M = 0.05f;
// Fraction of the shorter of the two baseline lengths; the resulting metres also widen the band
// for the down component.
constexpr float MB_LENGTH_TOLERANCE = 0.2f;
constexpr float MB_ATTITUDE_RECENT_SEC = 0.05f;
constexpr float MB_ATTITUDE_OLD_SEC = 0.25f;

}  // namespace

NV_GPS_Backend::NV_GPS_Backend(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port)
    : port(port), gps(gps), state(state)
{
    // The record belongs to the front end, so flags already in it must not vouch for accuracies
    // this backend has not reported.
    state.have_speed_accuracy = false;
    state.have_horizontal_accuracy = false;
    state.have_vertical_accuracy = false;
}

bool NV_GPS_Backend::get_lag(float &lag_sec) const
{
    lag_sec = 0.2f;
    return true;
}

void NV_GPS_Backend::inject_data(const uint8_t *data, uint16_t len)
{
    // A block goes out whole or is dropped, since a partly written correction message would be
    // useless to the receiver. The space must exceed the length, so an exact fit is dropped too.
    if (port != nullptr && port->txspace() > len) {
        port->write(data, len);
    }
}

void NV_GPS_Backend::send_mavlink_gps_rtk(mavlink_channel_t chan)
{
    // GPS_RTK and GPS2_RTK share one layout.
    mavlink_gps_rtk_t rtk{};
    rtk.time_last_baseline_ms = state.rtk_week_ms;
    rtk.wn = state.rtk_week;
    rtk.tow = state.rtk_week_ms;
    rtk.nsats = state.rtk_num_sats;
    rtk.baseline_coords_type = state.rtk_baseline_coords_type;
    rtk.baseline_a_mm = state.rtk_baseline_x_mm;
    rtk.baseline_b_mm = state.rtk_baseline_y_mm;
    rtk.baseline_c_mm = state.rtk_baseline_z_mm;
    rtk.accuracy = state.rtk_accuracy;
    rtk.iar_num_hypotheses = state.rtk_iar_num_hypotheses;
    // Instance 0 uses the first message; any other instance goes out as the second.
    const uint32_t msgid = state.instance == 0 ? MAVLINK_MSG_ID_GPS_RTK : MAVLINK_MSG_ID_GPS2_RTK;
    mavlink_send_struct(chan, mavlink_get_msg_entry(msgid), &rtk);
}

void NV_GPS_Backend::detection_text(char *text, size_t size) const
{
    if (!gps.auto_detected(state.instance)) {
        snprintf(text, size, "GPS %d: specified as %s", state.instance + 1, name());
    } else {
        snprintf(text, size, "GPS %d: detected as %s at %d baud", state.instance + 1, name(),
                 int(gps.detected_baud(state.instance)));
    }
}

void NV_GPS_Backend::broadcast_gps_type() const
{
    char text[DETECTION_TEXT_LEN + 1];
    detection_text(text, sizeof(text));
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "%s", text);
}

void NV_GPS_Backend::Write_NV_Logger_Log_Startup_messages() const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    char text[DETECTION_TEXT_LEN + 1];
    detection_text(text, sizeof(text));
    logger->Write_Message(text);
}

// Returns the pseudo clock shifted onto the receiver's time of week. Until a fix has set that
// shift, the raw iTOW is returned, or the record's week time if no iTOW has arrived.
uint32_t NV_GPS_Backend::get_last_itow_ms() const
{
    if (!_last_itow.have_itow) {
        return state.week_ms;
    }
    if (_last_itow.pseudo_itow_delta_ms == 0) {
        return _last_itow.last_itow_ms;
    }
    return _last_itow.pseudo_itow_delta_ms + uint32_t(_last_itow.pseudo_itow / 1000U);
}

void NV_GPS_Backend::check_new_itow(uint32_t itow, uint32_t msg_length)
{
    // Several messages can carry the same iTOW; only the first one counts, otherwise the near-zero
    // gaps between them would spoil the measured period.
    if (_last_itow.have_itow && itow == _last_itow.last_itow_ms) {
        return;
    }
    _last_itow.last_itow_ms = itow;
    _last_itow.have_itow = true;

    // When the last byte of the message arrived, and the period since the previous one.
    const uint64_t local_us = port != nullptr ? port->receive_time_constraint_us(uint16_t(msg_length))
                                              : NV_HAL::micros64();
    const uint32_t local_ms = uint32_t(local_us / 1000U);
    // Unsigned subtraction stays correct when the millisecond counter wraps. Rounding then hides
    // transport jitter: 187 ms and 212 ms both become 200.
    uint32_t dt_ms = local_ms - _last_itow.last_ms;
    _last_itow.last_ms = local_ms;
    dt_ms = (dt_ms + ITOW_ROUNDING_MS / 2) / ITOW_ROUNDING_MS * ITOW_ROUNDING_MS;

    // A new period only becomes a candidate and clears the counter; an unbroken run of repeats
    // must fill the counter before the rate changes, so one late message cannot alter it.
    if (dt_ms == _last_itow.last_rate_ms) {
        if (_last_itow.rate_counter < RATE_CONFIRMATIONS) {
            _last_itow.rate_counter++;
        } else {
            _last_itow.rate_ms = dt_ms;
        }
    } else {
        _last_itow.rate_counter = 0;
        _last_itow.last_rate_ms = dt_ms;
        if (_last_itow.rate_ms != 0) {
            set_pps_desired_freq(uint8_t(1000U / _last_itow.rate_ms));
        }
    }
    // Also catches a learned period of 0, which messages less than 25 ms apart can produce; the
    // division below needs a non-zero rate.
    if (_last_itow.rate_ms == 0) {
        _last_itow.rate_ms = constrain_value(uint32_t(gps.get_rate_ms(state.instance)), MIN_RATE_MS, MAX_RATE_MS);
    }

    // The receiver's clock advances by whole measurement periods.
    const uint32_t rate_ms = _last_itow.rate_ms;
    // With a rate of 200 ms, a gap of 250 counts as one period and 300 as two, so a late message
    // does not stretch the pseudo clock.
    dt_ms = (dt_ms + rate_ms / 2) / rate_ms * rate_ms;
    _last_itow.pseudo_itow += uint64_t(dt_ms) * 1000U;

    state.last_corrected_time_us = jitter_correction.correct_offboard_timestamp_usec(_last_itow.pseudo_itow, local_us);
    state.corrected_time_updated = true;

    float lag_sec;
    if (gps.get_lag(state.instance, lag_sec)) {
        // The signed difference keeps a corrected time slightly ahead of arrival as a small
        // negative value. With a lag of 0.2 s, samples over 0.25 s behind are counted, and one
        // timely sample restarts the count.
        const float behind_sec = float(int32_t(local_ms - uint32_t(state.last_corrected_time_us / 1000U))) * 0.001f;
        if (behind_sec > lag_sec + LAGGED_MARGIN_SEC) {
            state.lagged_sample_count++;
        } else {
            state.lagged_sample_count = 0;
        }
    }

    // Without a fix the time of week may be unreliable, so the previous shift is kept. It may wrap
    // below zero, which the matching unsigned addition undoes.
    if (state.status >= NV_GPS::FIX_2D) {
        _last_itow.pseudo_itow_delta_ms = itow - uint32_t(_last_itow.pseudo_itow / 1000U);
    }
}

void NV_GPS_Backend::velocity_to_speed_course(NV_GPS::GPS_State &st)
{
    // North is x and east is y, so the angle runs clockwise from north: velocity (-3, -4) gives
    // about 233 degrees and 5 m/s. Vertical speed is ignored.
    st.ground_course = wrap_360(degrees(atan2f(st.velocity.y, st.velocity.x)));
    st.ground_speed = sqrtf(st.velocity.x * st.velocity.x + st.velocity.y * st.velocity.y);
}

void NV_GPS_Backend::set_alt_amsl_cm(NV_GPS::GPS_State &st, int32_t alt_amsl_cm) const
{
    if ((gps.driver_options() & NV_GPS::DRV_OPTION_ELLIPSOID_HEIGHT) != 0 && st.have_undulation) {
        // Undulation is AMSL minus ellipsoid height, hence the subtraction: 10000 cm with -47 m
        // gives 14700 cm. Without a known undulation the height stays AMSL even when the option is
        // set.
        st.location.alt = alt_amsl_cm - int32_t(st.undulation * 100);
    } else {
        st.location.alt = alt_amsl_cm;
    }
}

bool NV_GPS_Backend::moving_base_offset(const NV_GPS::GPS_State &st, Vector3f &offset) const
{
    const uint8_t instance = st.instance;
    const MovingBase &mb = gps.moving_base(instance);
    switch (mb.type.get()) {
    case MovingBase::RelativeToAlternateInstance:
        // Vector from this antenna to the other receiver's, in the body frame; the XOR swaps
        // instances 0 and 1.
        offset = gps.antenna_offset_param(instance ^ 1) - gps.antenna_offset_param(instance);
        return true;
    case MovingBase::RelativeToCustomBase:
        offset = mb.base_offset.get();
        return true;
    default:
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        return false;
    }
}

bool NV_GPS_Backend::calculate_moving_base_yaw(float reported_heading_deg, float reported_distance_m,
                                               float reported_down_m)
{
    return calculate_moving_base_yaw(state, reported_heading_deg, reported_distance_m, reported_down_m);
}

bool NV_GPS_Backend::calculate_moving_base_yaw(NV_GPS::GPS_State &st, float reported_heading_deg,
                                               float reported_distance_m, float reported_down_m)
{
    float min_down = 0;
    float max_down = 0;
    Vector3f offset;
    bool ok = false;
    // The single-pass loop gives every rejection a common exit, so the yaw flag is cleared and the
    // attempt logged whatever check failed.
    do {
        if (!moving_base_offset(st, offset)) {
            break;
        }
        // The reported baseline must be as long as the antennas are apart.
        const float offset_length = offset.length();
        const float min_length = fminf(offset_length, reported_distance_m);
        if (offset_length < MB_MIN_LENGTH_M || reported_distance_m < MB_MIN_LENGTH_M) {
            break;
        }
        // For antennas 1 m apart, a reported 1.15 m passes (tolerance 0.2), but 0.8 m fails
        // (tolerance 0.16).
        const float tolerance = MB_LENGTH_TOLERANCE * min_length;
        if (fabsf(offset_length - reported_distance_m) > tolerance) {
            break;
        }
        // The reported down component must match the attitude of the last quarter second.
        const GPS_AttitudeView *attitude = gps.attitude_view();
        if (attitude == nullptr) {
            break;
        }
        const Vector3f &gyro = attitude->get_gyro();
        Matrix3f recent = attitude->get_rotation_body_to_ned();
        Matrix3f older = recent;
        // Turning back by the current gyro rate estimates the earlier attitudes, because the
        // baseline was measured some time before it arrived.
        recent.rotate(gyro * -MB_ATTITUDE_RECENT_SEC);
        older.rotate(gyro * -MB_ATTITUDE_OLD_SEC);
        // The offset points towards the base, while the reported vector points away from it, hence
        // the minus sign. Down values of 0.1 and 0.3 m with tolerance 0.2 accept -0.1 to 0.5 m.
        const float down1 = -(recent * offset).z;
        const float down2 = -(older * offset).z;
        min_down = fminf(down1, down2) - tolerance;
        max_down = fmaxf(down1, down2) + tolerance;
        if (reported_down_m < min_down || reported_down_m > max_down) {
            break;
        }
        ok = true;
    } while (false);

    if (ok) {
        // Subtracts the bearing of the base-to-rover line in the body frame. With this antenna
        // directly to the right of the base that bearing is 90, so a reported 120 means a yaw of
        // 30.
        st.yaw_deg = wrap_360(reported_heading_deg - degrees(atan2f(-offset.y, -offset.x)));
        st.have_yaw = true;
        st.yaw_time_ms = NV_HAL::millis();
    } else {
        // Only the flag is cleared; yaw and its time keep their last accepted values.
        st.have_yaw = false;
    }
    // Limits of 0 and 0 in the record mean that a check before the attitude comparison rejected
    // the sample.
    log_moving_base_yaw(st, reported_heading_deg, reported_distance_m, reported_down_m, min_down, max_down, ok);
    return ok;
}

void NV_GPS_Backend::log_moving_base_yaw(const NV_GPS::GPS_State &st, float heading_deg, float distance_m,
                                         float down_m, float min_down, float max_down, bool ok) const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    logger->WriteStreaming("GPYW", "TimeUS,Id,RHD,RDist,RDown,MinCDown,MaxCDown,OK", "s#dmmmm-", "F-------",
                           "QBfffffB", NV_HAL::micros64(), st.instance, double(heading_deg), double(distance_m),
                           double(down_m), double(min_down), double(max_down), uint8_t(ok));
}
