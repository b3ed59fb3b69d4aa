// The compass front end's calibrations: starting, cancelling and accepting the
// calibrators of a set of priorities, the calibration thread that runs them, the main
// thread's housekeeping, their MAVLink commands and messages, and the fixed-yaw
// calibration from the earth's expected field.
#include <math.h>

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "gcs/gcs_mavlink.h"
#include "io/notify/notify.h"
#include "platform/mavlink/mavlink.h"
#include "sensors/compass/compass.h"
#include "sensors/compass/declination.h"

namespace {

constexpr uint16_t MAV_CMD_DO_START_MAG_CAL = 42424;
constexpr uint16_t MAV_CMD_DO_ACCEPT_MAG_CAL = 42425;
constexpr uint16_t MAV_CMD_DO_CANCEL_MAG_CAL = 42426;

constexpr uint32_t CAL_THREAD_STACK = 2048;
constexpr uint16_t CAL_THREAD_PERIOD_MS = 1;
constexpr uint16_t REBOOT_DELAY_MS = 1000;
// Used by accept and cancel when a command gives mask 0. Bits from MAX_INSTANCES up have no
// effect, because the loops stop before them.
constexpr uint8_t ALL_MASK = 0xFF;

using Status = CompassCalibrator::Status;

bool calibrating(Status s)
{
    return s == Status::WAITING_TO_START || s == Status::RUNNING_STEP_ONE || s == Status::RUNNING_STEP_TWO;
}

bool reported(Status s)
{
    return s == Status::SUCCESS || s == Status::FAILED || s == Status::BAD_ORIENTATION || s == Status::BAD_RADIUS;
}

// A command's compass mask: false outside 0..255 and for a value that is no number.
bool mask_of(float param, uint8_t &mask)
{
    // A NaN fails both comparisons, so the negated test catches it together with values out of
    // range. The conversion below then drops any fraction: 5.9 becomes 5.
    if (!(param >= 0.0f && param <= 255.0f)) {
        return false;
    }
    mask = uint8_t(param);
    return true;
}

// The calibrators in turn after the channel's last one: each that is `wanted` goes out
// with `send` while the channel has room for `length` bytes; one refused for want of room
// comes first in the next call.
template <typename Wanted, typename Send>
bool send_in_turn(CompassCalibrator *const (&calibrators)[Compass::MAX_INSTANCES], uint8_t &last, GCS_MAVLINK &link,
                  uint8_t length, Wanted wanted, Send send)
{
    // Starting after `last` gives every calibrator its turn: with three of them and `last` at 0,
    // the order is 1, 2, 0.
    for (uint8_t tries = 0; tries < Compass::MAX_INSTANCES; tries++) {
        const uint8_t i = uint8_t((last + 1) % Compass::MAX_INSTANCES);
        CompassCalibrator *cal = calibrators[i];
        if (cal != nullptr && wanted(*cal)) {
            if (link.txspace() < link.packet_overhead() + length) {
                link.out_of_space_to_send();
                return false;
            }
            send(i, *cal);
        }
        // Moves past empty and unwanted entries too; the early return above skips this line, which
        // is what keeps a refused entry first in line.
        last = i;
    }
    return true;
}

}  // namespace

// --- Starting, cancelling and accepting -----------------------------------------------

