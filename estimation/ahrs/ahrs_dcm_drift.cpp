// The direction-cosine estimator's drift corrections: yaw from the compass or the GPS
// course, roll and pitch from the accelerometers against gravity (and, armed, against
// the GPS acceleration), and the gyro drift integrator.
#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_dcm.h"

namespace {

// GPS ground speed from which its course can serve for yaw, m/s.
constexpr float GPS_SPEED_MIN = 3.0f;
// Above this ground speed a course this far from yaw resets yaw to it.
constexpr float GPS_YAW_RESET_SPEED = 9.0f;
// About 60 degrees. It is held against the wrapped difference, so a course of 10 degrees and a yaw
// of 350 differ by 20 and cause no reset.
constexpr float GPS_YAW_RESET_ERROR_RAD = 1.047f;
constexpr float GPS_YAW_RESET_INTERVAL_S = 20.0f;
// Spin rate below which the integrator learns, rad/s (20 deg/s).
constexpr float SPIN_RATE_LIMIT = 0.3490658f;
// An error of 0.1 held for 5 s sums to 0.1 * 0.0087 * 5 = 0.00435 rad/s, which the drift limit
// then cuts to about 0.00073.
constexpr float KI = 0.0087f;
constexpr float KI_YAW = 0.01f;
constexpr float YAW_INTEGRATOR_MAX_INTERVAL_S = 2.0f;
// The integrator hands its sum to the drift estimate every 5 s, each axis at most this
// rate times that time.
constexpr float INTEGRATOR_PERIOD_S = 5.0f;
// In rad/s per second, equal to 0.5 deg/s per minute. A 5 s period can therefore move each axis of
// the drift estimate by about 0.00073 rad/s.
constexpr float GYRO_DRIFT_LIMIT = 0.0001454441f;
// Without GPS the accelerometers are compared after this much accumulation, s.
constexpr float NO_GPS_ACCUMULATION_S = 0.2f;
constexpr float GAINS_FACTOR_FAST = 8.0f;
// A smaller kp parameter is raised to this by writing the parameter itself, so the proportional
// correction cannot be tuned away.
constexpr float MIN_GAIN = 0.05f;
// A compass disagreeing with the GPS course by more than this, deg, is trusted only this
// long after they last agreed.
constexpr float COMPASS_COURSE_DISAGREEMENT_DEG = 45.0f;
constexpr uint32_t COMPASS_TRUST_MS = 2000;
// Fly-forward launch: the roll/pitch gain halves.
constexpr float LAUNCH_FORWARD_ACCEL = 7.0f;
constexpr float LAUNCH_PITCH_LIMIT_RAD = 0.5235988f;

}  // namespace

// A 2D fix is enough here. Code that needs height or vertical velocity must test for FIX_3D as
// well.
bool NV_AHRS_DCM::have_gps(const NV_AHRS_Sensors::GpsFix &gps) const
{
    return gps.status >= NV_AHRS_Sensors::FIX_2D && _gps_use.get() != 0;
}

bool NV_AHRS_DCM::yaw_source_available() const
{
    return sensors().compass_use_for_yaw();
}

bool NV_AHRS_DCM::use_compass()
{
    NV_AHRS_Sensors::GpsFix gps;
    sensors().gps_fix(gps);
    return use_compass(gps);
}

// The compass serves for yaw unless the vehicle flies forward fast with GPS and the
// compass has disagreed with the course for a while.
bool NV_AHRS_DCM::use_compass(const NV_AHRS_Sensors::GpsFix &gps)
{
    if (!sensors().compass_use_for_yaw()) {
        return false;
    }
    // Below this speed, or when the vehicle need not point where it travels, the course says
    // nothing about heading and cannot contradict the compass. This return leaves the time of last
    // agreement as it was.
    if (!_front.get_fly_forward() || !have_gps(gps) || gps.ground_speed < GPS_SPEED_MIN) {
        return true;
    }
    const float error = fabsf(wrap_180(degrees(_yaw) - gps.ground_course));
    // A wind of at least 80 percent of the ground speed could explain the difference as crabbing,
    // so the compass then keeps its place.
    if (error > COMPASS_COURSE_DISAGREEMENT_DEG && _wind.length() < gps.ground_speed * 0.8f) {
        return NV_HAL::millis() - _last_consistent_heading_ms <= COMPASS_TRUST_MS;
    }
    _last_consistent_heading_ms = NV_HAL::millis();
    return true;
}

