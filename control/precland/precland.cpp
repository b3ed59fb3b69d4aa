/*
 * Locates a landing target from a sensor's line of sight and the height, and gives out its
 * horizontal position and velocity relative to the vehicle. Each update() stores an inertial frame
 * in a ring buffer, polls the backend, runs one of two estimators on the oldest frame, which
 * stands for the sensor's lag, and predicts the result forward through the newer frames. The
 * target state and the log follow. init() must have created both backend and buffer, or update()
 * does nothing. The estimators share _last_update_ms; once it is too old, target_acquired() drops
 * the target.
 */
#include "control/precland/precland.h"

#include <math.h>

#include <algorithm>
#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "control/precland/precland_companion.h"
#include "control/precland/precland_irlock.h"
#include "control/precland/precland_log_structure.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "core/scheduler/scheduler.h"
#include "estimation/ahrs/ahrs.h"
#include "sensors/inertial_sensor/inertial_sensor.h"

// Null until a constructor has run; the destructor clears it only if it still points at its own
// object.
SK_PrecLand *SK_PrecLand::_singleton;

namespace {

constexpr float LAG_MIN_S = 0.02f;
constexpr float LAG_MAX_S = 0.25f;
// A held target without an accepted measurement for this long is lost.
constexpr uint32_t TARGET_TIMEOUT_MS = 2000;
// The Kalman filter holds the target after this long of accepted measurements, and
// gives up when one is this late while it starts.
constexpr uint32_t EKF_INIT_TIME_MS = 2000;
constexpr uint32_t EKF_INIT_TIMEOUT_MS = 500;
// Measurements this far out (innovation over its variance) are rejected, three at most
// in a row.
constexpr float NIS_MAX = 3.0f;
constexpr uint32_t OUTLIERS_MAX = 2;
// A target recently lost stays so this long and within this distance, m.
constexpr uint32_t LOST_TIMEOUT_MS = 180000;
constexpr float LOST_DISTANCE_MAX_M = 30.0f;
constexpr uint32_t LOG_INTERVAL_MS = 40;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo SK_PrecLand::var_info[] = {
    // 1 enables precision landing.
    PARAM_ROW_FLAGS("ENABLED", 0, SK_PrecLand, _enabled, 0, NV_Param::FLAG_ENABLE),
    // The sensor: 0 none, 1 a companion computer's LANDING_TARGET, 2 the IR beacon camera.
    PARAM_ROW("TYPE", 1, SK_PrecLand, _type, 0),
    // The sensor's yaw against the body, cd.
    PARAM_ROW("YAW_ALIGN", 2, SK_PrecLand, _yaw_align, 0),
    // The landing point ahead of and right of the target, cm.
    PARAM_ROW("LAND_OFS_X", 3, SK_PrecLand, _land_ofs_cm_x, 0),
    PARAM_ROW("LAND_OFS_Y", 4, SK_PrecLand, _land_ofs_cm_y, 0),
    // 0 the raw sensor, 1 the Kalman filter.
    PARAM_ROW("EST_TYPE", 5, SK_PrecLand, _estimator_type, 1),
    // The Kalman filter's acceleration process noise, m/s^2.
    PARAM_ROW("ACC_P_NSE", 6, SK_PrecLand, _accel_noise, 2.5f),
    // The camera's position in the body frame, m.
    PARAM_ROW("CAM_POS", 7, SK_PrecLand, _cam_offset, 0),
    // The IR beacon camera's I2C bus; -1 the default.
    PARAM_ROW("BUS", 8, SK_PrecLand, _bus, -1),
    // The sensor's lag, s (0.02 to 0.25).
    PARAM_ROW("LAG", 9, SK_PrecLand, _lag, 0.02f),
    // Horizontal distance from the target above which the descent waits, m.
    PARAM_ROW("XY_DIST_MAX", 10, SK_PrecLand, _xy_dist_max, 2.5f),
    // After losing the target: 0 land normally, 1 retry and hold 7 s, 2 retry and hold.
    PARAM_ROW("STRICT", 11, SK_PrecLand, _strict, 1),
    // Retries at most (0 none).
    PARAM_ROW("RET_MAX", 12, SK_PrecLand, _retry_max, 4),
    // Time after losing the target before a retry, s.
    PARAM_ROW("TIMEOUT", 13, SK_PrecLand, _retry_timeout_sec, 4),
    // Retry from 0 where the vehicle was, 1 where the target was, when last seen.
    PARAM_ROW("RET_BEHAVE", 14, SK_PrecLand, _retry_behave, 0),
    // Heights between which the sensor is used, m (0: no limit).
    PARAM_ROW("ALT_MIN", 15, SK_PrecLand, _sensor_min_alt, 0.75f),
    PARAM_ROW("ALT_MAX", 16, SK_PrecLand, _sensor_max_alt, 8),
    // Bit 0: the target may move; bits 1 and 2 steer the landing.
    PARAM_ROW("OPTIONS", 17, SK_PrecLand, _options, 0),
    // Not offered on this vehicle: the sensor looks down.
    PARAM_ROW_FLAGS("ORIENT", 18, SK_PrecLand, _orient, ROTATION_PITCH_270, NV_Param::FLAG_HIDDEN),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

SK_PrecLand::SK_PrecLand()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("SK_PrecLand must be singleton");
    }
    NV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

SK_PrecLand::~SK_PrecLand()
{
    delete _backend;
    delete[] _history;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// Once the buffer exists, further calls return at once, so the type and lag read here stay in
// force. If the buffer could not be allocated, a later call tries again.
void SK_PrecLand::init(uint16_t update_rate_hz)
{
    if (_backend != nullptr || _history != nullptr) {
        return;
    }
    _current_target_state = TargetState::TARGET_NOT_SEEN;
    _backend_state.healthy = false;
    _lag.set(constrain_float(_lag.get(), LAG_MIN_S, LAG_MAX_S));
    NV_Scheduler *scheduler = NV::scheduler();
    const uint16_t loop_rate = scheduler != nullptr ? scheduler->get_loop_rate_hz() : update_rate_hz;
    const uint16_t rate = std::min(loop_rate, update_rate_hz);
    // The buffer spans the sensor's lag: at 400 Hz and 0.02 s that is 8 frames. The floor of one
    // keeps the modulo in push_inertial_frame() from dividing by zero.
    const long frames = std::max(lroundf(float(rate) * _lag.get()), 1L);
    _history_length = uint16_t(std::min(frames, long(HISTORY_MAX)));
    _history = new (std::nothrow) inertial_data_frame_s[_history_length];
    if (_history == nullptr) {
        _history_length = 0;
        return;
    }
    switch (Type(_type.get())) {
    case Type::COMPANION:
        _backend = new (std::nothrow) SK_PrecLand_Companion(*this, _backend_state);
        break;
    case Type::IRLOCK:
        _backend = new (std::nothrow) SK_PrecLand_IRLock(*this, _backend_state, _bus.get());
        break;
    case Type::NONE:
    default:
        break;
    }
    if (_backend == nullptr) {
        return;
    }
    _backend->init();
    // Starts along body x; ROTATION_PITCH_270 turns it to (0, 0, 1), straight down.
    _sensor_axis_body = Vector3f(1.0f, 0.0f, 0.0f);
    _sensor_axis_body.rotate(Rotation(_orient.get()));
}

void SK_PrecLand::update(int32_t rangefinder_alt_cm, bool rangefinder_alt_valid)
{
    if (_backend == nullptr || _history == nullptr) {
        return;
    }
    // Recorded even while disabled, so the history is current when the estimator is switched on.
    push_inertial_frame();
    const float rangefinder_alt_m = float(rangefinder_alt_cm) * 0.01f;
    if (enabled()) {
        _backend->update();
        run_estimator(rangefinder_alt_m, rangefinder_alt_valid);
    }
    check_target_status(rangefinder_alt_m, rangefinder_alt_valid);
    const uint32_t now = NV_HAL::millis();
    if (now - _last_log_ms > LOG_INTERVAL_MS) {
        _last_log_ms = now;
        Write_Precland();
    }
}

void SK_PrecLand::push_inertial_frame()
{
    inertial_data_frame_s *f;
    // Slots are filled in turn at first; once full, the oldest is overwritten and the start moves
    // on to the next oldest. With 8 slots the ninth frame lands in slot 0 and the start becomes 1.
    if (_history_count < _history_length) {
        f = &_history[(_history_start + _history_count) % _history_length];
        _history_count++;
    } else {
        f = &_history[_history_start];
        _history_start = uint16_t((_history_start + 1) % _history_length);
    }
    const NV_AHRS &ahrs = *NV::ahrs();
    f->Tbn = ahrs.get_rotation_body_to_ned();
    ahrs.getCorrectedDeltaVelocityNED(f->correctedVehicleDeltaVelocityNED, f->dt);
    Vector3f velocity;
    nav_filter_status status;
    f->inertialNavVelocityValid =
        ahrs.get_velocity_NED(velocity) && ahrs.get_filter_status(status) && status.flags.horiz_vel_ok;
    f->inertialNavVelocity = Vector3f(velocity.x, velocity.y, -velocity.z);
    f->time_usec = NV_HAL::micros64();
}

// More than a getter: it also expires the target, and clearing _estimator_initialized makes the
// next measurement start a new estimate. The position and velocity getters go through it, so they
// refuse an expired target.
bool SK_PrecLand::target_acquired()
{
    if (NV_HAL::millis() - _last_update_ms > TARGET_TIMEOUT_MS) {
        if (_target_acquired) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "PrecLand: Target Lost");
        }
        _target_acquired = false;
        _estimator_initialized = false;
    }
    return _target_acquired;
}