bool Compass::_start_calibration(uint8_t i, bool retry, float delay_s)
{
    if (!healthy(i) || !use_for_yaw(i)) {
        return false;
    }
    // Results are saved by priority number, so the running order must still match the stored one
    // or they would go to a different compass.
    if (runtime_priority(Priority(i)) != stored_priority(Priority(i)).get()) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "Compass cal requires reboot after priority change");
        return false;
    }
    // Created on the first start and reused by later ones; the nothrow form makes a failed
    // allocation show up as null.
    if (_calibrator[i] == nullptr) {
        _calibrator[i] = new (std::nothrow) CompassCalibrator();
        if (_calibrator[i] == nullptr) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "Compass cal object not initialised");
            return false;
        }
    }
    Location loc;
    if ((uint16_t(_options.get()) & OPTION_CAL_REQUIRE_GPS) != 0 &&
        links().gps_fix(loc) < NV_CompassLinks::GPS_FIX_2D) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "Compass cal requires GPS lock");
        return false;
    }
    // Tested before cal.start below, so the event is raised by the first calibrator of a batch and
    // not again while one is at work.
    if (!is_calibrating()) {
        NV_Notify::events.compass_cal_begun = 1;
    }

    CompassCalibrator &cal = *_calibrator[i];
    if (_rotate_auto.get() != 0) {
        // An internal compass turns with the board: the search must find it unrotated.
        const Rotation r = external(i) ? Rotation(state(Priority(i)).orientation.get()) : ROTATION_NONE;
        // The orientation comes from a parameter and may be out of range; it is then not handed to
        // the calibrator.
        if (r < ROTATION_MAX) {
            cal.set_orientation(r, external(i), _rotate_auto.get() >= 2, _rotate_auto.get() >= 3);
        }
    }
    // Cleared before the new run, otherwise _accept_calibration would take the old save for this
    // one and skip writing the result.
    _cal_saved[i] = false;
    // An external compass at priority 0 gets the threshold itself, any other twice that: a setting
    // of 16 gives 16 or 32.
    const float tolerance = (i == 0 && external(0)) ? _calibration_threshold.get() : 2.0f * _calibration_threshold.get();
    cal.start(retry, delay_s, uint16_t(_offset_max.get()), i, tolerance);

    // One thread serves all calibrators and is created on the first start. If creation fails the
    // flag stays false, so the next start tries again.
    if (!_cal_thread_started) {
        _cal_requires_reboot = true;
        if (!start_calibration_thread()) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "CompassCalibrator: Cannot start compass thread.");
            return false;
        }
        _cal_thread_started = true;
    }
    // A calibration replaces in-flight learning.
    set_learn_type(0, true);
    return true;
}

bool Compass::start_calibration_thread()
{
    return hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&Compass::_update_calibration_trampoline, Compass),
                                        "compasscal", CAL_THREAD_STACK, NV_HAL::Scheduler::PRIORITY_IO, 0);
}

void Compass::_update_calibration_trampoline()
{
    // Never returns. Each pass rereads the pointers, so a calibrator created after the thread
    // began is picked up without being announced.
    while (true) {
        for (CompassCalibrator *cal : _calibrator) {
            if (cal != nullptr) {
                cal->update();
            }
        }
        hal.scheduler->delay(CAL_THREAD_PERIOD_MS);
    }
}

bool Compass::start_calibration_all(bool retry, bool autosave, float delay_s, bool autoreboot)
{
    _cal_autosave = autosave;
    _cal_autoreboot = autoreboot;
    bool started = false;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        // The call stands left of the || so that it is made for every compass, even after one has
        // started. One success is enough for the result.
        started = _start_calibration(i, retry, delay_s) || started;
    }
    return started;
}

bool Compass::_start_calibration_mask(uint8_t mask, bool retry, bool autosave, float delay_s, bool autoreboot)
{
    _cal_autosave = autosave;
    _cal_autoreboot = autoreboot;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if ((mask & (1U << i)) != 0 && !_start_calibration(i, retry, delay_s)) {
            // All or nothing: one failure cancels the whole mask, including calibrations in it
            // that were already running before this call.
            _cancel_calibration_mask(mask);
            return false;
        }
    }
    return true;
}

void Compass::_cancel_calibration(uint8_t i)
{
    NV_Notify::events.compass_cal_begun = 0;
    CompassCalibrator *cal = _calibrator[i];
    if (cal == nullptr) {
        return;
    }
    // The cancelled event is raised just for a calibration still waiting or running; stopping a
    // finished one gives no such event.
    if (calibrating(cal->get_state().status)) {
        NV_Notify::events.compass_cal_cancelled = 1;
    }
    _cal_saved[i] = false;
    cal->stop();
}

void Compass::_cancel_calibration_mask(uint8_t mask)
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if ((mask & (1U << i)) != 0) {
            _cancel_calibration(i);
        }
    }
}

void Compass::cancel_calibration_all()
{
    _cancel_calibration_mask(ALL_MASK);
}

