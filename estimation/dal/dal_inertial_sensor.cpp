/*
 * Snapshots the inertial sensors into the RISH and RISI records and low-pass filters acceleration
 * and rate from them. The filters work on the recorded deltas and not on the sensors, so replayed
 * records drive them in the same way. handle_message only stores a record; the filters move when
 * update_filters runs, and each run takes one step, so a second run in a frame would count its
 * sample twice.
 */
#include "estimation/dal/dal_inertial_sensor.h"

#include <float.h>

#include "core/math/math_util.h"
#include "estimation/dal/dal.h"
#include "sensors/inertial_sensor/inertial_sensor.h"

namespace {
constexpr float FILTER_CUTOFF_HZ = 20.0f;
}

NV_DAL_InertialSensor::NV_DAL_InertialSensor()
{
    // Numbers the records up front, so they carry their instance even before a first snapshot or
    // when there is no sensor library.
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        _imu[i].RISI.instance = i;
    }
}

void NV_DAL_InertialSensor::start_frame(NV_DAL &dal)
{
    const NV_InertialSensor *ins = NV_InertialSensor::get_singleton();
    // Without the library nothing is logged or filtered, and the getters keep their last values.
    if (ins == nullptr) {
        return;
    }
    const log_RISH old_rish = _RISH;
    _RISH.loop_rate_hz = ins->get_loop_rate_hz();
    _RISH.primary_gyro = ins->get_primary_gyro();
    _RISH.primary_accel = ins->get_primary_accel();
    _RISH.loop_delta_t = ins->get_loop_delta_t();
    _RISH.accel_count = ins->get_accel_count() < INS_MAX_INSTANCES ? ins->get_accel_count() : INS_MAX_INSTANCES;
    _RISH.gyro_count = ins->get_gyro_count() < INS_MAX_INSTANCES ? ins->get_gyro_count() : INS_MAX_INSTANCES;
    dal.WriteLogMessage(LOG_RISH_MSG, &_RISH, &old_rish, sizeof(_RISH), _RISH_failed);

    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        IMU &imu = _imu[i];
        const log_RISI old = imu.RISI;
        Vector3f dv, da;
        float dv_dt = 0.0f;
        float da_dt = 0.0f;
        uint8_t flags = 0;
        if (ins->use_accel(i)) {
            flags |= USE_ACCEL;
        }
        if (ins->use_gyro(i)) {
            flags |= USE_GYRO;
        }
        // The valid bits tell readers whether the deltas may be used, as the record is filled in
        // either case. With both sensors in use and only the delta angle valid, flags is 1 + 2 + 8
        // = 11.
        if (ins->get_delta_velocity(i, dv, dv_dt)) {
            flags |= DELTA_VELOCITY_VALID;
        }
        if (ins->get_delta_angle(i, da, da_dt)) {
            flags |= DELTA_ANGLE_VALID;
        }
        imu.RISI.delta_velocity_x = dv.x;
        imu.RISI.delta_velocity_y = dv.y;
        imu.RISI.delta_velocity_z = dv.z;
        imu.RISI.delta_angle_x = da.x;
        imu.RISI.delta_angle_y = da.y;
        imu.RISI.delta_angle_z = da.z;
        imu.RISI.delta_velocity_dt = dv_dt;
        imu.RISI.delta_angle_dt = da_dt;
        imu.RISI.flags = flags;
        imu.RISI.instance = i;
        dal.WriteLogMessage(LOG_RISI_MSG, &imu.RISI, &old, sizeof(imu.RISI), imu.RISI_failed);
        // Kept beside the record and not in it, so this offset is not part of what is logged
        // above.
        imu.pos_offset = ins->get_imu_pos_offset(i);
    }
    update_filters();
}

void NV_DAL_InertialSensor::update_filters()
{
    // Computed once, from the first loop period that is not practically zero, and then kept even
    // if the period changes. Until then _alpha is 0 and the filters do not move.
    if (is_zero(_alpha) && _RISH.loop_delta_t >= FLT_EPSILON) {
        _alpha = calc_lowpass_alpha_dt(_RISH.loop_delta_t, FILTER_CUTOFF_HZ);
    }
    for (IMU &imu : _imu) {
        update_filter(imu);
    }
}

void NV_DAL_InertialSensor::update_filter(IMU &imu)
{
    // A sample that is not finite would stay in the filters for ever: it is left out.
    const log_RISI &r = imu.RISI;
    // The delta over its interval is the mean acceleration: 0.02 m/s in 0.0025 s gives 8 m/s^2.
    // The test also prevents a division by zero for a slot without data.
    if (r.delta_velocity_dt >= FLT_EPSILON) {
        const Vector3f accel =
            Vector3f(r.delta_velocity_x, r.delta_velocity_y, r.delta_velocity_z) / r.delta_velocity_dt;
        if (!accel.is_nan() && !accel.is_inf()) {
            // Moves the filter by the fraction _alpha of the gap: with 0.25, a filter at 0 and
            // samples of 8, it goes to 2 and then to 3.5.
            imu.accel_filtered += (accel - imu.accel_filtered) * _alpha;
        }
    }
    if (r.delta_angle_dt >= FLT_EPSILON) {
        const Vector3f gyro = Vector3f(r.delta_angle_x, r.delta_angle_y, r.delta_angle_z) / r.delta_angle_dt;
        if (!gyro.is_nan() && !gyro.is_inf()) {
            imu.gyro_filtered += (gyro - imu.gyro_filtered) * _alpha;
        }
    }
}

void NV_DAL_InertialSensor::handle_message(const log_RISI &msg)
{
    if (msg.instance < INS_MAX_INSTANCES) {
        _imu[msg.instance].RISI = msg;
    }
}

bool NV_DAL_InertialSensor::get_delta_velocity(uint8_t i, Vector3f &delta_velocity, float &delta_velocity_dt) const
{
    // The outputs are written even when the result is false, so the result has to be tested first.
    const log_RISI &r = _imu[index(i)].RISI;
    delta_velocity = Vector3f(r.delta_velocity_x, r.delta_velocity_y, r.delta_velocity_z);
    delta_velocity_dt = r.delta_velocity_dt;
    return (r.flags & DELTA_VELOCITY_VALID) != 0;
}

bool NV_DAL_InertialSensor::get_delta_angle(uint8_t i, Vector3f &delta_angle, float &delta_angle_dt) const
{
    const log_RISI &r = _imu[index(i)].RISI;
    delta_angle = Vector3f(r.delta_angle_x, r.delta_angle_y, r.delta_angle_z);
    delta_angle_dt = r.delta_angle_dt;
    return (r.flags & DELTA_ANGLE_VALID) != 0;
}