bool SK_PrecLand::get_target_position_cm(Vector2f &ret)
{
    Vector2f vehicle_ne;
    if (!target_acquired() || !NV::ahrs()->get_relative_position_NE_origin(vehicle_ne)) {
        return false;
    }
    ret = (_target_pos_rel_out_NE + vehicle_ne) * 100.0f;
    return true;
}

bool SK_PrecLand::get_target_position_relative_cm(Vector2f &ret)
{
    if (!target_acquired()) {
        return false;
    }
    ret = _target_pos_rel_out_NE * 100.0f;
    return true;
}

bool SK_PrecLand::get_target_velocity_relative_cms(Vector2f &ret)
{
    if (!target_acquired()) {
        return false;
    }
    ret = _target_vel_rel_out_NE * 100.0f;
    return true;
}

// Gives a velocity only if the target may move and the Kalman filter runs. The raw estimator sets
// the relative velocity to minus the vehicle's, so it holds no knowledge of the target's own
// motion.
void SK_PrecLand::get_target_velocity_cms(const Vector2f &vehicle_velocity_cms, Vector2f &target_velocity_cms)
{
    Vector2f relative;
    if ((_options.get() & OPTION_MOVING_TARGET) == 0 || EstimatorType(_estimator_type.get()) == EstimatorType::RAW_SENSOR ||
        !get_target_velocity_relative_cms(relative)) {
        target_velocity_cms.zero();
        return;
    }
    target_velocity_cms = relative + vehicle_velocity_cms;
}

