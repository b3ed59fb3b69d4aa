#pragma once

#include <stdint.h>

#include "control/precland/posvel_ekf.h"
#include "control/precland/precland_backend.h"
#include "core/math/matrix3.h"
#include "core/math/vector2.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "platform/mavlink/mavlink.h"

// Precision landing: a sensor backend gives the line of sight to a landing target in
// the body frame; with the attitude and the height (or the distance the sensor reports)
// it becomes the target's position relative to the vehicle, filtered raw or by a Kalman
// filter per axis. The sensor's lag is made up for by a short history of inertial
// data: the measurement is taken at the oldest frame and brought forward to now through
// the velocity changes since. The landing controller reads the target's position and
// velocity; the state machine decides what to do when the target is lost.
class SK_PrecLand {
public:
    enum class Type : uint8_t { NONE = 0, COMPANION = 1, IRLOCK = 2 };
    enum class EstimatorType : uint8_t { RAW_SENSOR = 0, KALMAN_FILTER = 1 };
    enum class TargetState : uint8_t {
        TARGET_NOT_SEEN = 0,
        TARGET_OUT_OF_RANGE = 1,
        TARGET_RECENTLY_LOST = 2,
        TARGET_TRACKING = 3,
    };
    enum class RetryBehave : uint8_t { LAST_VEHICLE_POSITION = 0, LAST_TARGET_POSITION = 1 };
    // PLND_OPTIONS bit 0: the target may move.
    static constexpr int16_t OPTION_MOVING_TARGET = 1 << 0;

    struct inertial_data_frame_s {
        Matrix3f Tbn;  // body to NED
        Vector3f correctedVehicleDeltaVelocityNED;
        Vector3f inertialNavVelocity;  // m/s north, east, up
        bool inertialNavVelocityValid;
        float dt;
        uint64_t time_usec;
    };

    SK_PrecLand();
    ~SK_PrecLand();
    SK_PrecLand(const SK_PrecLand &) = delete;
    SK_PrecLand &operator=(const SK_PrecLand &) = delete;
    static SK_PrecLand *get_singleton() { return _singleton; }

    // Once: the backend of PLND_TYPE and the history for `update_rate_hz`.
    void init(uint16_t update_rate_hz);
    // Every main-loop pass with the rangefinder's height.
    void update(int32_t rangefinder_alt_cm, bool rangefinder_alt_valid);

    bool enabled() const { return _enabled.get() == 1; }
    bool healthy() const { return _backend_state.healthy; }
    // A target held; one silent for 2 s is reported lost and dropped.
    bool target_acquired();
    TargetState get_target_state() const { return _current_target_state; }

    // The target from the origin, cm north-east; false without a target or a position.
    bool get_target_position_cm(Vector2f &ret);
    // Relative to the vehicle, cm and cm/s.
    bool get_target_position_relative_cm(Vector2f &ret);
    bool get_target_velocity_relative_cms(Vector2f &ret);
    // The target's own velocity when it may move (cm/s); zero otherwise.
    void get_target_velocity_cms(const Vector2f &vehicle_velocity_cms, Vector2f &target_velocity_cms);
    void get_target_position_measurement_cm(Vector3f &ret) const { ret = _target_pos_rel_meas_NED * 100.0f; }

    void handle_msg(const mavlink_landing_target_t &packet, uint32_t timestamp_ms);

    // What the landing and the state machine read.
    float get_max_xy_error_before_descending_cm() const { return _xy_dist_max.get() * 100.0f; }
    int16_t options() const { return _options.get(); }
    int8_t strict() const { return _strict.get(); }
    int8_t retry_max() const { return _retry_max.get(); }
    float retry_timeout_s() const { return _retry_timeout_sec.get(); }
    int8_t retry_behave() const { return _retry_behave.get(); }
    uint32_t last_output_ms() const { return _last_output_ms; }
    // m from the origin, down; where the target and the vehicle were when last seen.
    const Vector3f &last_target_point_ned() const { return _last_target_pos_NED; }
    const Vector3f &last_seen_vehicle_ned() const { return _last_vehicle_pos_NED; }
    uint32_t outlier_count() const { return _outlier_reject_count; }
    uint16_t history_length() const { return _history_length; }

