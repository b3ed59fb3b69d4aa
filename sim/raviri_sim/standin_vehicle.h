// Until the vehicle exists: a stand-in vehicle built from the real libraries, so that the
// host board boots with its parameters, main-loop schedule and ground-station link. It
// flies nothing: the link reports a quadrotor standing by.
#pragma once

#include <stdint.h>

#include "board/hal/hal.h"
#include "can/manager/can_manager.h"
#include "control/motors/motors_links.h"
#include "core/board_config/board_config.h"
#include "core/custom_rotation/custom_rotation.h"
#include "core/logger/logger.h"
#include "core/param/param.h"
#include "core/scheduler/sample_source.h"
#include "core/scheduler/scheduler.h"
#include "core/serial_manager/serial_manager.h"
#include "core/stats/stats.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_links.h"
#include "estimation/dal/dal_links.h"
#include "gcs/gcs.h"
#include "gcs/gcs_serial_ports.h"
#include "gcs/logging/logger_link.h"
#include "io/esc_telem/esc_telem.h"
#include "io/notify/notify.h"
#include "io/relay/relay.h"
#include "io/relay/servo_relay_events.h"
#include "io/srv_channel/srv_channels.h"
#include "sensors/compass/compass.h"
#include "sensors/baro/baro.h"
#include "sensors/baro/temp_calibration.h"
#include "sensors/rpm/rpm.h"
#include "sensors/rpm/rpm_esc_telem_links.h"
#include "sensors/gps/gps.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/optical_flow/optical_flow.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sensors/visual_odom/visual_odom.h"
#include "vehicle/compass_links.h"
#include "sim/raviri_sim/standin_estimator_links.h"

namespace standin {

class Link : public GCS_MAVLINK {
public:
    using GCS_MAVLINK::GCS_MAVLINK;

protected:
    uint8_t sysid_my_gcs() const override;
    bool sysid_enforce() const override;
    uint8_t base_mode() const override;
    uint8_t vehicle_system_status() const override;
    uint32_t telem_delay() const override;
    bool try_send_message(nv_message id) override;
    void handle_message(const mavlink_message_t &msg) override;
    MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg) override;

private:
    MAV_RESULT handle_preflight_calibration(const mavlink_command_int_t &packet);
    void handle_vision_message(const mavlink_message_t &msg);
};

class Front : public GCS {
public:
    uint32_t custom_mode() const override { return 0; }
    uint8_t frame_type() const override;
    const char *frame_string() const override { return "MultiRaviri"; }
    GCS_MAVLINK *chan(uint8_t ofs) override { return ofs < num_gcs() ? _chan[ofs] : nullptr; }
    const GCS_MAVLINK *chan(uint8_t ofs) const override { return ofs < num_gcs() ? _chan[ofs] : nullptr; }
    uint8_t sysid_this_mav() const override;

protected:
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, NV_HAL::UARTDriver &uart) override
    {
        return new Link(params, uart);
    }
};

// Starts the board's drivers, mounts the card, turns the safety switch off when the
// board configuration says so, and lets the ground-station link run from the board
// configuration's error loops.
class BoardLinks : public NV_BoardConfig::Links {
public:
    void board_setup() override;
    void force_safety_off() override;
    uint8_t safety_switch_state() override;
    bool retry_mount() override;
    void update_receive() override;
    void update_send() override;
};

// The battery failsafes the monitor reported, until the vehicle's failsafes act on them.
struct BatteryFailsafes {
    static constexpr uint8_t KEPT = 8;
    struct Call {
        const char *type;
        int8_t action;
    };
    void handle(const char *type, int8_t action);

    Call calls[KEPT] = {};
    uint32_t count = 0;
};

// The servo outputs' answers to the logger.
class LoggerLinks : public NV_LoggerLinks {
public:
    bool output_is_gpio(uint8_t chan) override;
    uint8_t compass_count() override;
    bool compass_sample(uint8_t instance, CompassSample &sample) override;
    void ahrs_update() override;
};

// The barometers' links: the attitude reference's, and the GPS altitude for their arming
// check from the GPS front end.
class BaroLinks : public NV_AHRS_BaroLinks {
public:
    bool gps_altitude_m(float &altitude_m) override;
};