void SK_PrecLand::handle_msg(const mavlink_landing_target_t &packet, uint32_t timestamp_ms)
{
    if (_backend != nullptr) {
        _backend->handle_msg(packet, timestamp_ms);
    }
}

// --- Measurement ---------------------------------------------------------------------------

bool SK_PrecLand::retrieve_los_meas(Vector3f &target_vec_unit_body)
{
    // The time stamp marks a measurement as used, so each is passed on once. This happens before
    // the caller checks the height, so a measurement without a valid height is spent as well.
    if (!_backend->have_los_meas() || _backend->los_meas_time_ms() == _last_backend_los_meas_ms) {
        return false;
    }
    _last_backend_los_meas_ms = _backend->los_meas_time_ms();
    _backend->get_los_body(target_vec_unit_body);
    if (!is_zero(_yaw_align.get())) {
        target_vec_unit_body.rotate_xy(radians(_yaw_align.get() * 0.01f));
    }
    if (_orient.get() != ROTATION_PITCH_270) {
        // Back from the sensor's downward look to its own orientation.
        target_vec_unit_body.rotate(ROTATION_PITCH_90);
        target_vec_unit_body.rotate(Rotation(_orient.get()));
    }
    return true;
}

Vector3f SK_PrecLand::imu_offset_body() const
{
    const NV_InertialSensor *ins = NV::ins();
    return ins != nullptr ? ins->get_imu_pos_offset(ins->get_primary_accel()) : Vector3f();
}

