// How the libraries reach what lies above them in the vehicle: the board's drivers and
// the link from the board configuration's error loop, the logger's questions to the
// outputs and compasses, the barometers' and the data layer's, the motors' air density,
// the inertial sensors' motor mask and the flow and visual-odometry intake of the
// estimator.
#pragma once

#include "control/motors/motors_links.h"
#include "core/board_config/board_config.h"
#include "core/logger/logger_links.h"
#include "estimation/ahrs/ahrs_links.h"
#include "estimation/dal/dal_links.h"
#include "gcs/gcs_filesystem.h"
#include "gcs/gcs_ftp_files.h"
#include "gcs/mission_item_protocols.h"
#include "sensors/optical_flow/optical_flow_links.h"
#include "sensors/visual_odom/visual_odom_links.h"
#include "vehicle/compass_links.h"

// Starts the board's drivers, mounts the card, turns the safety switch off when the
// board configuration says so, and keeps the ground-station link served from the board
// configuration's error loops.
class VehicleBoardLinks : public NV_BoardConfig::Links {
public:
    void board_setup() override;
    void force_safety_off() override;
    uint8_t safety_switch_state() override;
    bool retry_mount() override;
    void update_receive() override;
    void update_send() override;
    void send_critical_text(const char *text) override;
};

class VehicleLoggerLinks : public NV_LoggerLinks {
public:
    bool output_is_gpio(uint8_t chan) override;
    uint8_t compass_count() override;
    bool compass_sample(uint8_t instance, CompassSample &sample) override;
    void ahrs_update() override;
};

// The reference's links, and the GPS altitude for the barometers' arming check.
class VehicleBaroLinks : public NV_AHRS_BaroLinks {
public:
    bool gps_altitude_m(float &altitude_m) override;
};

class VehicleDalLinks : public NV_DAL_Links {
public:
    uint8_t baro_count() override;
    uint8_t baro_primary() override;
    bool baro_healthy(uint8_t instance) override;
    float baro_altitude(uint8_t instance) override;
    uint32_t baro_last_update_ms(uint8_t instance) override;
    void baro_update_calibration() override;
};

class VehicleMotorsLinks : public NV_Motors_Links {
public:
    float air_density_ratio() override;
};

// The reference's links, and the mixer's motors for the notches and the batch sampler.
class VehicleInsLinks : public NV_AHRS_InsLinks {
public:
    bool motor_mask(uint32_t &mask) const override;
};

class VehicleEstimatorLinks : public NV_OpticalFlowLinks, public NV_VisualOdomLinks {
public:
    Vector3f gyro() override;
    float yaw_rate() override;
    void writeOptFlowMeas(uint8_t quality, const Vector2f &flow_rate, const Vector2f &body_rate, uint32_t time_ms,
                          const Vector3f &pos_offset, float height_override) override;
    bool getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate, Vector2f &los_pred) override;

    bool initialised() override;
    bool have_initial_yaw() override;
    bool using_extnav_for_yaw() override;
    float yaw() override;
    bool get_quaternion(Quaternion &quat) override;
    bool get_relative_position_NED_origin(Vector3f &pos) override;
    void writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err, uint32_t time_ms,
                         uint16_t delay_ms, uint32_t reset_time_ms) override;
    void writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms) override;
    void writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_angles, float delta_time_s,
                            uint32_t time_ms, uint16_t delay_ms, const Vector3f &pos_offset) override;
};

// All of them, installed at construction (the data layer's and the motors') and at
// start-up (the others, before the library that reads them starts).
// The card format for the link's storage-format command.
class VehicleFilesystemLinks : public GCS_Filesystem {
public:
    bool format() override;
    NV_Filesystem_Backend::FormatStatus get_format_status() const override;
};

struct VehicleLinks {
    VehicleBoardLinks board;
    VehicleLoggerLinks logger;
    VehicleBaroLinks baro;
    VehicleDalLinks dal;
    VehicleMotorsLinks motors;
    VehicleInsLinks ins;
    VehicleCompassLinks compass;
    VehicleEstimatorLinks estimator;
    VehicleFilesystemLinks filesystem;
    GCS_FTP_BoardFiles ftp_files;
    GCS_MissionItemProtocols item_protocols;
};