    static const NV_Param::GroupInfo var_info[];

private:
    // Frames of inertial history (the lag at the update rate), at most LAG_MAX at 400 Hz.
    static constexpr uint16_t HISTORY_MAX = 100;

    const inertial_data_frame_s &oldest_frame() const { return _history[_history_start]; }
    const inertial_data_frame_s &frame(uint16_t age_order) const
    {
        return _history[(_history_start + age_order) % _history_length];
    }
    const inertial_data_frame_s &newest_frame() const { return frame(uint16_t(_history_count - 1)); }
    void push_inertial_frame();

    bool retrieve_los_meas(Vector3f &target_vec_unit_body);
    bool construct_pos_meas_using_rangefinder(float rangefinder_alt_m, bool rangefinder_alt_valid);
    void run_estimator(float rangefinder_alt_m, bool rangefinder_alt_valid);
    void run_raw_estimator(float rangefinder_alt_m, bool rangefinder_alt_valid);
    void run_kalman_estimator(float rangefinder_alt_m, bool rangefinder_alt_valid);
    void check_ekf_init_timeout();
    void run_output_prediction();
    bool check_if_sensor_in_range(float rangefinder_alt_m, bool rangefinder_alt_valid) const;
    void check_target_status(float rangefinder_alt_m, bool rangefinder_alt_valid);
    Vector3f imu_offset_body() const;
    void Write_Precland();

    NV_Int8 _enabled;
    NV_Int8 _type;
    NV_Float _yaw_align;
    NV_Float _land_ofs_cm_x;
    NV_Float _land_ofs_cm_y;
    NV_Int8 _estimator_type;
    NV_Float _accel_noise;
    NV_Vector3f _cam_offset;
    NV_Int8 _bus;
    NV_Float _lag;
    NV_Float _xy_dist_max;
    NV_Int8 _strict;
    NV_Int8 _retry_max;
    NV_Float _retry_timeout_sec;
    NV_Int8 _retry_behave;
    NV_Float _sensor_min_alt;
    NV_Float _sensor_max_alt;
    NV_Int16 _options;
    NV_Int8 _orient;

    uint32_t _last_update_ms = 0;  // the last accepted measurement
    bool _target_acquired = false;
    bool _estimator_initialized = false;
    uint32_t _estimator_init_ms = 0;
    uint32_t _last_backend_los_meas_ms = 0;
    uint32_t _last_output_ms = 0;
    PosVelEKF _ekf_x;
    PosVelEKF _ekf_y;
    uint32_t _outlier_reject_count = 0;
    Vector3f _target_pos_rel_meas_NED;
    Vector3f _sensor_axis_body;
    Vector3f _last_target_pos_NED;
    Vector3f _last_vehicle_pos_NED;
    Vector2f _target_pos_rel_est_NE;
    Vector2f _target_vel_rel_est_NE;
    Vector2f _target_pos_rel_out_NE;
    Vector2f _target_vel_rel_out_NE;
    Vector3f _last_veh_velocity_NED_ms;
    TargetState _current_target_state = TargetState::TARGET_NOT_SEEN;

    // The inertial history, a ring of `_history_length` frames from `_history_start`.
    inertial_data_frame_s *_history = nullptr;
    uint16_t _history_length = 0;
    uint16_t _history_start = 0;
    uint16_t _history_count = 0;

    SK_PrecLandBackendState _backend_state;
    SK_PrecLand_Backend *_backend = nullptr;
    uint32_t _last_log_ms = 0;

    static SK_PrecLand *_singleton;
};

namespace NV {
SK_PrecLand *sk_precland();
}