bool Compass::_accept_calibration(uint8_t i)
{
    CompassCalibrator *cal = _calibrator[i];
    if (cal == nullptr) {
        return false;
    }
    const CompassCalibrator::Report report = cal->get_report();
    // Accepting twice is harmless to the caller: a saved result, or a calibrator that was not
    // started, reports success without writing the parameters again.
    if (_cal_saved[i] || report.status == Status::NOT_STARTED) {
        return true;
    }
    if (report.status != Status::SUCCESS) {
        return false;
    }
    _cal_saved[i] = true;
    set_and_save_offsets(i, report.ofs);
    set_and_save_diagonals(i, report.diag);
    set_and_save_offdiagonals(i, report.offdiag);
    set_and_save_scale_factor(i, report.scale_factor);
    // The orientation found is stored only if the calibrator checked it, the compass is external
    // and the automatic rotation setting is at least 2.
    if (report.check_orientation && external(i) && _rotate_auto.get() >= 2) {
        set_and_save_orientation(i, report.orientation);
    }
    // With several calibrators at work, the event waits until none is still waiting or running.
    if (!is_calibrating()) {
        NV_Notify::events.compass_cal_accepted = 1;
    }
    return true;
}

bool Compass::_accept_calibration_mask(uint8_t mask)
{
    bool success = true;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        // Compasses without a calibrator are passed over, so a mask that matches none of them
        // still succeeds.
        if ((mask & (1U << i)) == 0 || _calibrator[i] == nullptr) {
            continue;
        }
        // The call stands first so that an earlier failure does not skip it. The calibrator is
        // then stopped whether or not its result was accepted.
        success = _accept_calibration(i) && success;
        _calibrator[i]->stop();
    }
    return success;
}

bool Compass::is_calibrating()
{
    for (CompassCalibrator *cal : _calibrator) {
        if (cal != nullptr && calibrating(cal->get_state().status)) {
            return true;
        }
    }
    return false;
}

// Finished calibrators count as well as running ones: if 0 and 2 have left NOT_STARTED, the mask
// is 1 + 4 = 5.
uint8_t Compass::_get_cal_mask()
{
    uint8_t mask = 0;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_calibrator[i] != nullptr && _calibrator[i]->get_state().status != Status::NOT_STARTED) {
            mask |= uint8_t(1U << i);
        }
    }
    return mask;
}

void Compass::set_learn_type(int8_t type, bool save)
{
    if (save) {
        _learn.set_and_save(type);
    } else {
        _learn.set(type);
    }
}

// --- Housekeeping ---------------------------------------------------------------------

void Compass::cal_update()
{
    // Leaving here while armed also keeps the automatic reboot below from ever being reached in
    // that state.
    if (hal.util->get_soft_armed()) {
        return;
    }
    bool running = false;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        CompassCalibrator *cal = _calibrator[i];
        if (cal == nullptr) {
            continue;
        }
        if (cal->failed()) {
            NV_Notify::events.compass_cal_failed = 1;
        }
        if (cal->running()) {
            // The _cal_saved test keeps a result from being saved again on each pass, since a
            // calibrator accepted here is not stopped and its status can stay SUCCESS.
            running = true;
        } else if (_cal_autosave && !_cal_saved[i] && cal->get_state().status == Status::SUCCESS) {
            _accept_calibration(i);
        }
    }
    NV_Notify::flags.compass_cal_active = running;

    // _cal_has_run remembers that a calibration was seen at work; without it, autoreboot would
    // fire before one had begun. The reboot follows however the calibration ended, and after the
    // loop above has accepted any successful result under autosave.
    if (is_calibrating()) {
        _cal_has_run = true;
    } else if (_cal_has_run && _cal_autoreboot) {
        // Disarmed here: the wait holds the main loop on purpose before the reset.
        EXPECT_DELAY_MS(REBOOT_DELAY_MS);
        hal.scheduler->delay(REBOOT_DELAY_MS);
        hal.scheduler->reboot(false);
    }
}

// --- MAVLink --------------------------------------------------------------------------

bool Compass::send_mag_cal_progress(GCS_MAVLINK &link)
{
    // Each MAVLink channel has its own position in the rotation, so a link short of room does not
    // hold up the others.
    return send_in_turn(
        _calibrator, _next_cal_progress_idx[link.get_chan()], link, MAVLINK_MSG_ID_MAG_CAL_PROGRESS_LEN,
        [](CompassCalibrator &cal) { return calibrating(cal.get_state().status); },
        [&](uint8_t i, CompassCalibrator &cal) {
            // One copy supplies all the fields, because the calibration thread may update the
            // calibrator while the message is being built. The three zeros sent below fill the
            // message's direction fields.
            const CompassCalibrator::State state = cal.get_state();
            mavlink_msg_mag_cal_progress_send(link.get_chan(), 0.0f, 0.0f, 0.0f, i, _get_cal_mask(),
                                              uint8_t(state.status), state.attempt, uint8_t(state.completion_pct),
                                              state.completion_mask);
        });
}

