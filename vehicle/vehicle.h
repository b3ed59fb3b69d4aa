// The vehicle-independent base of the vehicle object: the board layer runs it (setup
// once, then loop for ever); it owns the libraries every vehicle needs, runs the common
// start-up, contributes the common main-loop tasks, keeps the ground-station link alive
// while the main thread waits, tracks the dynamic harmonic notches and reboots cleanly.
#pragma once

#include <stdint.h>

#include "board/hal/hal.h"
#include "can/manager/can_manager.h"
#include "control/fence/fence.h"
#include "core/board_config/board_config.h"
#include "core/custom_rotation/custom_rotation.h"
#include "core/param/param.h"
#include "core/scheduler/scheduler.h"
#include "core/serial_manager/serial_manager.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/frsky_parameters.h"
#include "gcs/video_tx.h"
#include "io/button/button.h"
#include "io/esc_telem/esc_telem.h"
#include "io/notify/notify.h"
#include "io/relay/relay.h"
#include "io/relay/servo_relay_events.h"
#include "io/rssi/rssi.h"
#include "sensors/airspeed/airspeed.h"
#include "sensors/baro/baro.h"
#include "sensors/compass/compass.h"
#include "sensors/gps/gps.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sensors/visual_odom/visual_odom.h"

class Location;

class NV_Vehicle : public NV_HAL::HAL::Callbacks {
public:
    NV_Vehicle();
    NV_Vehicle(const NV_Vehicle &) = delete;
    NV_Vehicle &operator=(const NV_Vehicle &) = delete;

    static NV_Vehicle *get_singleton() { return _singleton; }

    void setup() override;
    void loop() override;

    virtual bool set_mode(uint8_t new_mode, uint8_t reason) = 0;
    virtual uint8_t get_mode() const = 0;
    virtual bool current_mode_requires_mission() const { return false; }
    virtual void get_scheduler_tasks(const NV_Scheduler::Task *&tasks, uint8_t &task_count,
                                     uint32_t &log_bit) = 0;
    virtual bool is_crashed() const;
    virtual bool set_target_location(const Location &) { return false; }
    virtual bool is_landing() const { return false; }
    virtual bool is_taking_off() const { return false; }
    virtual bool should_zero_rc_outputs_on_reboot() const { return false; }
    virtual bool get_wp_distance_m(float &) const { return false; }
    virtual bool get_wp_bearing_deg(float &) const { return false; }
    virtual bool get_wp_crosstrack_error_m(float &) const { return false; }
    virtual bool get_pan_tilt_norm(float &, float &) const { return false; }
    virtual bool get_osd_roll_pitch_rad(float &roll, float &pitch) const;
    virtual bool get_rate_ef_targets(Vector3f &) const { return false; }
    virtual void init_norvane() = 0;
    virtual void load_parameters() = 0;
    virtual void set_control_channels() {}

    // Mode requests from ground stations: "No such mode" and the blocking mask.
    void notify_no_such_mode(uint8_t mode_number);
    bool block_GCS_mode_change(uint8_t mode_num, const uint8_t *mode_list, uint8_t mode_list_length) const;

    // Writes the queued parameter saves and restarts the board, into the bootloader
    // when asked.
    void reboot(bool hold_in_bootloader);

    // Common tasks.
    void update_dynamic_notch_at_specified_rate();
    void send_watchdog_reset_statustext();
    void accel_cal_update();
    void one_Hz_update() { _one_hz_counter++; }
    void update_arming();
    void airspeed_update() { airspeed.update(); }
    void compass_cal_update() { compass.cal_update(); }
    void notify_update() { notify.update(); }
    void vtx_update() { vtx.update(); }
    void esc_telem_update() { esc_telem.update(); }
    void fence_store_update() { fence.update(); }

    // The harmonic notch `n` (0 or 1) at the frequency the motors or their sensors give.
    void update_dynamic_notch(uint8_t n);

    static void get_common_scheduler_tasks(const NV_Scheduler::Task *&tasks, uint8_t &num_tasks);

    float loop_dt() const { return G_Dt; }
    uint32_t one_hz_counter() const { return _one_hz_counter; }

    // Whether the vehicle is probably in the air (the land detector's word), and since
    // when (ms of the board's clock).
    void set_likely_flying(bool b);
    bool get_likely_flying() const { return _likely_flying; }
    uint32_t get_time_flying_start_ms() const { return _time_flying_start_ms; }

    static const NV_Param::GroupInfo var_info[];

protected:
    // Called inside every main-thread wait of 5 ms or more.
    static void scheduler_delay_callback();

    // The throttle the throttle-following notch tracks: the motors' output, 0 without
    // motors; and whether the motors are shut down.
    virtual float notch_throttle() const { return 0.0f; }
    virtual bool motors_shut_down() const { return false; }

    // Members in construction order.
public:
    NV_Frsky_Parameters frsky_parameters;
    NV_BoardConfig BoardConfig;
    NV_CANManager can_mgr;
    NV_Scheduler scheduler;
    NV_GPS gps;
    NV_Baro barometer;
    Compass compass;
    NV_InertialSensor ins;
    NV_Button button;
    RangeFinder rangefinder;
    NV_RSSI rssi;
    NV_VideoTX vtx;
    NV_SerialManager serial_manager;
    NV_Relay relay;
    NV_ServoRelayEvents ServoRelayEvents;
    NV_Notify notify;
    NV_AHRS ahrs;
    NV_VisualOdom visual_odom;
    NV_ESC_Telem esc_telem;
    NV_Airspeed airspeed;
    SK_Fence fence;
    NV_CustomRotations custom_rotations;

protected:
    NV_Int32 flight_mode_GCS_block;
    float G_Dt = 0.0025f;
    bool done_safety_init = false;
    uint32_t _last_internal_errors = 0;
    uint32_t _last_notch_update_ms[2] = {};
    uint32_t _one_hz_counter = 0;
    bool _likely_flying = false;
    uint32_t _time_flying_start_ms = 0;

private:
    static NV_Vehicle *_singleton;

    // The common task table; it holds the addresses of this object's members.
    static constexpr uint8_t NUM_COMMON_TASKS = 11;
    const NV_Scheduler::Task common_tasks[NUM_COMMON_TASKS];
};

namespace NV {
NV_Vehicle *vehicle();
}