bool SK_PrecLand::construct_pos_meas_using_rangefinder(float rangefinder_alt_m, bool rangefinder_alt_valid)
{
    Vector3f target_vec_unit_body;
    if (!retrieve_los_meas(target_vec_unit_body)) {
        return false;
    }
    // The measurement is late by the sensor's lag, so it is rotated with the attitude of the
    // oldest frame and not the present one.
    const inertial_data_frame_s &f = oldest_frame();
    // Positive only for a target on the side the sensor faces. This also keeps the projected
    // length that divides the height below from being zero.
    const bool target_vec_valid = target_vec_unit_body.projected(_sensor_axis_body) * _sensor_axis_body > 0.0f;
    const Vector3f target_vec_unit_ned = f.Tbn * target_vec_unit_body;
    const Vector3f approach_vector_ned = f.Tbn * _sensor_axis_body;
    const float backend_distance = _backend->distance_to_target();
    // The sensor's own distance is enough without a rangefinder, and below it takes precedence.
    const bool alt_valid = (rangefinder_alt_valid && rangefinder_alt_m > 0.0f) || backend_distance > 0.0f;
    if (!target_vec_valid || !alt_valid) {
        return false;
    }
    const Vector3f cam_pos_ned = _cam_offset.get().is_zero() ? Vector3f() : f.Tbn * _cam_offset.get();
    float dist;
    if (backend_distance > 0.0f) {
        dist = backend_distance;
    } else {
        // The height is taken along the sensor axis, so the slant distance is that height over the
        // unit vector's part along the axis: 10 m with 0.8 gives 12.5 m, and the 0.6 across puts
        // the target 7.5 m to the side.
        const float along = fmaxf(rangefinder_alt_m - cam_pos_ned.projected(approach_vector_ned).length(), 0.0f);
        dist = along / target_vec_unit_ned.projected(approach_vector_ned).length();
    }
    const Vector3f accel_ned_offset = f.Tbn * imu_offset_body();
    // Moves the origin from the camera to the IMU, whose velocity changes drive the Kalman filter.
    _target_pos_rel_meas_NED = target_vec_unit_ned * dist + cam_pos_ned - accel_ned_offset;

    Vector3f vehicle_ned;
    // The height and the viewpoint are recorded with the measurement; the target's x and y follow
    // in run_output_prediction().
    if (NV::ahrs()->get_relative_position_NED_origin(vehicle_ned)) {
        _last_target_pos_NED.z = vehicle_ned.z;
        _last_vehicle_pos_NED = vehicle_ned;
    }
    return true;
}

// --- Estimation ----------------------------------------------------------------------------

void SK_PrecLand::run_estimator(float rangefinder_alt_m, bool rangefinder_alt_valid)
{
    switch (EstimatorType(_estimator_type.get())) {
    case EstimatorType::RAW_SENSOR:
        run_raw_estimator(rangefinder_alt_m, rangefinder_alt_valid);
        break;
    case EstimatorType::KALMAN_FILTER:
        run_kalman_estimator(rangefinder_alt_m, rangefinder_alt_valid);
        break;
    }
}

