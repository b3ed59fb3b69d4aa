/*
 * Measures how much the motors disturb the compasses and turns that into compensation vectors.
 * start() checks the vehicle, clears the old results and arms the motors; it must be accepted
 * before update() does anything. update() then passes the throttle through, and at a slower pace
 * measure() learns the undisturbed field at zero throttle and the disturbance above it. The flag
 * ap.compassmot_running ties the steps together: start() sets it last among its checks, and
 * finish() clears it after disarming and storing.
 */
#include "vehicle/compassmot.h"

#include <math.h>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "gcs/gcs_mavlink.h"
#include "vehicle/gcs_raviri.h"
#include "io/notify/notify.h"
#include "vehicle/raviri.h"

namespace {

// Measuring at most every 20 ms gives the 0.99 filters a time constant of about 2 s: 100 steps of
// a steady input cover 63% of the change.
constexpr uint32_t COMPASSMOT_PERIOD_MS = 20;
constexpr uint32_t COMPASSMOT_STATUS_MS = 500;
constexpr uint32_t COMPASSMOT_START_DELAY_MS = 5000;
// Below this current the field change is too small to measure against it, A.
constexpr float COMPASSMOT_CURRENT_MIN_A = 3.0f;
// The field of the earth the interference is a share of, mG.
constexpr float EARTH_FIELD_MG = 530.0f;
// The filters of the base field and of the compensation.
constexpr float BASE_FILTER = 0.99f;
constexpr float COMPENSATION_FILTER = 0.99f;

}  // namespace

MAV_RESULT CompassMot::start(GCS_MAVLINK_Raviri &gcs_chan)
{
    // A second start would wipe the measurements of the run in progress, so it is turned away
    // before anything is touched.
    if (raviri.ap.compassmot_running) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    Compass &compass = raviri.compass;
    const char *refusal = nullptr;
    if (!compass.available() || compass.get_count() == 0) {
        refusal = "Compass disabled";
    } else {
        for (uint8_t i = 0; i < compass.get_count() && refusal == nullptr; i++) {
            if (!compass.healthy(i)) {
                refusal = "Check compass";
            }
        }
    }
    // The refusals form a chain in which the first reason found wins. Nothing has been changed
    // yet, so a refusal leaves nothing to undo.
    if (refusal == nullptr && !raviri.arming.rc_calibration_checks(true)) {
        refusal = "RC not calibrated";
    } else if (refusal == nullptr && raviri.channel_throttle->get_control_in() != 0) {
        refusal = "Throttle not zero";
    } else if (refusal == nullptr && !raviri.ap.land_complete) {
        refusal = "Not landed";
    }
    if (refusal != nullptr) {
        gcs_chan.send_text(MAV_SEVERITY_CRITICAL, "%s", refusal);
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }

    raviri.ap.compassmot_running = true;
    _chan = &gcs_chan;
    // keep_running() compares against this count, so an acknowledgement received before the start
    // does not end the run.
    _acks_at_start = gcs_chan.command_acks_received();
    // The main loop keeps running, but the motors run outside any flight: the lock-up
    // watchdog stays out of it until the end.
    raviri.failsafe_disable();
    float current;
    // The choice is made once and holds for the whole run, because the vectors are per ampere in
    // one case and per unit throttle in the other.
    _type = raviri.battery.current_amps(current) ? Type::CURRENT : Type::THROTTLE;
    NV_Notify::flags.esc_cal_or_motor_test = true;
    gcs_chan.send_text(MAV_SEVERITY_INFO, "Starting calibration");
    gcs_chan.send_text(MAV_SEVERITY_INFO, _type == Type::CURRENT ? "Current" : "Throttle");
    // Zeroed for the duration of the run; finish() brings the setting back with load().
    raviri.g.failsafe_throttle.set(0);

    // The old compensation is switched off before the read that seeds the base fields, so the run
    // starts from uncompensated values.
    compass.motor_compensation_type(uint8_t(Type::DISABLED));
    compass.read();
    for (uint8_t i = 0; i < Compass::MAX_INSTANCES; i++) {
        compass.set_motor_compensation(i, Vector3f());
        _compensation[i] = Vector3f();
        _motor_impact[i] = Vector3f();
        _base_field[i] = compass.get_field(i);
        _interference_pct[i] = 0.0f;
    }
    _throttle_max = 0.0f;
    _current_max = 0.0f;
    _updated = false;
    _last_run_ms = 0;
    _last_send_ms = NV_HAL::millis();

    EXPECT_DELAY_MS(COMPASSMOT_START_DELAY_MS);
    raviri.motors->output_min();
    raviri.motors->armed(true);
    hal.util->set_soft_armed(true);
    return MAV_RESULT_ACCEPTED;
}

bool CompassMot::keep_running() const
{
    return _chan->command_acks_received() == _acks_at_start && raviri.compass.healthy() && raviri.motors->armed();
}

