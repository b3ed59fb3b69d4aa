#pragma once

// The attitude and heading reference: the one object through which the rest of the
// system reads attitude, velocity, position, wind, airspeed, home and origin. Every
// main-loop pass it runs the direction-cosine estimator, starts and steps the Kalman
// filter, chooses which of the two is active, publishes that one's attitude and caches
// the rest of its answers. It keeps home, applies the board trim and orientation, checks
// the estimators against each other before arming and writes the estimate's records.
//
// Everything published is written inside `update` under the front end's semaphore; a
// reader on another thread takes it (or uses the copies that take it) to read a
// consistent set.

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/location/location.h"
#include "core/math/matrix3.h"
#include "core/math/quaternion.h"
#include "core/math/rotation.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "estimation/ahrs/ahrs_attitude.h"
#include "estimation/ahrs/ahrs_dcm.h"
#include "estimation/ahrs/ahrs_sensors.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "sensors/gps/gps.h"

class GCS_MAVLINK;
class NV_AHRS_View;

class NV_AHRS : public NV_AHRS_Attitude, public GPS_AttitudeView, private NV_LocationReferences {
public:
    enum class EKFType : uint8_t {
        DCM = 0,
        THREE = 3,
    };
    enum class AirspeedEstimateType : uint8_t {
        NO_NEW_ESTIMATE = 0,
        AIRSPEED_SENSOR = 1,
        DCM_SYNTHETIC = 2,
        EKF3_SYNTHETIC = 3,
    };
    enum class LogOriginType : uint8_t {
        ekf_origin = 0,
        ahrs_home = 1,
    };
    // Construction flags.
    static constexpr uint8_t FLAG_ALWAYS_USE_EKF = 1U << 0;
    // AHRS_OPTIONS bits.
    static constexpr int16_t OPTION_DISABLE_DCM_FALLBACK_FW = 1U << 0;
    static constexpr int16_t OPTION_DISABLE_DCM_FALLBACK_VTOL = 1U << 1;
    // Each trim axis is limited to this, rad.
    static constexpr float MAX_TRIM_RAD = 0.17453292f;
    // The log event of home being set for the first time.
    static constexpr uint8_t LOG_EVENT_SET_HOME = 25;

    explicit NV_AHRS(uint8_t flags = 0);
    ~NV_AHRS();
    NV_AHRS(const NV_AHRS &) = delete;
    NV_AHRS &operator=(const NV_AHRS &) = delete;

    static NV_AHRS *get_singleton() { return _singleton; }
    static const NV_Param::GroupInfo var_info[];

    // Where the estimators read the sensors: the system's front ends unless a test
    // gives its own (before init).
    void set_sensors(NV_AHRS_Sensors *sensors) { _sensors = sensors != nullptr ? sensors : &_front_ends; }
    NV_AHRS_Sensors &sensors() const { return *_sensors; }

    // --- Life cycle ----------------------------------------------------------------------

    // Start-up, after the parameters are loaded and the inertial sensors started.
    void init();
    // One pass; the flag says the inertial sensors were already updated.
    void update(bool skip_ins_update = false);
    void reset();
    void reset_gyro_drift();
    // The one view of the attitude from a body frame pitched against the board; null
    // for a second view. An unsupported rotation stops the system.
    NV_AHRS_View *create_view(Rotation rotation, float pitch_trim_deg = 0.0f);
    NV_AHRS_View *get_view() const { return _view; }
    // The vehicle's class (2 for this vehicle; 1 and 3 enable the fall-back rules).
    void set_vehicle_class(uint8_t vehicle_class) { _vehicle_class = vehicle_class; }
    uint8_t get_vehicle_class() const { return _vehicle_class; }
    void set_fly_forward(bool b) { _fly_forward = b; }
    bool get_fly_forward() const { return _fly_forward; }
    void set_wind_estimation(bool b) { _wind_estimation = b; }
    bool get_wind_estimation_enabled() const { return _wind_estimation; }

    // --- Estimator choice and checks ------------------------------------------------------