// The sine of the angle between the compass field in the earth frame and the
// declination's north.
float NV_AHRS_DCM::yaw_error_compass()
{
    // Only the horizontal part of the rotated field bears on yaw. If it vanishes there is no
    // heading, and the zero returned below means no correction.
    Vector2f rb = _dcm_matrix.mulXY(sensors().compass_field());
    if (rb.length() < FLT_EPSILON) {
        return 0.0f;
    }
    rb.normalize();
    if (rb.is_inf()) {
        return 0.0f;
    }
    const float declination = sensors().compass_declination();
    if (declination != _last_declination) {
        _last_declination = declination;
        _mag_earth = Vector2f(cosf(declination), sinf(declination));
    }
    // With no declination and a yaw estimate 10 degrees too large, rb is about (0.98, 0.17) and
    // the result -0.17, which turns yaw back.
    return rb % _mag_earth;
}

// Picks one yaw source per pass. A new sample sets the quick term _omega_yaw_P and feeds the slow
// drift sum _omega_I_sum.z, while a pass without one only lets the quick term fade.
void NV_AHRS_DCM::drift_correction_yaw(const NV_AHRS_Sensors::GpsFix &gps)
{
    if (sensors().compass_calibrating()) {
        return;
    }
    bool new_value = false;
    float yaw_error = 0.0f;
    float yaw_deltat = 0.0f;

    if (use_compass(gps)) {
        const uint32_t compass_us = sensors().compass_last_update_usec();
        if (compass_us != _compass_last_update_us) {
            yaw_deltat = float(compass_us - _compass_last_update_us) * 1.0e-6f;
            _compass_last_update_us = compass_us;
            // The first heading is written straight into the matrix, keeping roll and pitch,
            // rather than being approached through the gains. The proportional term belonged to
            // the old yaw, so it is cleared.
            if (!_have_initial_yaw && sensors().compass_read()) {
                const float heading = sensors().compass_heading(_dcm_matrix);
                _dcm_matrix.from_euler(_roll, _pitch, heading);
                _omega_yaw_P.zero();
                _have_initial_yaw = true;
            }
            new_value = true;
            yaw_error = yaw_error_compass();
            // Keeps the GPS interval short while the compass serves. Otherwise a later switch to
            // the course would see a gap of over 20 s and reset yaw at once.
            _gps_last_update_ms = gps.last_fix_ms;
        }
    } else if (_front.get_fly_forward() && have_gps(gps)) {
        if (gps.last_fix_ms != _gps_last_update_ms && gps.ground_speed >= GPS_SPEED_MIN) {
            yaw_deltat = float(gps.last_fix_ms - _gps_last_update_ms) * 1.0e-3f;
            _gps_last_update_ms = gps.last_fix_ms;
            new_value = true;
            const float course = radians(gps.ground_course);
            const float error_rad = wrap_PI(course - _yaw);
            yaw_error = sinf(error_rad);
            // At 10 m/s a course of 90 degrees against a yaw of 20 is 1.22 rad off and resets yaw.
            // At 5 m/s the same error is only steered out, with sin(70 degrees) = 0.94 as its
            // size.
            if (!_have_initial_yaw || yaw_deltat > GPS_YAW_RESET_INTERVAL_S ||
                (gps.ground_speed >= GPS_YAW_RESET_SPEED && fabsf(error_rad) >= GPS_YAW_RESET_ERROR_RAD)) {
                _dcm_matrix.from_euler(_roll, _pitch, course);
                _omega_yaw_P.zero();
                _have_initial_yaw = true;
                yaw_error = 0.0f;
            }
        }
    }

    if (!new_value) {
        // Halves the term in about 23 passes, so an old error does not go on turning the matrix at
        // full strength until the next sample.
        _omega_yaw_P *= 0.97f;
        return;
    }

    // c.z is the share of the earth's vertical along the body z axis: 1 when level, 0.5 at a 60
    // degree bank. Only that share of a yaw error can be corrected about body z.
    const float error_z = _dcm_matrix.c.z * yaw_error;
    const float spin_rate = _omega.length();
    if (_kp_yaw.get() < MIN_GAIN) {
        _kp_yaw.set(MIN_GAIN);
    }
    _omega_yaw_P.z = error_z * P_gain(spin_rate) * _kp_yaw.get() * yaw_gain(Vector2f(_accel_ef.x, _accel_ef.y).length());
    if (use_fast_gains()) {
        _omega_yaw_P.z *= GAINS_FACTOR_FAST;
    }
    // After a long gap, or in a fast turn, the error is a poor measure of steady gyro drift, so it
    // is kept out of the integrator.
    if (yaw_deltat < YAW_INTEGRATOR_MAX_INTERVAL_S && spin_rate < SPIN_RATE_LIMIT) {
        _omega_I_sum.z += error_z * KI_YAW * yaw_deltat;
    }
    _error_yaw = 0.8f * _error_yaw + 0.2f * fabsf(yaw_error);
}