void SK_PrecLand::run_raw_estimator(float rangefinder_alt_m, bool rangefinder_alt_valid)
{
    // The prediction between measurements rests on the vehicle's velocity, so a single invalid
    // frame drops the target at once, without the lost message.
    for (uint16_t i = 0; i < _history_count; i++) {
        if (!frame(i).inertialNavVelocityValid) {
            _target_acquired = false;
            return;
        }
    }
    const inertial_data_frame_s &f = oldest_frame();
    const Vector2f vehicle_velocity(f.inertialNavVelocity.x, f.inertialNavVelocity.y);
    if (_target_acquired) {
        // The target moves against the vehicle: 2 m/s north for 0.01 s shifts it 0.02 m south. A
        // new measurement below replaces this estimate without blending.
        _target_pos_rel_est_NE -= vehicle_velocity * f.dt;
        _target_vel_rel_est_NE = -vehicle_velocity;
    }
    if (construct_pos_meas_using_rangefinder(rangefinder_alt_m, rangefinder_alt_valid)) {
        if (!_estimator_initialized) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "PrecLand: Target Found");
            _estimator_initialized = true;
        }
        _target_pos_rel_est_NE = Vector2f(_target_pos_rel_meas_NED.x, _target_pos_rel_meas_NED.y);
        _target_vel_rel_est_NE = -vehicle_velocity;
        _last_update_ms = NV_HAL::millis();
        _target_acquired = true;
    }
    if (_target_acquired) {
        run_output_prediction();
    }
}

void SK_PrecLand::run_kalman_estimator(float rangefinder_alt_m, bool rangefinder_alt_valid)
{
    const inertial_data_frame_s &f = oldest_frame();
    // Predicts during the start phase too, before the target is held, so that later measurements
    // are judged against a current state.
    if (_target_acquired || _estimator_initialized) {
        // An acceleration noise of 2.5 m/s^2 over 0.01 s is a velocity noise of 0.025 m/s. The
        // velocity changes go in negated, because speed the vehicle gains is relative speed the
        // target loses.
        const float noise = _accel_noise.get() * f.dt;
        _ekf_x.predict(f.dt, -f.correctedVehicleDeltaVelocityNED.x, noise);
        _ekf_y.predict(f.dt, -f.correctedVehicleDeltaVelocityNED.y, noise);
    }
    if (construct_pos_meas_using_rangefinder(rangefinder_alt_m, rangefinder_alt_valid)) {
        const float dist_to_target = _target_pos_rel_meas_NED.z;
        // The deviation grows with the distance and the turn rate: at 5 m without rotation it is 5
        // * 0.01 + 0.02 = 0.07 m, and at 1 rad/s 0.12 m.
        const float xy_pos_sd = dist_to_target * (0.01f + 0.01f * NV::ahrs()->get_gyro().length()) + 0.02f;
        const float xy_pos_var = xy_pos_sd * xy_pos_sd;
        const uint32_t now = NV_HAL::millis();
        if (!_estimator_initialized) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "PrecLand: Target Found");
            // With a valid vehicle velocity the target is first taken to stand still, with a
            // deviation of 2 m/s; without one the relative velocity starts at 0 with 10 m/s.
            const bool vel_valid = f.inertialNavVelocityValid;
            const float vel_var = vel_valid ? 4.0f : 100.0f;
            _ekf_x.init(_target_pos_rel_meas_NED.x, xy_pos_var, vel_valid ? -f.inertialNavVelocity.x : 0.0f, vel_var);
            _ekf_y.init(_target_pos_rel_meas_NED.y, xy_pos_var, vel_valid ? -f.inertialNavVelocity.y : 0.0f, vel_var);
            _last_update_ms = now;
            _estimator_init_ms = now;
            _estimator_initialized = true;
        } else {
            // The worse axis decides for both, so x and y are fused or rejected together.
            const float nis = fmaxf(_ekf_x.getPosNIS(_target_pos_rel_meas_NED.x, xy_pos_var),
                                    _ekf_y.getPosNIS(_target_pos_rel_meas_NED.y, xy_pos_var));
            // Three outliers in a row are rejected as the count goes from 0 to 3; the fourth is
            // fused whatever its error, so the filter can follow a lasting shift. A rejection
            // leaves _last_update_ms alone, so the timeouts keep running.
            if (nis < NIS_MAX || _outlier_reject_count > OUTLIERS_MAX) {
                _outlier_reject_count = 0;
                _ekf_x.fusePos(_target_pos_rel_meas_NED.x, xy_pos_var);
                _ekf_y.fusePos(_target_pos_rel_meas_NED.y, xy_pos_var);
                _last_update_ms = now;
            } else {
                _outlier_reject_count++;
            }
        }
    }
    // Runs without a new measurement too, since a gap in them is what it looks for.
    check_ekf_init_timeout();
    if (_target_acquired) {
        _target_pos_rel_est_NE = Vector2f(_ekf_x.getPos(), _ekf_y.getPos());
        _target_vel_rel_est_NE = Vector2f(_ekf_x.getVel(), _ekf_y.getVel());
        run_output_prediction();
    }
}

