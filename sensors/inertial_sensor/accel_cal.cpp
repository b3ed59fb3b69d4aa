/*
 * Leads a station operator through a series of vehicle positions and has the calibrators of all
 * registered clients take a sample in each. update() must be called repeatedly: it condenses the
 * calibrators' states into _status and acts on that by prompting, sampling, checking for a
 * time-out or saving. Answers from the station only set _start_collect_sample, which a later
 * update() picks up. A run ends through end_run(), which tells the clients, keeps the outcome for
 * repeated reporting and clears the calibrators.
 */
#include "sensors/inertial_sensor/accel_cal.h"

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "gcs/gcs_mavlink.h"

namespace {

constexpr uint32_t POSITION_REQUEST_INTERVAL_MS = 1000;
// MAV_RESULT_ACCEPTED in the acknowledgement of a text prompt.
constexpr uint8_t PROMPT_ACCEPTED = 1;

// Named by the number of samples collected so far.
const char *const POSITION_NAMES[NV_AccelCal::NUM_POSITIONS] = {
    "level", "on its LEFT side", "on its RIGHT side", "nose DOWN", "nose UP", "on its BACK",
};

}  // namespace

NV_AccelCal_Client *NV_AccelCal::_clients[MAX_CLIENTS];
uint8_t NV_AccelCal::_num_clients;
volatile bool NV_AccelCal::_start_collect_sample;

// Only the pointer is kept, so the client must outlive its use here. Null, a full table and a
// repeated client are ignored without notice; a client entered twice would have its calibrators
// visited twice in each pass.
void NV_AccelCal::register_client(NV_AccelCal_Client *client)
{
    if (client == nullptr || _num_clients >= MAX_CLIENTS) {
        return;
    }
    for (uint8_t i = 0; i < _num_clients; i++) {
        if (_clients[i] == client) {
            return;
        }
    }
    _clients[_num_clients++] = client;
}

void NV_AccelCal::start(GCS_MAVLINK *gcs)
{
    if (gcs == nullptr || _started) {
        return;
    }
    _start_collect_sample = false;
    _num_active_calibrators = 0;
    for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
        cal->clear();
        cal->start(ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID, NUM_POSITIONS, SAMPLE_TIME_S);
        _num_active_calibrators++;
    }
    _use_gcs_snoop = true;
    _last_position_request_ms = 0;
    // 0 is no real step, so the first prompt_for_position() sees a change and announces the
    // position.
    _step = 0;
    _saving = false;
    _completion = Completion::NONE;
    _gcs = gcs;
    _started = true;
    update_status();
}

void NV_AccelCal::update()
{
    if (get_calibrator(0) == nullptr) {
        return;
    }
    const uint32_t now_ms = NV_HAL::millis();
    if (!_started) {
        // The end of the last run, told again every second.
        if (_completion != Completion::NONE && now_ms - _last_position_request_ms > POSITION_REQUEST_INTERVAL_MS) {
            _gcs->send_accelcal_vehicle_position(_completion == Completion::SUCCEEDED ? POSITION_SUCCESS
                                                                                       : POSITION_FAILED);
            _last_position_request_ms = now_ms;
        }
        return;
    }

    update_status();
    // The run covers the calibrators counted in start(); if their number has changed since, it
    // fails.
    if (_num_active_calibrators != num_calibrators()) {
        fail();
        return;
    }
    // Sampling comes before the switch because collect_sample() refreshes _status, and the switch
    // must act on the new value.
    if (_start_collect_sample) {
        collect_sample();
    }

    switch (_status) {
    case ACCEL_CAL_COLLECTING_SAMPLE:
        if (check_for_timeout()) {
            fail();
        }
        break;
    case ACCEL_CAL_SUCCESS:
        save_when_done();
        break;
    case ACCEL_CAL_WAITING_FOR_ORIENTATION:
        prompt_for_position();
        break;
    case ACCEL_CAL_NOT_STARTED:
    case ACCEL_CAL_FAILED:
        fail();
        break;
    }
}

// True when a calibrator failed by its time-out.
bool NV_AccelCal::check_for_timeout()
{
    for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
        cal->check_for_timeout();
    }
    update_status();
    return _status == ACCEL_CAL_FAILED;
}

// Every client saves, once none reports failure; the run succeeds when none is still
// saving.
void NV_AccelCal::save_when_done()
{
    // Saving takes at least two updates: the first asks the clients to save, later ones wait here
    // until none is still at it.
    if (_saving) {
        if (!any_active_client(&NV_AccelCal_Client::_acal_get_saving)) {
            success();
        }
        return;
    }
    if (any_active_client(&NV_AccelCal_Client::_acal_get_fail)) {
        fail();
        return;
    }
    for (uint8_t i = 0; i < _num_clients; i++) {
        if (client_active(i)) {
            _clients[i]->_acal_save_calibrations();
        }
    }
    _saving = true;
}

// Every calibrator waits for the same position: a new one is announced by text (until
// the station answers by position), and the position is repeated once a second.
void NV_AccelCal::prompt_for_position()
{
    uint8_t step = 0;
    for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
        // The step is one more than the samples taken: after 2 samples it is 3, and
        // POSITION_NAMES[2] is "on its RIGHT side". Calibrators that disagree end the run, as one
        // prompt could not serve them all.
        const uint8_t next = uint8_t(cal->get_num_samples_collected() + 1);
        if (step == 0) {
            step = next;
        } else if (next != step) {
            fail();
            return;
        }
    }
    if (_step != step) {
        _step = step;
        if (_use_gcs_snoop) {
            if (step > NUM_POSITIONS) {
                fail();
                return;
            }
            _gcs->send_text(MAV_SEVERITY_CRITICAL, "Place vehicle %s and press any key.", POSITION_NAMES[step - 1]);
            _waiting_for_mavlink_ack = true;
        }
    }
    const uint32_t now_ms = NV_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps around.
    if (now_ms - _last_position_request_ms > POSITION_REQUEST_INTERVAL_MS) {
        _gcs->send_accelcal_vehicle_position(step);
        _last_position_request_ms = now_ms;
    }
}

