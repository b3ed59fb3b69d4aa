#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/device.h"
#include "core/math/vector3.h"
#include "sensors/inertial_sensor/inertial_sensor.h"

// The base of every IMU driver. A driver reads its chip on its bus thread and hands each
// raw sample here: it is corrected, integrated into delta angles and delta velocities
// with the sample rate estimated on the way, filtered, and kept under this backend's
// semaphore until the main thread publishes it through the driver's update().
class NV_InertialSensor_Backend {
public:
    explicit NV_InertialSensor_Backend(NV_InertialSensor &imu) : _imu(imu) {}
    virtual ~NV_InertialSensor_Backend() = default;
    NV_InertialSensor_Backend(const NV_InertialSensor_Backend &) = delete;
    NV_InertialSensor_Backend &operator=(const NV_InertialSensor_Backend &) = delete;

    // Publishes this driver's new samples: once per main-loop pass.
    virtual void update() = 0;
    // Called over and over while the front end waits for samples.
    virtual void accumulate() {}
    // Registers the driver's sensors and starts sampling.
    virtual void start() {}
    // A text the driver wants shown at start-up; false for none.
    virtual bool get_output_banner(char *, uint8_t) { return false; }

protected:
    // 15.5 g: readings beyond count as clipped; drivers of +-32 g sensors raise it.
    static constexpr float DEFAULT_CLIP_LIMIT = 15.5f * GRAVITY_MSS;

    // On the bus thread.
    void _rotate_and_correct_accel(uint8_t instance, Vector3f &accel) const;
    void _rotate_and_correct_gyro(uint8_t instance, Vector3f &gyro) const;
    // `sample_us` 0: the sample carries no time and is taken as one raw period after the
    // previous one. `fsync_set` is not used.
    void _notify_new_accel_raw_sample(uint8_t instance, const Vector3f &accel, uint64_t sample_us = 0,
                                      bool fsync_set = false);
    void _notify_new_gyro_raw_sample(uint8_t instance, const Vector3f &gyro, uint64_t sample_us = 0);
    void _publish_temperature(uint8_t instance, float degC);
    void _inc_accel_error_count(uint8_t instance);
    void _inc_gyro_error_count(uint8_t instance);
    // The rate estimate starts again after the driver flushed its FIFO.
    void notify_accel_fifo_reset(uint8_t instance);
    void notify_gyro_fifo_reset(uint8_t instance);

    // Fast sampling: allowed for this accel (INS_FAST_SAMPLE) and asked for
    // (INS_GYRO_RATE at least 1).
    bool enable_fast_sampling(uint8_t accel_instance) const;
    // The rate of a driver whose chip samples at `base_hz` to `max_hz`: the base times
    // 2^INS_GYRO_RATE, at most 8 times, but at least 2 (4) times when the loop runs faster
    // than the base (twice the base).
    uint16_t calculate_fast_sampling_backend_rate(uint16_t base_hz, uint16_t max_hz) const;

    void _set_gyro_orientation(uint8_t instance, Rotation rotation);
    void _set_accel_orientation(uint8_t instance, Rotation rotation);
    void _set_gyro_raw_sample_rate(uint8_t instance, float rate_hz);
    void _set_accel_raw_sample_rate(uint8_t instance, float rate_hz);
    // What the batch sampler multiplies this accel's samples by (208 unless set).
    void _set_accel_raw_sampling_multiplier(uint8_t instance, int16_t multiplier);

    // Raw samples in the log, with the sample's time (now when it carries none).
    void Write_GYR(uint8_t instance, uint64_t sample_us, const Vector3f &gyro) const;
    void Write_ACC(uint8_t instance, uint64_t sample_us, const Vector3f &accel) const;
    // A checked register the driver found changed, with the value it read.
    void log_register_change(uint32_t bus_id, const NV_HAL::Device::checkreg &reg) const;

    // In the main thread, from update().
    void update_accel(uint8_t instance);
    void update_gyro(uint8_t instance);

    NV_InertialSensor &_imu;
    HAL_Semaphore _sem;
    float _clip_limit = DEFAULT_CLIP_LIMIT;

private:
    friend class NV_InertialSensor;

    static void _update_sensor_rate(uint16_t &count, uint32_t &start_us, float &rate_hz);
    static bool sample_interval(uint64_t sample_us, float raw_rate_hz, uint64_t &last_sample_us, float &dt);
    void accumulate_delta_angle(uint8_t instance, const Vector3f &gyro, float dt, uint64_t previous_sample_us);
    void apply_gyro_filters(uint8_t instance, const Vector3f &gyro);
    void _publish_gyro(uint8_t instance, const Vector3f &gyro);
    void _publish_accel(uint8_t instance, const Vector3f &accel);
    // After each raw sample: the log records it asks for, else the batch sampler.
    void log_gyro_raw(uint8_t instance, uint64_t sample_us, const Vector3f &raw, const Vector3f &filtered) const;
    void log_accel_raw(uint8_t instance, uint64_t sample_us, const Vector3f &raw, const Vector3f &filtered) const;

    uint16_t _last_accel_filter_hz = 0;
    uint16_t _last_gyro_filter_hz = 0;
};