// What the estimator's data layer reads of the barometers.
class DalLinks : public NV_DAL_Links {
public:
    uint8_t baro_count() override;
    uint8_t baro_primary() override;
    bool baro_healthy(uint8_t instance) override;
    float baro_altitude(uint8_t instance) override;
    uint32_t baro_last_update_ms(uint8_t instance) override;
};

// The barometers' air density, which the motors' thrust compensation divides by.
class MotorsLinks : public NV_Motors_Links {
public:
    float air_density_ratio() override;
};

// The vehicle's own parameters that the libraries read.
struct Params {
    NV_Int16 format_version;
    NV_Int16 sysid_this_mav;
    NV_Int16 sysid_my_gcs;
    NV_Int8 telem_delay;
    NV_Int8 sysid_enforce;
    NV_Int32 log_bitmask;
};

// The vehicle's second parameter block, with the libraries the stand-in has of it.
struct ParamsG2 {
    SRV_Channels servo_channels;
    NV_TempCalibration temp_calibration;
    static const NV_Param::GroupInfo var_info[];
};

class Vehicle : public NV_HAL::HAL::Callbacks {
public:
    Vehicle();
    void setup() override;
    void loop() override;

    // Scheduler tasks.
    void ins_update() { ins.update(); }
    void read_AHRS() { ahrs.update(true); }
    void gcs_update_receive() { front.update_receive(); }
    void gcs_update_send() { front.update_send(); }
    void stats_update() { stats.update(); }
    void scheduler_update_logging() { scheduler.update_logging(); }
    void logger_periodic_tasks() { logger.periodic_tasks(); }
    void gps_update() { gps.update(); }
    // The battery monitors, then the compasses.
    void update_batt_compass();
    // Every pass: the outputs computed and sent; no mixer writes motors yet.
    void motors_output();
    void update_events() { servo_relay_events.update_events(); }
    void one_hz_loop() { SRV_Channels::enable_aux_servos(); }
    void read_rangefinder() { rangefinder.update(); }
    // The inertial sensors' records, as the vehicle's logging tasks write them.
    void loop_rate_logging();
    void ten_hz_logging_loop();
    void twentyfive_hz_logging();
    void update_altitude() { baro.update(); }
    void baro_accumulate() { baro.accumulate(); }
    void tcal_update() { g2.temp_calibration.update(); }
    void rpm_update() { rpm.update(); }

    // Members in construction order: the libraries before the parameter system, which
    // checks their tables.
    Params params;
    NV_BoardConfig board_config;
    NV_Scheduler scheduler;
    NV_CANManager can_manager;
    NV_SerialManager serial_manager;
    NV_Relay relay;
    NV_ServoRelayEvents servo_relay_events;
    NV_Stats stats;
    NV_CustomRotations custom_rotations;
    NV_Logger logger{params.log_bitmask};
    NV_Logger_GCSLink logger_link{logger};
    NV_GPS gps;
    Compass compass;
    VehicleCompassLinks compass_links;
    Front front;
    NV_Notify notify;
    NV_ESC_Telem esc_telem;
    ParamsG2 g2;
    GCS_SerialPorts serial_ports{serial_manager};
    NV_InertialSensor ins;
    BoardLinks board_links;
    LoggerLinks logger_links;
    BatteryFailsafes battery_failsafes;
    NV_BattMonitor battery;
    RangeFinder rangefinder;
    NV_AHRS ahrs;
    NV_AHRS_InsLinks ins_links;
    BaroLinks baro_links;
    NV_Baro baro;
    DalLinks dal_links;
    MotorsLinks motors_links;
    NV_RPM rpm;
    // After the ESC telemetry store, which it is a source of.
    NV_RPM_ESC_Telem_Links rpm_esc_links;
    NV_OpticalFlow optflow;
    NV_VisualOdom visual_odom;
    EstimatorLinks estimator_links{ahrs};
};

Vehicle &vehicle();

// The firmware's main function with the stand-in vehicle.
void firmware_main();

}  // namespace standin