void NV_AccelCal::collect_sample()
{
    if (_status != ACCEL_CAL_WAITING_FOR_ORIENTATION) {
        return;
    }
    // One active client that is not ready holds back all of them. The request stays set, so the
    // next update() tries again.
    for (uint8_t i = 0; i < _num_clients; i++) {
        if (client_active(i) && !_clients[i]->_acal_get_ready_to_sample()) {
            _gcs->send_text(MAV_SEVERITY_CRITICAL, "Not ready to sample");
            return;
        }
    }
    // All calibrators sample in the same pass, so that their counts can stay equal, as
    // prompt_for_position() requires.
    for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
        cal->collect_sample();
    }
    _start_collect_sample = false;
    update_status();
}

void NV_AccelCal::success()
{
    end_run("Calibration successful", Completion::SUCCEEDED);
}

void NV_AccelCal::cancel()
{
    // NONE keeps update() silent about a cancelled run, while the two other outcomes are repeated
    // to the station.
    end_run("Calibration cancelled", Completion::NONE);
}

void NV_AccelCal::fail()
{
    end_run("Calibration FAILED", Completion::FAILED);
}

void NV_AccelCal::end_run(const char *text, Completion completion)
{
    if (_gcs != nullptr) {
        _gcs->send_text(MAV_SEVERITY_CRITICAL, "%s", text);
    }
    // The clients are told before clear() resets the calibrators, so a callback still runs with
    // them as the run left them. Inactive clients are told too.
    for (uint8_t i = 0; i < _num_clients; i++) {
        switch (completion) {
        case Completion::SUCCEEDED:
            _clients[i]->_acal_event_success();
            break;
        case Completion::NONE:
            _clients[i]->_acal_event_cancellation();
            break;
        case Completion::FAILED:
            _clients[i]->_acal_event_failure();
            break;
        }
    }
    _completion = completion;
    clear();
}

void NV_AccelCal::clear()
{
    // _gcs and _completion are left alone below, since update() needs both to repeat the outcome.
    if (!_started) {
        return;
    }
    for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
        cal->clear();
    }
    _step = 0;
    _started = false;
    _saving = false;
    update_status();
}

// The first of: any failed, any collecting, any waiting, any not started; else success.
void NV_AccelCal::update_status()
{
    if (get_calibrator(0) == nullptr) {
        _status = ACCEL_CAL_NOT_STARTED;
        return;
    }
    // The order sets the priority: with one calibrator collecting and another waiting, the whole
    // counts as collecting, and a single failure outweighs everything.
    const accel_cal_status_t order[] = {ACCEL_CAL_FAILED, ACCEL_CAL_COLLECTING_SAMPLE,
                                        ACCEL_CAL_WAITING_FOR_ORIENTATION, ACCEL_CAL_NOT_STARTED};
    for (accel_cal_status_t status : order) {
        for (uint8_t i = 0; AccelCalibrator *cal = get_calibrator(i); i++) {
            if (cal->get_status() == status) {
                _status = status;
                return;
            }
        }
    }
    _status = ACCEL_CAL_SUCCESS;
}

// Follows _status, so it is already false while the clients are saving, although _started is still
// true.
bool NV_AccelCal::running() const
{
    return _status == ACCEL_CAL_WAITING_FOR_ORIENTATION || _status == ACCEL_CAL_COLLECTING_SAMPLE;
}

void NV_AccelCal::handle_command_ack(const mavlink_command_ack_t &packet)
{
    if (!_waiting_for_mavlink_ack) {
        return;
    }
    // An acknowledgement with a higher command number or another result does not count as a key
    // press and leaves the wait in place.
    if (packet.command <= NUM_POSITIONS && packet.result == PROMPT_ACCEPTED) {
        _waiting_for_mavlink_ack = false;
        _start_collect_sample = true;
    }
}

bool NV_AccelCal::gcs_vehicle_position(float position)
{
    // Any position message, even a refused one, ends the text prompts for the rest of the run.
    // Only the position being asked for is accepted: with _step 3, a position of 2 returns false.
    _use_gcs_snoop = false;
    if (_status == ACCEL_CAL_WAITING_FOR_ORIENTATION && is_equal(position, float(_step))) {
        _start_collect_sample = true;
        return true;
    }
    return false;
}

bool NV_AccelCal::client_active(uint8_t i) const
{
    return _clients[i]->_acal_get_calibrator(0) != nullptr;
}

bool NV_AccelCal::any_active_client(bool (NV_AccelCal_Client::*query)()) const
{
    for (uint8_t i = 0; i < _num_clients; i++) {
        if (client_active(i) && (_clients[i]->*query)()) {
            return true;
        }
    }
    return false;
}

// Over all clients in registration order, each client's calibrators from 0 on.
AccelCalibrator *NV_AccelCal::get_calibrator(uint8_t index) const
{
    // `index` counts down across the clients: with 2 calibrators in the first and 1 in the second,
    // index 2 reaches 0 at the second client's calibrator 0.
    for (uint8_t i = 0; i < _num_clients; i++) {
        for (uint8_t j = 0; AccelCalibrator *cal = _clients[i]->_acal_get_calibrator(j); j++) {
            if (index == 0) {
                return cal;
            }
            index--;
        }
    }
    return nullptr;
}

uint8_t NV_AccelCal::num_calibrators() const
{
    uint8_t count = 0;
    while (get_calibrator(count) != nullptr) {
        count++;
    }
    return count;
}