    EKFType ekf_type() const;
    EKFType active_EKF_type() const { return EKFType(_active_EKF_type); }
    bool healthy() const;
    bool initialised() const;
    bool started() const { return _ekf3_started; }
    bool pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len);
    bool attitudes_consistent(char *failure_msg, uint8_t failure_msg_len) const;
    bool get_filter_status(nav_filter_status &status) const;
    bool use_compass();
    bool have_inertial_nav() const { return active_EKF_type() != EKFType::DCM; }
    // DCM's flag under DCM, the filter's yaw alignment under EKF3.
    bool have_initial_yaw() const;

    // --- Published attitude ----------------------------------------------------------------

    const Matrix3f &get_rotation_body_to_ned() const override { return _body_to_ned; }
    // A copy taken under the semaphore, for readers on other threads.
    Matrix3f copy_rotation_body_to_ned();
    // Held by readers on other threads that need several published values together.
    HAL_Semaphore &get_semaphore() { return _rsem; }
    // rad/s: the gyro plus the drift correction, and the drift correction.
    const Vector3f &get_gyro() const override { return _gyro_estimate; }
    const Vector3f &get_gyro_drift() const { return _gyro_drift; }
    // The primary gyro's newest sample plus the drift correction.
    Vector3f get_gyro_latest() const;
    const Vector3f &get_accel_ef() const { return _accel_ef; }
    const Vector3f &get_accel_bias() const { return _accel_bias; }
    float get_error_rp() const { return _dcm.get_error_rp(); }
    float get_error_yaw() const { return _dcm.get_error_yaw(); }
    const NV_AHRS_DCM &dcm() const { return _dcm; }
    NavEKF3 &ekf3() { return EKF3; }
    const NavEKF3 &ekf3() const { return EKF3; }

    // --- Cached answers of the active estimator -------------------------------------------

    bool get_location(Location &loc) const;
    bool get_quaternion(Quaternion &quat) const;
    bool get_velocity_NED(Vector3f &vec) const;
    bool wind_estimate(Vector3f &wind) const;
    bool airspeed_estimate(float &airspeed) const;
    bool airspeed_estimate(float &airspeed, AirspeedEstimateType &type) const;
    bool airspeed_estimate_true(float &airspeed) const;
    bool airspeed_vector_true(Vector3f &vec) const;
    Vector2f groundspeed_vector() const { return _state.ground_speed_vec; }
    float groundspeed() const { return _state.ground_speed; }
    void getCorrectedDeltaVelocityNED(Vector3f &delta_velocity, float &dt) const;
    float get_EAS2TAS() const { return _state.EAS2TAS; }
    uint8_t get_primary_IMU_index() const { return _state.primary_IMU; }
    uint8_t get_primary_gyro_index() const { return _state.primary_gyro; }
    uint8_t get_primary_accel_index() const { return _state.primary_accel; }
    int8_t get_primary_core_index() const { return _state.primary_core; }
    bool get_secondary_attitude(Vector3f &eulers) const;
    bool get_secondary_quaternion(Quaternion &quat) const;
    bool get_secondary_position(Location &loc) const;
    bool get_vert_pos_rate_D(float &velocity) const;

    // --- Home, origin and position ---------------------------------------------------------

    // Refused for (0, 0, 0), an invalid position or an altitude that cannot be made
    // absolute.
    bool set_home(const Location &loc);
    // Where Location conversions above terrain get the terrain height (m above sea
    // level, the terrain database's corrected height); the database installs it, null
    // removes it.
    using TerrainHeightFn = bool (*)(const Location &loc, float &height_m);
    static void set_terrain_source(TerrainHeightFn source) { _terrain_source = source; }

    const Location &get_home() const { return _home; }
    bool home_is_set() const { return _home_is_set; }
    bool home_is_locked() const { return _home_locked; }
    // The origin is written whether or not it is valid.
    bool get_origin(Location &ret) const;
    bool set_origin(const Location &loc);
    void get_relative_position_D_home(float &pos_d) const;
    bool get_relative_position_NE_home(Vector2f &pos_ne) const;
    bool get_relative_position_NED_origin(Vector3f &vec) const;
    bool get_relative_position_NE_origin(Vector2f &pos_ne) const;
    bool get_relative_position_D_origin(float &pos_d) const;
    void Log_Write_Home_And_Origin();

    // --- Trim and orientation --------------------------------------------------------------

    const Vector3f &get_trim() const { return params.trim.get(); }
    void set_trim(const Vector3f &trim);
    void add_trim(float roll_in_radians, float pitch_in_radians, bool save_to_eeprom = true);
    void update_orientation();
    const Matrix3f &get_rotation_autopilot_body_to_vehicle_body() const { return _rotation_autopilot_body_to_vehicle_body; }
    const Matrix3f &get_rotation_vehicle_body_to_autopilot_body() const { return _rotation_vehicle_body_to_autopilot_body; }
    Vector2f earth_to_body2D(const Vector2f &ef) const;
    Vector2f body_to_earth2D(const Vector2f &bf) const;

    // --- Handed to the Kalman filter -------------------------------------------------------

    bool get_innovations(Vector3f &velocity, Vector3f &position, Vector3f &magnetometer, float &tas,
                         float &yaw) const;
    bool get_variances(float &vel_var, float &pos_var, float &hgt_var, Vector3f &mag_var, float &tas_var) const;
    bool is_vibration_affected() const;
    bool getMagOffsets(uint8_t mag_idx, Vector3f &mag_offsets) const;
    void send_ekf_status_report(GCS_MAVLINK &link) const;
    uint32_t getLastYawResetAngle(float &yaw_ang);
    uint32_t getLastPosNorthEastReset(Vector2f &pos);
    uint32_t getLastPosDownReset(float &pos_delta);
    bool get_hgt_ctrl_limit(float &limit) const;
    bool get_hagl(float &hagl) const;
    void check_lane_switch();
    void request_yaw_reset();
    void set_posvelyaw_source_set(uint8_t source_set_idx);
    void writeOptFlowMeas(uint8_t raw_flow_quality, const Vector2f &raw_flow_rates, const Vector2f &raw_gyro_rates,
                          uint32_t msec_flow_meas, const Vector3f &pos_offset, float height_override);
    bool getOptFlowSample(uint32_t &time_ms, Vector2f &flow_rate, Vector2f &body_rate, Vector2f &los_pred) const;
    void writeBodyFrameOdom(float quality, const Vector3f &delta_pos, const Vector3f &delta_angles, float delta_time,
                            uint32_t time_stamp_ms, uint16_t delay_ms, const Vector3f &pos_offset);
    void writeExtNavData(const Vector3f &pos, const Quaternion &quat, float pos_err, float ang_err,
                         uint32_t time_stamp_ms, uint16_t delay_ms, uint32_t reset_time_ms);
    void writeExtNavVelData(const Vector3f &vel, float err, uint32_t time_stamp_ms, uint16_t delay_ms);
    bool using_noncompass_for_yaw() const;
    bool using_extnav_for_yaw() const;
    const EKFGSF_yaw *get_yaw_estimator() const;
    bool resetHeightDatum();
    void set_terrain_hgt_stable(bool stable);
    void getControlLimits(float &ekf_gnd_spd_limit, float &ekf_nav_vel_gain_scaler) const;
    float getControlScaleZ() const;
    void set_takeoff_expected(bool b);
    void set_touchdown_expected(bool b);
    bool get_takeoff_expected() const { return _takeoff_expected; }
    bool get_touchdown_expected() const { return _touchdown_expected; }

    // --- Log records ------------------------------------------------------------------------

    void Log_Write();
    // Targets in centidegrees.
    void Write_Attitude(const Vector3f &targets);
    void write_video_stabilisation();
    void Write_Origin(LogOriginType origin_type, const Location &loc);

    // The parameters (group AHRS_).
    struct Params {
        NV_Float gps_gain;
        NV_Int8 gps_use;
        NV_Float kp_yaw;
        NV_Float kp;
        NV_Int8 wind_max;
        NV_Vector3f trim;
        NV_Int8 board_orientation;
        NV_Float beta;
        NV_Int8 gps_minsats;
        NV_Int8 ekf_type;
        NV_Int16 options;
    } params;

