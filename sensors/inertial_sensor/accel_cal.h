#pragma once

#include <stdint.h>

#include "platform/mavlink/mavlink.h"
#include "sensors/inertial_sensor/accel_calibrator.h"

class GCS_MAVLINK;

// A library whose accelerometers take part in the six-position calibration: it hands
// out its calibrators and saves what they found.
class NV_AccelCal_Client {
public:
    virtual bool _acal_get_saving() { return false; }
    virtual bool _acal_get_ready_to_sample() { return true; }
    virtual bool _acal_get_fail() { return false; }
    // Calibrator i; null beyond the last.
    virtual AccelCalibrator *_acal_get_calibrator(uint8_t i) = 0;
    virtual void _acal_save_calibrations() = 0;
    virtual void _acal_event_success() {}
    virtual void _acal_event_cancellation() {}
    virtual void _acal_event_failure() {}

protected:
    ~NV_AccelCal_Client() = default;
};

// The six-position accelerometer calibration: the operator places the vehicle level, on
// each side, nose down, nose up and on its back, confirming each position from one
// ground station; every registered client's calibrators sample each position, and when
// all have fitted their samples the clients save the results.
class NV_AccelCal {
public:
    static constexpr uint8_t MAX_CLIENTS = 4;
    static constexpr uint8_t NUM_POSITIONS = 6;
    static constexpr float SAMPLE_TIME_S = 0.5f;
    // The vehicle-position codes that tell the station how the last run ended.
    static constexpr uint32_t POSITION_SUCCESS = 16777215;
    static constexpr uint32_t POSITION_FAILED = 16777216;

    NV_AccelCal() { update_status(); }
    NV_AccelCal(const NV_AccelCal &) = delete;
    NV_AccelCal &operator=(const NV_AccelCal &) = delete;

    // Ignores a null client, one registered already and one beyond MAX_CLIENTS.
    static void register_client(NV_AccelCal_Client *client);

    // Starts a run driven by `gcs`; ignored while one runs.
    void start(GCS_MAVLINK *gcs);
    // One step: prompts, collection, time-outs, the fit's outcome and saving.
    void update();
    void cancel();

    accel_cal_status_t get_status() const { return _status; }
    // Waiting for an orientation or collecting a sample.
    bool running() const;

    // The station's answers to a prompt: a COMMAND_ACK (text prompts), or the position
    // it put the vehicle in (which ends the text prompts). True when the position is the
    // one asked for.
    void handle_command_ack(const mavlink_command_ack_t &packet);
    bool gcs_vehicle_position(float position);

private:
    enum class Completion : uint8_t { NONE = 0, SUCCEEDED = 3, FAILED = 4 };

    void update_status();
    void collect_sample();
    void prompt_for_position();
    void save_when_done();
    void success();
    void fail();
    void clear();
    void end_run(const char *text, Completion completion);
    bool check_for_timeout();
    bool client_active(uint8_t i) const;
    AccelCalibrator *get_calibrator(uint8_t i) const;
    uint8_t num_calibrators() const;
    bool any_active_client(bool (NV_AccelCal_Client::*query)()) const;

    GCS_MAVLINK *_gcs = nullptr;
    bool _use_gcs_snoop = true;  // prompts by text until the station answers by position
    bool _waiting_for_mavlink_ack = false;
    uint32_t _last_position_request_ms = 0;
    uint8_t _step = 0;
    accel_cal_status_t _status = ACCEL_CAL_NOT_STARTED;
    Completion _completion = Completion::NONE;
    bool _started = false;
    bool _saving = false;
    uint8_t _num_active_calibrators = 0;

    static NV_AccelCal_Client *_clients[MAX_CLIENTS];
    static uint8_t _num_clients;
    // Set by the ground-station link, taken by update().
    static volatile bool _start_collect_sample;
};