bool Compass::send_mag_cal_report(GCS_MAVLINK &link)
{
    // A result goes out again on later calls for as long as the calibrator's status stays one of
    // the final ones.
    return send_in_turn(
        _calibrator, _next_cal_report_idx[link.get_chan()], link, MAVLINK_MSG_ID_MAG_CAL_REPORT_LEN,
        [](CompassCalibrator &cal) { return reported(cal.get_report().status); },
        [&](uint8_t i, CompassCalibrator &cal) {
            const CompassCalibrator::Report r = cal.get_report();
            mavlink_msg_mag_cal_report_send(link.get_chan(), r.fitness, r.ofs.x, r.ofs.y, r.ofs.z, r.diag.x, r.diag.y,
                                            r.diag.z, r.offdiag.x, r.offdiag.y, r.offdiag.z, i, _get_cal_mask(),
                                            uint8_t(r.status), _cal_saved[i], r.orientation_confidence,
                                            r.original_orientation, r.orientation, r.scale_factor);
        });
}

MAV_RESULT Compass::handle_start_mag_cal(const mavlink_command_int_t &packet)
{
    if (hal.util->get_soft_armed()) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "Disarm to allow compass calibration");
        return MAV_RESULT_FAILED;
    }
    uint8_t mask;
    if (!mask_of(packet.param1, mask)) {
        return MAV_RESULT_FAILED;
    }
    const bool retry = !is_zero(packet.param2);
    const bool autosave = !is_zero(packet.param3);
    const float delay_s = packet.param4;
    const bool autoreboot = packet.x != 0;
    bool started;
    // Mask 0 means every compass: stale ids are removed first, and the command is accepted if at
    // least one starts. Any other mask names priorities by bit, 5 being 0 and 2, and is accepted
    // only if all of those start.
    if (mask == 0) {
        _reset_compass_id();
        started = start_calibration_all(retry, autosave, delay_s, autoreboot);
    } else {
        started = _start_calibration_mask(mask, retry, autosave, delay_s, autoreboot);
    }
    return started ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT Compass::handle_mag_cal_command(const mavlink_command_int_t &packet)
{
    uint8_t mask;
    switch (packet.command) {
    case MAV_CMD_DO_START_MAG_CAL:
        return handle_start_mag_cal(packet);
    case MAV_CMD_DO_ACCEPT_MAG_CAL:
        if (!mask_of(packet.param1, mask)) {
            return MAV_RESULT_FAILED;
        }
        return _accept_calibration_mask(mask == 0 ? ALL_MASK : mask) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    case MAV_CMD_DO_CANCEL_MAG_CAL:
        if (!mask_of(packet.param1, mask)) {
            return MAV_RESULT_FAILED;
        }
        _cancel_calibration_mask(mask == 0 ? ALL_MASK : mask);
        // Accepted even when nothing was running, as there is then nothing left to cancel.
        return MAV_RESULT_ACCEPTED;
    default:
        return MAV_RESULT_FAILED;
    }
}

// --- Stale ids, the uncorrected field and the fixed-yaw calibration -----------------------

void Compass::_reset_compass_id()
{
    for (Priority i; i < Priority(MAX_INSTANCES); ++i) {
        const int32_t stored = stored_priority(i).get();
        // The slot describes the stored id only while the stored and running priorities agree. An
        // entry changed since start-up is therefore kept, even if the slot now there is not
        // registered.
        if (stored != 0 && stored == runtime_priority(i) && !state(i).registered) {
            stored_priority(i).set_and_save(0);
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ALERT, "Mag: Compass #%d with DEVID %lu removed", int(i.get()),
                                  static_cast<unsigned long>(uint32_t(stored)));
        }
    }
    // A compass gone since start-up loses its stored id.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        mag_state &s = _state[i];
        // The parameter already reads 0 in memory; saving it replaces the id kept in storage.
        if (s.dev_id.get() == 0 && s.expected_dev_id != 0) {
            s.dev_id.save();
        }
    }
}