void CompassMot::update()
{
    if (!raviri.ap.compassmot_running) {
        return;
    }
    if (!keep_running()) {
        finish();
        return;
    }
    // The pilot's throttle straight to the ESCs, every pass.
    raviri.motors->set_throttle_passthrough_for_esc_calibration(float(raviri.channel_throttle->get_control_in()) *
                                                                 0.001f);
    const uint32_t now_ms = NV_HAL::millis();
    if (now_ms - _last_run_ms < COMPASSMOT_PERIOD_MS) {
        return;
    }
    // Stamped before measuring, so the time measure() takes counts towards the period.
    _last_run_ms = now_ms;
    measure();
    if (now_ms - _last_send_ms > COMPASSMOT_STATUS_MS) {
        _last_send_ms = now_ms;
        send_status();
    }
}

void CompassMot::measure()
{
    Compass &compass = raviri.compass;
    compass.read();
    raviri.battery.read();
    _throttle = constrain_float(float(raviri.channel_throttle->get_control_in()) * 0.001f, 0.0f, 1.0f);
    _throttle_max = fmaxf(_throttle_max, _throttle);
    if (!raviri.battery.current_amps(_current)) {
        _current = 0.0f;
    }
    _current_max = fmaxf(_current_max, _current);

    for (uint8_t i = 0; i < compass.get_count(); i++) {
        const Vector3f &field = compass.get_field(i);
        // At zero throttle the base field follows the slow drift of the surroundings. This branch
        // also keeps zero out of the divisions by throttle below.
        if (is_zero(_throttle)) {
            _base_field[i] = _base_field[i] * BASE_FILTER + field * (1.0f - BASE_FILTER);
            continue;
        }
        _motor_impact[i] = field - _base_field[i];
        if (_type == Type::THROTTLE) {
            // The sign is negative because the vector has to cancel the disturbance. A field 30 mG
            // higher at throttle 0.5 pulls the estimate towards -60 mG per unit throttle, 1% of
            // the way each step.
            _compensation[i] = _compensation[i] * COMPENSATION_FILTER -
                               _motor_impact[i] / _throttle * (1.0f - COMPENSATION_FILTER);
            // Per unit throttle is the same as at full throttle, so a vector of 53 mG gives 53 /
            // 530, or 10%.
            _interference_pct[i] = _compensation[i].length() / EARTH_FIELD_MG * 100.0f;
            _updated = true;
            continue;
        }
        if (_current >= COMPASSMOT_CURRENT_MIN_A) {
            _compensation[i] = _compensation[i] * COMPENSATION_FILTER -
                               _motor_impact[i] / _current * (1.0f - COMPENSATION_FILTER);
            _updated = true;
        }
        // Dividing the largest current by the largest throttle extrapolates to full throttle. With
        // 20 A seen at 0.5 and 2 mG per A, that is 40 A and 80 mG, about 15%. _throttle_max cannot
        // be zero here, since measure() has just raised it to at least the present nonzero
        // throttle.
        _interference_pct[i] =
            _current_max / _throttle_max * _compensation[i].length() / EARTH_FIELD_MG * 100.0f;
    }
}

void CompassMot::send_status()
{
    const mavlink_channel_t chan = _chan->get_chan();
    // Without room for the whole message this status is dropped; update() has already stamped the
    // time, so the next attempt waits for the next period.
    if (comm_get_txspace(chan) < GCS_MAVLINK::packet_overhead_chan(chan) + MAVLINK_MSG_ID_COMPASSMOT_STATUS_LEN) {
        gcs_out_of_space_to_send(chan);
        return;
    }
    mavlink_msg_compassmot_status_send(chan, _current, _compensation[0].x, _compensation[0].y, _compensation[0].z,
                                       uint16_t(raviri.channel_throttle->get_control_in()),
                                       uint16_t(_interference_pct[0]));
    raviri.esc_telem.send_esc_telemetry_mavlink(uint8_t(chan));
}

void CompassMot::finish()
{
    Compass &compass = raviri.compass;
    // The motors go to minimum and are disarmed before the results are handled, so they are not
    // left running during the save.
    raviri.motors->output_min();
    raviri.motors->armed(false);
    hal.util->set_soft_armed(false);
    // With no usable sample, as when the current stayed under 3 A, the vectors are still zero, so
    // compensation is left disabled and nothing is saved.
    if (!_updated) {
        _chan->send_text(MAV_SEVERITY_NOTICE, "Failed");
        compass.motor_compensation_type(uint8_t(Type::DISABLED));
    } else {
        compass.motor_compensation_type(uint8_t(_type));
        for (uint8_t i = 0; i < compass.get_count(); i++) {
            compass.set_motor_compensation(i, _compensation[i]);
        }
        compass.save_motor_compensation();
        _chan->send_text(MAV_SEVERITY_INFO, "Calibration successful");
    }
    NV_Notify::flags.esc_cal_or_motor_test = false;
    raviri.failsafe_enable();
    raviri.g.failsafe_throttle.load();
    raviri.ap.compassmot_running = false;
}