void SK_PrecLand::check_ekf_init_timeout()
{
    if (_target_acquired || !_estimator_initialized) {
        return;
    }
    const uint32_t now = NV_HAL::millis();
    // Lateness is tested first: if the last accepted measurement is 600 ms old, the start fails
    // even after more than 2 s. The next measurement then begins a new start.
    if (now - _last_update_ms > EKF_INIT_TIMEOUT_MS) {
        _estimator_initialized = false;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_CRITICAL, "PrecLand: Init Failed");
    } else if (now - _estimator_init_ms > EKF_INIT_TIME_MS) {
        _target_acquired = true;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "PrecLand: Init Complete");
    }
}

// The estimate is for the oldest frame's time: brought forward through the velocity
// changes since, then moved from the IMU to the camera's view of the landing point.
void SK_PrecLand::run_output_prediction()
{
    _target_pos_rel_out_NE = _target_pos_rel_est_NE;
    _target_vel_rel_out_NE = _target_vel_rel_est_NE;
    // Begins at 1 because the estimator has already applied the oldest frame. The velocity is
    // updated before the position, so each frame moves the target with the velocity at its end.
    for (uint16_t i = 1; i < _history_count; i++) {
        const inertial_data_frame_s &f = frame(i);
        _target_vel_rel_out_NE.x -= f.correctedVehicleDeltaVelocityNED.x;
        _target_vel_rel_out_NE.y -= f.correctedVehicleDeltaVelocityNED.y;
        _target_pos_rel_out_NE += _target_vel_rel_out_NE * f.dt;
    }
    const NV_AHRS &ahrs = *NV::ahrs();
    // The output is for the present, so the offsets turn with the newest attitude.
    const Matrix3f &Tbn = newest_frame().Tbn;
    const Vector3f accel_body_offset = imu_offset_body();
    const Vector3f accel_ned_offset = Tbn * accel_body_offset;
    // The estimate is relative to the IMU; adding the IMU's offset makes it relative to the body
    // origin.
    _target_pos_rel_out_NE += Vector2f(accel_ned_offset.x, accel_ned_offset.y);
    const Vector3f cam_pos_horizontal_ned = Tbn * Vector3f(_cam_offset.get().x, _cam_offset.get().y, 0.0f);
    _target_pos_rel_out_NE -= Vector2f(cam_pos_horizontal_ned.x, cam_pos_horizontal_ned.y);
    // The body origin's velocity relative to the IMU, from the cross product of the turn rate and
    // the arm from IMU to origin. Subtracting it refers the target's velocity to the origin.
    const Vector3f vel_ned_rel_imu = Tbn * (ahrs.get_gyro() % (-accel_body_offset));
    _target_vel_rel_out_NE -= Vector2f(vel_ned_rel_imu.x, vel_ned_rel_imu.y);

    if (!ahrs.get_velocity_NED(_last_veh_velocity_NED_ms)) {
        _last_veh_velocity_NED_ms.zero();
    }
    // The offset turns with the body: 10 cm ahead on a level vehicle heading east moves the
    // landing point 0.1 m east.
    const Vector3f land_ofs_ned_m = Tbn * Vector3f(_land_ofs_cm_x.get(), _land_ofs_cm_y.get(), 0.0f) * 0.01f;
    _target_pos_rel_out_NE += Vector2f(land_ofs_ned_m.x, land_ofs_ned_m.y);

    Vector2f target_cm;
    const Vector2f target_m = get_target_position_cm(target_cm) ? target_cm * 0.01f : Vector2f();
    _last_target_pos_NED.x = target_m.x;
    _last_target_pos_NED.y = target_m.y;
    _last_output_ms = NV_HAL::millis();
}