// Hands back the previous period's vector and stores this one, to allow for GPS velocity lagging
// the accelerometers. With nothing stored yet, the present vector serves.
Vector3f NV_AHRS_DCM::ra_delayed(uint8_t instance, const Vector3f &ra)
{
    const Vector3f ret = _ra_delay_buffer[instance];
    _ra_delay_buffer[instance] = ra;
    return ret.is_zero() ? ra : ret;
}

void NV_AHRS_DCM::drift_correction(float deltat, const NV_AHRS_Sensors::GpsFix &gps)
{
    drift_correction_yaw(gps);

    NV_AHRS_Sensors &ins = sensors();
    const uint8_t accel_count = ins.ins_accel_count() < MAX_ACCELS ? ins.ins_accel_count() : MAX_ACCELS;
    for (uint8_t i = 0; i < accel_count; i++) {
        Vector3f delta_velocity;
        float delta_velocity_dt = 0.0f;
        if (ins.ins_use_accel(i) && ins.ins_delta_velocity(i, delta_velocity, delta_velocity_dt) &&
            is_positive(delta_velocity_dt)) {
            // Dividing by the sample's own interval gives a mean acceleration. Weighting it by
            // deltat makes the sum cover the same time as _ra_deltat.
            _ra_sum[i] += _dcm_matrix * (delta_velocity / delta_velocity_dt) * deltat;
        }
    }
    // The yaw correction has already run in this pass, so its yaw_gain sees this value on the next
    // one.
    _accel_ef = _dcm_matrix * ins.ins_accel(ins.ins_primary_accel());
    _ra_deltat += deltat;

    // The velocity the accelerometers are compared against.
    const bool gps_usable = have_gps(gps) && gps.status >= NV_AHRS_Sensors::FIX_3D &&
                            gps.num_sats >= uint8_t(_gps_minsats.get());
    Vector3f velocity;
    uint32_t last_correction_time_ms;
    if (!gps_usable) {
        if (_ra_deltat < NO_GPS_ACCUMULATION_S) {
            return;
        }
        float airspeed = _last_airspeed;
        const uint8_t airspeed_index = ins.airspeed_primary();
        if (ins.airspeed_enabled(airspeed_index)) {
            airspeed = ins.airspeed(airspeed_index);
        }
        // The matrix's first column is the body x axis in the earth frame, so this is airspeed
        // along the nose.
        velocity = Vector3f(_dcm_matrix.a.x, _dcm_matrix.b.x, _dcm_matrix.c.x) * airspeed + _wind;
        last_correction_time_ms = NV_HAL::millis();
        _have_gps_lock = false;
    } else {
        if (gps.last_fix_ms == _ra_sum_start_ms) {
            return;
        }
        velocity = gps.velocity;
        last_correction_time_ms = gps.last_fix_ms;
        // The previous velocity came from airspeed. Starting afresh keeps the change of source
        // from looking like an acceleration.
        if (!_have_gps_lock) {
            _last_velocity = velocity;
        }
        _have_gps_lock = true;
        const Vector3f airspeed_body = _body_dcm_matrix.mul_transpose(velocity - _wind);
        _last_airspeed = airspeed_body.x > 0.0f ? airspeed_body.x : 0.0f;
    }

    // The dead-reckoned position.
    if (gps_usable) {
        _last_lat = gps.location.lat;
        _last_lng = gps.location.lng;
        _last_pos_ms = gps.last_fix_ms;
        _position_offset_north = 0.0f;
        _position_offset_east = 0.0f;
        _have_position = true;
    } else {
        _position_offset_north += velocity.x * _ra_deltat;
        _position_offset_east += velocity.y * _ra_deltat;
    }

    // A velocity change needs two ends, so the first pass to get here only records the starting
    // one.
    if (_ra_sum_start_ms == 0) {
        _ra_sum_start_ms = last_correction_time_ms;
        _last_velocity = velocity;
        return;
    }
    if (!is_positive(_ra_deltat)) {
        return;
    }

    // The earth's reference: gravity, minus the GPS acceleration when that is used.
    Vector3f GA_e(0.0f, 0.0f, -1.0f);
    // Turns a sum in m/s into a mean in g: at rest and level, 0.2 s sums to -1.96 on z, which
    // scales to -1.
    const float ra_scale = 1.0f / (_ra_deltat * GRAVITY_MSS);
    const bool using_gps_corrections = hal.util->get_soft_armed() && (_have_gps_lock || _front.get_fly_forward());
    if (using_gps_corrections) {
        // With a gain of 1, gaining 2 m/s north in 0.2 s is 1.02 g, so the reference becomes
        // (1.02, 0, -1) before normalizing. Without this, the acceleration would pass for tilt.
        GA_e += (velocity - _last_velocity) * (_gps_gain.get() * ra_scale);
        GA_e.normalize();
        if (GA_e.is_inf()) {
            _last_failure_ms = NV_HAL::millis();
            return;
        }
    }

    // The accelerometer that agrees best with the reference.
    int8_t best = -1;
    float best_error = 0.0f;
    float best_alignment = 0.0f;
    Vector3f error[MAX_ACCELS];
    for (uint8_t i = 0; i < accel_count; i++) {
        if (!ins.ins_accel_healthy(i)) {
            continue;
        }
        _ra_sum[i] *= ra_scale;
        Vector3f GA_b = using_gps_corrections ? ra_delayed(i, _ra_sum[i]) : _ra_sum[i];
        if (GA_b.is_zero()) {
            continue;
        }
        GA_b.normalize();
        if (GA_b.is_inf()) {
            continue;
        }
        // The cross product gives the axis to turn about, with the sine of the angle as its
        // length: 1 degree gives 0.017.
        error[i] = GA_b % GA_e;
        const float length = error[i].length();
        if (best == -1 || length < best_error) {
            best = int8_t(i);
            best_error = length;
            best_alignment = GA_b * GA_e;
        }
    }
    if (best == -1) {
        _last_failure_ms = NV_HAL::millis();
        return;
    }
    // The sine shrinks again past 90 degrees, so an inverted estimate would report a small error.
    // A negative dot product reports the full 1 instead.
    if (best_alignment < 0.0f) {
        best_error = 1.0f;
    }
    _active_accel_instance = uint8_t(best);

    Vector3f error_rp = error[best];
    if (use_compass(gps)) {
        // Yaw comes from the compass; the accelerometers correct it only banked, with GPS.
        if (have_gps(gps) && is_equal(_gps_gain.get(), 1.0f)) {
            // The error is still in the earth frame, so z is yaw. Level flight takes none of it, a
            // 30 degree bank half.
            error_rp.z *= sinf(fabsf(_roll));
        } else {
            error_rp.z = 0.0f;
        }
    }
    if (ins.ins_gyro_healthy(ins.ins_primary_gyro()) && ins.ins_accel_healthy(ins.ins_primary_accel())) {
        // Turns the error into the body frame, where the gyro measures. With the primary gyro or
        // accelerometer unhealthy it is zeroed, which stops both correction and learning.
        error_rp = _dcm_matrix.mul_transpose(error_rp);
    } else {
        error_rp.zero();
    }
    if (error_rp.is_nan() || error_rp.is_inf()) {
        check_matrix();
        _last_failure_ms = NV_HAL::millis();
        return;
    }

    _error_rp = 0.8f * _error_rp + 0.2f * best_error;
    if (_kp.get() < MIN_GAIN) {
        _kp.set(MIN_GAIN);
    }
    const float spin_rate = _omega.length();
    _omega_P = error_rp * (P_gain(spin_rate) * _kp.get());
    if (use_fast_gains()) {
        _omega_P *= GAINS_FACTOR_FAST;
    }
    if (_front.get_fly_forward() && gps.status >= NV_AHRS_Sensors::FIX_2D && gps.ground_speed < GPS_SPEED_MIN &&
        ins.ins_accel(ins.ins_primary_accel()).x >= LAUNCH_FORWARD_ACCEL && _pitch > -LAUNCH_PITCH_LIMIT_RAD &&
        _pitch < LAUNCH_PITCH_LIMIT_RAD) {
        // A 7 m/s^2 push tilts the measured gravity by about 35 degrees, and at this low speed it
        // would be mistaken for pitch.
        _omega_P *= 0.5f;
    }

    // Time is counted only while learning, so the 5 s period leaves out fast turns.
    if (spin_rate < SPIN_RATE_LIMIT) {
        _omega_I_sum += error_rp * (KI * _ra_deltat);
        _omega_I_sum_time += _ra_deltat;
    }
    if (_omega_I_sum_time >= INTEGRATOR_PERIOD_S) {
        const float change_limit = GYRO_DRIFT_LIMIT * _omega_I_sum_time;
        _omega_I_sum.x = constrain_float(_omega_I_sum.x, -change_limit, change_limit);
        _omega_I_sum.y = constrain_float(_omega_I_sum.y, -change_limit, change_limit);
        _omega_I_sum.z = constrain_float(_omega_I_sum.z, -change_limit, change_limit);
        _omega_I += _omega_I_sum;
        _omega_I_sum.zero();
        _omega_I_sum_time = 0.0f;
    }

    // The sums, their duration, the start time and the velocity describe one period and must be
    // renewed together, or the next comparison would mix two periods.
    for (Vector3f &sum : _ra_sum) {
        sum.zero();
    }
    _ra_deltat = 0.0f;
    _ra_sum_start_ms = last_correction_time_ms;
    _last_velocity = velocity;
}