private:
    // What the getters return: the active estimator's answers, filled at the end of
    // every update.
    struct State {
        uint8_t primary_IMU;
        uint8_t primary_gyro;
        uint8_t primary_accel;
        int8_t primary_core;
        Vector3f wind_estimate;
        bool wind_estimate_ok;
        float EAS2TAS = 1.0f;
        bool airspeed_ok;
        float airspeed;
        AirspeedEstimateType airspeed_estimate_type;
        bool airspeed_true_ok;
        float airspeed_true;
        bool airspeed_vec_ok;
        Vector3f airspeed_vec;
        Quaternion quat;
        bool quat_ok;
        Vector3f secondary_attitude;
        bool secondary_attitude_ok;
        Quaternion secondary_quat;
        bool secondary_quat_ok;
        Location location;
        bool location_ok;
        Location secondary_pos;
        bool secondary_pos_ok;
        Vector2f ground_speed_vec;
        float ground_speed;
        Vector3f corrected_dv;
        float corrected_dv_dt;
        Location origin;
        bool origin_ok;
        Vector3f velocity_NED;
        bool velocity_NED_ok;
    };

    // Location references: home and the origin for the altitude conversions.
    bool home(Location &out) override;
    bool origin(Location &out) override;
    bool terrain_height_amsl(const Location &loc, float &height_m) override;

    void load_watchdog_home();
    void update_trim_rotation_matrices();
    void update_DCM();
    void update_flags();
    void update_EKF3();
    void copy_estimates_from_backend_estimates(const NV_AHRS_Backend::Estimates &results);
    uint8_t _active_EKF_type_now();
    bool dcm_fallback_rules(bool armed) const;
    void announce_active_kind();
    void update_state();
    bool _get_quaternion(Quaternion &quat) const;
    bool _get_location(Location &loc) const;
    bool _get_origin(EKFType type, Location &ret) const;
    bool _get_origin(Location &ret) const;
    bool _get_secondary_attitude(Vector3f &eulers) const;
    bool _get_secondary_quaternion(Quaternion &quat) const;
    bool _get_secondary_position(Location &loc) const;
    bool _wind_estimate(Vector3f &wind) const;
    bool _airspeed_estimate(float &airspeed, AirspeedEstimateType &type) const;
    bool _airspeed_estimate_true(float &airspeed) const;
    bool _airspeed_vector_true(Vector3f &vec) const;
    Vector2f _groundspeed_vector();
    void _getCorrectedDeltaVelocityNED(Vector3f &delta_velocity, float &dt) const;
    bool _get_velocity_NED(Vector3f &vec) const;
    bool _get_vert_pos_rate_D(float &velocity) const;
    uint8_t _get_primary_IMU_index() const;
    int8_t _get_primary_core_index() const;
    bool _get_relative_position_NED_origin(Vector3f &vec) const;
    bool _get_relative_position_NE_origin(Vector2f &pos_ne) const;
    bool _get_relative_position_D_origin(float &pos_d) const;
    bool attitude_difference_ok(const Quaternion &primary, const Quaternion &other, const char *name,
                                bool compare_yaw, char *failure_msg, uint8_t failure_msg_len) const;
    uint8_t active_airspeed_index() const;
    bool airspeed_sensor_enabled() const;
    bool armed() const;

    static NV_AHRS *_singleton;
    static TerrainHeightFn _terrain_source;

    // The Kalman filter front end.
    NavEKF3 EKF3;
    uint8_t _vehicle_class = 0;
    const uint8_t _flags;
    HAL_Semaphore _rsem;

    NV_AHRS_FrontEnds _front_ends;
    NV_AHRS_Sensors *_sensors = &_front_ends;

    // Kalman filter start.
    bool _ekf3_started = false;
    const uint16_t _ekf3_startup_delay_ms = 1000;
    uint32_t _start_time_ms = 0;
    bool _start_requested = false;
    bool _watchdog_home_loaded = false;

    Location _home;
    bool _home_is_set = false;
    bool _home_locked = false;

    uint8_t _last_active_ekf_type = 0;

    bool _takeoff_expected = false;
    uint32_t _takeoff_expected_set_ms = 0;
    bool _touchdown_expected = false;
    uint32_t _touchdown_expected_set_ms = 0;

    Vector3f _last_trim;
    Matrix3f _rotation_autopilot_body_to_vehicle_body;
    Matrix3f _rotation_vehicle_body_to_autopilot_body;

    // Published; written only in update (the angles in the attitude base).
    Matrix3f _body_to_ned;
    Vector3f _gyro_estimate;
    Vector3f _gyro_drift;
    Vector3f _accel_ef;
    Vector3f _accel_bias;
    bool _fly_forward = false;
    bool _wind_estimation = false;

    uint8_t _active_EKF_type = 0;
    State _state;

    NV_AHRS_DCM _dcm;
    NV_AHRS_Backend::Estimates _dcm_estimates;

    NV_AHRS_View *_view = nullptr;
    bool _terrain_hgt_stable = false;

    uint32_t _last_orientation_update_ms = 0;
    bool _orientation_updated = false;
};

namespace NV {
// Null until the vehicle constructed the reference.
NV_AHRS *ahrs();
}