bool Compass::get_uncorrected_field(uint8_t i, Vector3f &field) const
{
    const mag_state &s = state(Priority(i));
    field = s.field;
    const Vector3f &dia = s.diagonals.get();
    const Vector3f &odi = s.offdiagonals.get();
    // correct_field adds the offset before it applies the matrix, so the matrix is undone first
    // and the offset subtracted after it. All-zero diagonals mean that no matrix was applied.
    if (!dia.is_zero()) {
        const Matrix3f soft_iron(Vector3f(dia.x, odi.x, odi.y), Vector3f(odi.x, dia.y, odi.z),
                                 Vector3f(odi.y, odi.z, dia.z));
        Matrix3f inverse;
        // A singular matrix cannot be undone. `field` then holds the published value, which the
        // caller must not use as a measurement.
        if (!soft_iron.inverse(inverse)) {
            return false;
        }
        field = inverse * field;
    }
    field -= s.offset.get();
    return true;
}

MAV_RESULT Compass::mag_cal_fixed_yaw(float yaw_deg, uint8_t compass_mask, float lat_deg, float lon_deg,
                                      bool force_use)
{
    // Runs before the arguments are checked, so stale ids are removed even when the command is
    // then refused.
    _reset_compass_id();
    // Offsets from a yaw that is not a number would be no numbers either.
    if (!isfinite(yaw_deg)) {
        return MAV_RESULT_FAILED;
    }
    // Latitude and longitude both zero ask for the vehicle's own position. The GPS is consulted
    // only if no location estimate is available, and must then have a 3D fix.
    if (is_zero(lat_deg) && is_zero(lon_deg)) {
        Location loc;
        if (!links().get_location(loc) && links().gps_fix(loc) < NV_CompassLinks::GPS_FIX_3D) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "Mag: no position available");
            return MAV_RESULT_FAILED;
        }
        // Location holds degrees times 10^7: 473977420 becomes about 47.39774.
        lat_deg = loc.lat * 1.0e-7f;
        lon_deg = loc.lng * 1.0e-7f;
    }
    float intensity, declination, inclination;
    if (!NV_Declination::get_mag_field_ef(lat_deg, lon_deg, intensity, declination, inclination)) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "Mag: WMM table error");
        return MAV_RESULT_FAILED;
    }

    // The earth's field in milligauss, then in the body frame at the given yaw.
    Matrix3f earth_rotation;
    // Inclination is positive downwards while a positive pitch raises the nose, hence the minus
    // sign. With 0.5 gauss, 60 degrees of inclination and no declination, the field is about 250
    // north, 0 east and 433 down.
    earth_rotation.from_euler(0.0f, radians(-inclination), radians(declination));
    const Vector3f earth_field = earth_rotation * Vector3f(intensity * 1000.0f, 0.0f, 0.0f);
    Matrix3f dcm;
    // Roll and pitch stay zero if no attitude is available, so the vehicle is then taken to be
    // level.
    float roll = 0.0f, pitch = 0.0f, yaw = 0.0f;
    if (links().get_rotation_body_to_ned(dcm)) {
        dcm.to_euler(&roll, &pitch, &yaw);
    }
    // Keeps the estimated roll and pitch but replaces the yaw with the given one. The transpose
    // then takes the earth field into body axes: level at yaw 90, a field of 250 north reads -250
    // on body y.
    dcm.from_euler(roll, pitch, radians(yaw_deg));
    const Vector3f body_field = dcm.mul_transpose(earth_field);

    for (uint8_t i = 0; i < _compass_count; i++) {
        // Mask 0 selects all. force_use overrides just the use_for_yaw test; a compass whose use
        // flag is off is skipped even then.
        if ((compass_mask != 0 && (compass_mask & (1U << i)) == 0) || !use_flag(Priority(i)) ||
            !(force_use || use_for_yaw(i))) {
            continue;
        }
        // One unhealthy compass ends the command, while those handled earlier in the loop keep the
        // values already saved for them.
        if (!healthy(i)) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "Mag[%u]: unhealthy\n", unsigned(i));
            return MAV_RESULT_FAILED;
        }
        Vector3f measurement;
        if (!get_uncorrected_field(i, measurement)) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "Mag[%u]: bad uncorrected field", unsigned(i));
            return MAV_RESULT_FAILED;
        }
        // correct_field adds the offset, so it is expected minus measured: 250 expected and 310
        // measured give -60. Unit diagonals and zero off-diagonals make the matrix an identity,
        // which leaves this offset unchanged.
        set_and_save_offsets(i, body_field - measurement);
        set_and_save_diagonals(i, Vector3f(1.0f, 1.0f, 1.0f));
        set_and_save_offdiagonals(i, Vector3f());
    }
    return MAV_RESULT_ACCEPTED;
}