// --- Target state --------------------------------------------------------------------------

bool SK_PrecLand::check_if_sensor_in_range(float rangefinder_alt_m, bool rangefinder_alt_valid) const
{
    const float min_alt = _sensor_min_alt.get();
    const float max_alt = _sensor_max_alt.get();
    // With both limits zero even an invalid height passes; with either one set, an invalid height
    // counts as out of range.
    if (is_zero(min_alt) && is_zero(max_alt)) {
        return true;
    }
    if (!rangefinder_alt_valid) {
        return false;
    }
    if (!is_zero(max_alt) && rangefinder_alt_m > max_alt) {
        return false;
    }
    return is_zero(min_alt) || rangefinder_alt_m >= min_alt;
}

void SK_PrecLand::check_target_status(float rangefinder_alt_m, bool rangefinder_alt_valid)
{
    if (target_acquired()) {
        _current_target_state = TargetState::TARGET_TRACKING;
        return;
    }
    // A target can be recently lost only after it was tracked. Out of range overrides this and
    // does not count as seen, so coming back into range without the target gives TARGET_NOT_SEEN.
    const bool was_seen = _current_target_state == TargetState::TARGET_RECENTLY_LOST ||
                          _current_target_state == TargetState::TARGET_TRACKING;
    _current_target_state = was_seen ? TargetState::TARGET_RECENTLY_LOST : TargetState::TARGET_NOT_SEEN;
    if (!check_if_sensor_in_range(rangefinder_alt_m, rangefinder_alt_valid)) {
        _current_target_state = TargetState::TARGET_OUT_OF_RANGE;
    }
    Vector2f vehicle_ne;
    if (_current_target_state != TargetState::TARGET_RECENTLY_LOST ||
        !NV::ahrs()->get_relative_position_NE_origin(vehicle_ne)) {
        return;
    }
    const Vector2f target_ne(_last_target_pos_NED.x, _last_target_pos_NED.y);
    const Vector2f seen_from_ne(_last_vehicle_pos_NED.x, _last_vehicle_pos_NED.y);
    // The recently lost state ends after three minutes, or more than 30 m away from either the
    // target or the place it was last measured from.
    if (NV_HAL::millis() - _last_output_ms > LOST_TIMEOUT_MS ||
        (vehicle_ne - target_ne).length() > LOST_DISTANCE_MAX_M ||
        (vehicle_ne - seen_from_ne).length() > LOST_DISTANCE_MAX_M) {
        _current_target_state = TargetState::TARGET_NOT_SEEN;
    }
}

// --- Log -----------------------------------------------------------------------------------

void SK_PrecLand::Write_Precland()
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    Vector2f position;
    Vector2f velocity;
    // Asked once, so that the logged flag and the values agree; without a target, position and
    // velocity keep their initial values.
    const bool acquired = target_acquired();
    if (acquired) {
        get_target_position_relative_cm(position);
        get_target_velocity_relative_cms(velocity);
    }
    Vector3f measurement;
    get_target_position_measurement_cm(measurement);
    const log_Precland pkt{
        LOG_PACKET_HEADER_INIT(LOG_PRECLAND_MSG),
        NV_HAL::micros64(),
        uint8_t(healthy()),
        uint8_t(acquired),
        position.x,
        position.y,
        velocity.x,
        velocity.y,
        measurement.x,
        measurement.y,
        measurement.z,
        _last_backend_los_meas_ms,
        _outlier_reject_count,
        uint8_t(_estimator_type.get()),
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}

namespace NV {
SK_PrecLand *sk_precland()
{
    return SK_PrecLand::get_singleton();
}
}  // namespace NV
