#pragma once

#include <stdint.h>

#include "core/filter/harmonic_notch_filter.h"
#include "core/filter/harmonic_notch_filter_params.h"
#include "core/filter/low_pass_filter.h"
#include "core/filter/low_pass_filter2p.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "core/scheduler/sample_source.h"
#include "platform/mavlink/mavlink_types.h"
#include "sensors/inertial_sensor/accel_cal.h"
#include "sensors/inertial_sensor/sample_clock.h"

class NV_InertialSensor_Backend;

// The inertial measurement front end: up to two gyros and two accelerometers delivered
// by up to four driver backends. It paces the main loop on the arrival of samples,
// publishes one filtered rate and acceleration per sensor with the delta angles and
// delta velocities integrated since the last pass, judges health, chooses the primary
// sensors, keeps vibration and clipping statistics, carries the harmonic notch sets,
// runs the calibrations and logs its state and bursts of raw samples.
class NV_InertialSensor : public NV_SampleSource, public NV_AccelCal_Client {
    friend class NV_InertialSensor_Backend;

public:
    static constexpr uint8_t INS_MAX_INSTANCES = 2;
    static constexpr uint8_t INS_MAX_BACKENDS = 4;
    static constexpr uint8_t NUM_HARMONIC_NOTCHES = 2;
    // Calculated notch frequencies per set, and notch filters in all.
    static constexpr uint8_t MAX_NOTCH_FREQUENCIES = 12;
    static constexpr uint16_t MAX_NOTCH_FILTERS = 24;
    static constexpr float ACCEL_MAX_ABS_OFFSET = 3.5f;

    // The front end's neighbours: the estimator and the motor mixer. Their owners install
    // them; until then the primary gyro is 0, the trim is zero, and there are no motors.
    class Links {
    public:
        // The estimator.
        virtual uint8_t primary_gyro() const { return 0; }
        virtual Vector3f trim() const { return Vector3f(); }
        // Limits each component to 10 degrees and saves it.
        virtual void set_trim(const Vector3f &) {}
        virtual void reset_gyro_drift() {}
        virtual void reset_estimator() {}
        // The motor mixer's output mask; false while there is no mixer.
        virtual bool motor_mask(uint32_t &) const { return false; }

    protected:
        ~Links() = default;
    };

    // One harmonic notch set (INS_HNTCH_ or INS_HNTC2_), whose frequencies the vehicle
    // computes, with one filter bank per gyro.
    class HarmonicNotch {
    public:
        enum Option : uint16_t {
            DOUBLE_NOTCH = 1U << 0,
            DYNAMIC_PER_MOTOR = 1U << 1,
            ALL_IMUS = 1U << 3,
            TRIPLE_NOTCH = 1U << 4,
        };

        bool enabled() const { return params.enabled(); }
        bool has_option(Option option) const { return (params.options() & option) != 0; }
        // Notches that make up one harmonic: 2 (double), else 3 (triple), else 1.
        uint8_t composite_notches() const;

        // The vehicle's tracked frequency; values below FLT_EPSILON keep the previous one.
        void update_freq_hz(float freq_hz);
        // Up to MAX_NOTCH_FREQUENCIES frequencies, one per source.
        void update_frequencies_hz(uint8_t count, const float *freq_hz);
        // Re-initialises or retunes the filter of one gyro: see the .cpp.
        void update_params(uint8_t instance, bool converging, float gyro_rate_hz);
        // Bypassed and reset while set.
        void set_inactive(bool value) { inactive = value; }

        HarmonicNotchFilterParams params;
        HarmonicNotchFilter<Vector3f> filter[INS_MAX_INSTANCES];
        uint8_t num_sources = 1;
        float calculated_freq_hz[MAX_NOTCH_FREQUENCIES] = {};
        uint8_t num_calculated_freqs = 0;
        bool inactive = false;

    private:
        float last_center_freq_hz[INS_MAX_INSTANCES] = {};
        float last_bandwidth_hz[INS_MAX_INSTANCES] = {};
        float last_attenuation_dB[INS_MAX_INSTANCES] = {};
    };

    // Bursts of consecutive raw or filtered samples of one sensor at a time, captured at
    // the full sample rate and written out slowly, for spectral analysis off-line.
    class BatchSampler {
    public:
        enum IMU_SENSOR_TYPE : uint8_t {
            IMU_SENSOR_TYPE_ACCEL = 0,
            IMU_SENSOR_TYPE_GYRO = 1,
        };

        explicit BatchSampler(const NV_InertialSensor &imu);
        BatchSampler(const BatchSampler &) = delete;
        BatchSampler &operator=(const BatchSampler &) = delete;

        // Allocates the buffers, once at start-up.
        void init();
        // One data record (or the batch's header) when enough samples wait: 400 Hz.
        void periodic();
        // On the bus threads, for every raw sample.
        void sample(uint8_t instance, IMU_SENSOR_TYPE type, uint64_t sample_us, const Vector3f &sample);
        bool doing_post_filter_logging() const;
        // Sampling is configured but its memory was never allocated.
        bool requires_reboot() const { return _sensor_mask.get() != 0 && !_initialised; }

        static const NV_Param::GroupInfo var_info[];

    private:
        enum Option : uint8_t {
            OPTION_POST_FILTER = 1U << 1,
            OPTION_PRE_AND_POST_FILTER = 1U << 2,
        };

        void rotate_to_next_sensor();
        uint8_t read_step() const;
        bool write_header();
        bool write_data(uint8_t step);
        void free_buffers();

        const NV_InertialSensor &_imu;

        NV_Int16 _required_count;
        NV_Int8 _sensor_mask;
        NV_Int8 _batch_options_mask;
        NV_Int8 _push_interval_ms;
        NV_Int16 _samples_per_msg;

        uint16_t _real_count = 0;
        uint64_t _measurement_started_us = 0;
        bool _initialised = false;
        bool _isbh_sent = false;
        bool _post_filter = false;
        bool _pre_post_filter = false;
        bool _doing_post_filter = false;
        volatile uint8_t _instance = 0;
        volatile IMU_SENSOR_TYPE _type = IMU_SENSOR_TYPE_ACCEL;
        uint16_t _isb_seqno = 0;
        int16_t *_data_x = nullptr;
        int16_t *_data_y = nullptr;
        int16_t *_data_z = nullptr;
        volatile uint16_t _data_write_offset = 0;
        uint16_t _data_read_offset = 0;
        uint32_t _last_sent_ms = 0;
        uint16_t _multiplier = 0;
    };

    NV_InertialSensor();
    NV_InertialSensor(const NV_InertialSensor &) = delete;
    NV_InertialSensor &operator=(const NV_InertialSensor &) = delete;

    // The front end; one is created on the heap when none exists.
    static NV_InertialSensor *get_singleton();

    void set_links(Links *links);

    // Registration by the drivers: false when the sensor cannot be taken.
    bool register_gyro(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id);
    bool register_accel(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id);
    bool get_gyro_instance(uint8_t &instance) const;
    bool get_accel_instance(uint8_t &instance) const;
    bool _add_backend(NV_InertialSensor_Backend *backend);

    // Start-up: the loop rate, the backends, the start-up gyro calibration, the notches.
    void init(uint16_t loop_rate_hz);
    // The fast-loop task: waits for the next sample and publishes it.
    void update();
    void wait_for_sample() override;
    // The 400 Hz task: pushes the batch sampler's data out.
    void periodic();

    bool get_delta_angle(uint8_t i, Vector3f &delta_angle, float &delta_angle_dt) const;
    bool get_delta_velocity(uint8_t i, Vector3f &delta_velocity, float &delta_velocity_dt) const;

    bool use_gyro(uint8_t i) const;
    bool use_accel(uint8_t i) const;
    bool get_gyro_health(uint8_t i) const { return i < INS_MAX_INSTANCES && _gyro_healthy[i]; }
    bool get_accel_health(uint8_t i) const { return i < INS_MAX_INSTANCES && _accel_healthy[i]; }
    bool get_gyro_health_all() const;
    bool get_accel_health_all() const;
    bool gyro_calibrated_ok_all() const;
    bool accel_calibrated_ok_all() const;
    uint32_t get_accel_clip_count(uint8_t i) const;
    // Failed reads and changed registers that the drivers counted.
    uint32_t get_gyro_error_count(uint8_t i) const { return i < INS_MAX_INSTANCES ? _gyro_error_count[i] : 0; }
    uint32_t get_accel_error_count(uint8_t i) const { return i < INS_MAX_INSTANCES ? _accel_error_count[i] : 0; }
    Vector3f get_vibration_levels(uint8_t i) const;
    bool is_still() const;
    bool calibrating() const;
    bool temperature_cal_running() const { return false; }
    bool get_output_banner(uint8_t backend, char *banner, uint8_t banner_len) const;
    // Set by a six-position calibration: the estimator starts again with the new
    // calibration at the next boot, and arming waits for it.
    bool accel_cal_requires_reboot() const { return _accel_cal_requires_reboot; }
    bool batch_sampling_requires_reboot() const { return _batchsampler.requires_reboot(); }

    // Published values, indexed by instance (zero beyond the registered ones).
    Vector3f get_gyro(uint8_t i) const { return i < INS_MAX_INSTANCES ? _gyro[i] : Vector3f(); }
    Vector3f get_accel(uint8_t i) const { return i < INS_MAX_INSTANCES ? _accel[i] : Vector3f(); }
    const Vector3f &get_gyro() const { return _gyro[_primary_gyro]; }
    const Vector3f &get_accel() const { return _accel[_primary_accel]; }
    float get_temperature(uint8_t i) const { return i < INS_MAX_INSTANCES ? _temperature[i] : 0.0f; }
    float get_gyro_rate_hz(uint8_t i) const { return i < INS_MAX_INSTANCES ? _gyro_raw_sample_rate[i] : 0.0f; }
    float get_accel_rate_hz(uint8_t i) const { return i < INS_MAX_INSTANCES ? _accel_raw_sample_rate[i] : 0.0f; }
    Vector3f get_imu_pos_offset(uint8_t i) const;
    uint8_t get_primary_gyro() const { return _primary_gyro; }
    uint8_t get_primary_accel() const { return _primary_accel; }
    uint8_t get_gyro_count() const { return _gyro_count; }
    uint8_t get_accel_count() const { return _accel_count; }
    uint16_t get_loop_rate_hz() const { return _loop_rate_hz; }
    float get_loop_delta_t() const { return _loop_delta_t; }
    float get_delta_time() const { return _clock.delta_time_s(); }
    uint32_t get_last_update_usec() const { return _last_update_usec; }
    // The most negative x acceleration of the primary accel within the last 500 ms.
    float get_accel_peak_hold_neg_x() const { return _peak_hold_neg_x; }

    Vector3f get_gyro_offsets(uint8_t i) const { return i < INS_MAX_INSTANCES ? _gyro_offset[i].get() : Vector3f(); }
    Vector3f get_accel_offsets(uint8_t i) const { return i < INS_MAX_INSTANCES ? _accel_offset[i].get() : Vector3f(); }
    Vector3f get_accel_scale(uint8_t i) const { return i < INS_MAX_INSTANCES ? _accel_scale[i].get() : Vector3f(); }

    // Written by the vehicle.
    void set_board_orientation(Rotation orientation) { _board_orientation = orientation; }
    Rotation get_board_orientation() const { return _board_orientation; }

    HarmonicNotch &harmonic_notch(uint8_t n) { return _harmonic_notches[n]; }

    // Logging, from the vehicle's logging tasks, which ask the logger first.
    void Write_IMU() const;
    void Write_Vibration() const;
    void write_notch_log_messages() const;
    // The LOG_BITMASK bit of raw sample logging (-1: none); the vehicle sets it at start-up.
    void set_log_raw_bit(uint32_t log_raw_bit) { _log_raw_bit = log_raw_bit; }

    // Calibrations, in the main thread.
    void init_gyro();
    bool calibrate_gyros();
    MAV_RESULT simple_accel_cal();
    MAV_RESULT calibrate_trim();
    bool _calculate_trim(const Vector3f &accel, Vector3f &trim);
    void force_save_calibration();

    // The six-position accelerometer calibration, for the ground-station link.
    void acal_init();
    // 10 Hz: one step of the calibration run, which arming cancels.
    void acal_update();
    NV_AccelCal *get_acal() const { return _acal; }
    // A level trim found by the last calibration, handed out once.
    bool get_new_trim(Vector3f &trim);

    // As a client of the calibration.
    AccelCalibrator *_acal_get_calibrator(uint8_t i) override;
    void _acal_save_calibrations() override;
    void _acal_event_failure() override;

    // Statistics fed by the backends for every raw accel sample.
    void calc_vibration_and_clipping(uint8_t instance, const Vector3f &accel, float dt);
    void set_accel_peak_hold(uint8_t instance, const Vector3f &accel);

    static const NV_Param::GroupInfo var_info[];

private:
    struct GyroPass;

    bool gyro_calibration_timing() const;
    void detect_backends();
    void init_notches();
    void count_notches() const;
    void poll_for_sample();
    void update_error_baselines();
    void drop_erring_sensors(const uint32_t *error_count, const uint32_t *baseline, bool *healthy,
                             uint8_t count);
    void choose_primaries();
    void _init_gyro();
    bool gyro_calibration_pass(GyroPass *passes, uint8_t count, float threshold);
    void _save_gyro_calibration();
    bool collect_level_accels(Vector3f *converged, uint8_t count);
    void save_simple_accel_calibration(const Vector3f *converged, uint8_t count, const Vector3f &gravity);
    bool average_level_accel(Vector3f &average);
    void warm_up();
    bool uses_imu(uint8_t i) const { return i == 0 ? _use[0] != 0 : (i == 1 && _use[1] != 0); }
    void Write_IMU_instance(uint64_t time_us, uint8_t instance) const;
    bool should_log_imu_raw() const;
    bool accel_cal_running() const { return _acal != nullptr && _acal->running(); }
    bool get_primary_accel_cal_sample_avg(uint8_t sample_num, Vector3f &sample) const;
    bool get_fixed_mount_accel_cal_sample(uint8_t sample_num, Vector3f &sample) const;
    void save_accel_cal_trim();

    static NV_InertialSensor *_singleton;
    Links *_links;

    NV_InertialSensor_Backend *_backends[INS_MAX_BACKENDS] = {};
    uint8_t _backend_count = 0;
    uint8_t _gyro_count = 0;
    uint8_t _accel_count = 0;
    bool _backends_probed = false;
    bool _initialised = false;

    // Per gyro.
    Vector3f _gyro[INS_MAX_INSTANCES];
    Vector3f _gyro_filtered[INS_MAX_INSTANCES];
    Vector3f _delta_angle[INS_MAX_INSTANCES];
    float _delta_angle_dt[INS_MAX_INSTANCES] = {};
    bool _delta_angle_valid[INS_MAX_INSTANCES] = {};
    Vector3f _delta_angle_acc[INS_MAX_INSTANCES];
    float _delta_angle_acc_dt[INS_MAX_INSTANCES] = {};
    Vector3f _last_delta_angle[INS_MAX_INSTANCES];
    Vector3f _last_raw_gyro[INS_MAX_INSTANCES];
    volatile bool _new_gyro_data[INS_MAX_INSTANCES] = {};
    bool _gyro_healthy[INS_MAX_INSTANCES] = {};
    uint32_t _gyro_error_count[INS_MAX_INSTANCES] = {};
    float _gyro_raw_sample_rate[INS_MAX_INSTANCES] = {};
    uint8_t _gyro_over_sampling[INS_MAX_INSTANCES] = {};
    // Scales samples into the batch sampler's int16 values.
    int16_t _gyro_raw_sampling_multiplier[INS_MAX_INSTANCES] = {};
    Rotation _gyro_orientation[INS_MAX_INSTANCES] = {};
    uint64_t _gyro_last_sample_us[INS_MAX_INSTANCES] = {};
    uint16_t _gyro_rate_count[INS_MAX_INSTANCES] = {};
    uint32_t _gyro_rate_start_us[INS_MAX_INSTANCES] = {};
    bool _gyro_cal_ok[INS_MAX_INSTANCES] = {};
    LowPassFilter2p<Vector3f> _gyro_filter[INS_MAX_INSTANCES];

    // Per accel.
    Vector3f _accel[INS_MAX_INSTANCES];
    Vector3f _accel_filtered[INS_MAX_INSTANCES];
    Vector3f _delta_velocity[INS_MAX_INSTANCES];
    float _delta_velocity_dt[INS_MAX_INSTANCES] = {};
    bool _delta_velocity_valid[INS_MAX_INSTANCES] = {};
    Vector3f _delta_velocity_acc[INS_MAX_INSTANCES];
    float _delta_velocity_acc_dt[INS_MAX_INSTANCES] = {};
    volatile bool _new_accel_data[INS_MAX_INSTANCES] = {};
    bool _accel_healthy[INS_MAX_INSTANCES] = {};
    uint32_t _accel_error_count[INS_MAX_INSTANCES] = {};
    float _accel_raw_sample_rate[INS_MAX_INSTANCES] = {};
    uint8_t _accel_over_sampling[INS_MAX_INSTANCES] = {};
    int16_t _accel_raw_sampling_multiplier[INS_MAX_INSTANCES] = {};
    Rotation _accel_orientation[INS_MAX_INSTANCES] = {};
    uint64_t _accel_last_sample_us[INS_MAX_INSTANCES] = {};
    uint16_t _accel_rate_count[INS_MAX_INSTANCES] = {};
    uint32_t _accel_rate_start_us[INS_MAX_INSTANCES] = {};
    bool _accel_id_ok[INS_MAX_INSTANCES] = {};
    uint32_t _accel_clip_count[INS_MAX_INSTANCES] = {};
    float _accel_max_abs_offset[INS_MAX_INSTANCES] = {};
    LowPassFilter2p<Vector3f> _accel_filter[INS_MAX_INSTANCES];

    float _temperature[INS_MAX_INSTANCES] = {};

    // Loop timing.
    uint16_t _loop_rate_hz = 0;
    float _loop_delta_t = 0.0f;
    float _loop_delta_t_max = 0.0f;
    SampleClock _clock;
    bool _have_sample = false;
    uint32_t _last_update_usec = 0;

    uint8_t _primary_gyro = 0;
    uint8_t _primary_accel = 0;
    uint8_t _gyro_wait_mask = 0;
    uint8_t _accel_wait_mask = 0;

    // Error counts at the end of the start-up window: accel 0, accel 1, gyro 0, gyro 1.
    uint32_t _accel_error_baseline[INS_MAX_INSTANCES] = {};
    uint32_t _gyro_error_baseline[INS_MAX_INSTANCES] = {};
    bool _error_baselines_fixed = false;
    uint32_t _error_baseline_start_ms = 0;

    Rotation _board_orientation = ROTATION_NONE;

    bool _calibrating_gyro = false;
    bool _calibrating_accel = false;
    bool _trimming_accel = false;
    uint32_t _last_accel_cal_ms = 0;

    // Vibration of accel 0 and the peak hold of the primary accel.
    LowPassFilter<Vector3f> _accel_vibe_floor_filter;
    LowPassFilter<Vector3f> _accel_vibe_filter;
    float _peak_hold_neg_x = 0.0f;
    uint32_t _peak_hold_expiry_ms = 0;

    HarmonicNotch _harmonic_notches[NUM_HARMONIC_NOTCHES];

    // The six-position calibration, created on demand, and what it found.
    NV_AccelCal *_acal = nullptr;
    AccelCalibrator *_accel_calibrator = nullptr;
    Vector3f _trim_rad;
    bool _new_trim = false;
    bool _accel_cal_requires_reboot = false;

    uint32_t _log_raw_bit = uint32_t(-1);
    BatchSampler _batchsampler{*this};

    // Parameters.
    NV_Vector3f _gyro_offset[INS_MAX_INSTANCES];
    NV_Vector3f _accel_scale[INS_MAX_INSTANCES];
    NV_Vector3f _accel_offset[INS_MAX_INSTANCES];
    NV_Vector3f _accel_pos[INS_MAX_INSTANCES];
    NV_Int16 _gyro_filter_cutoff;
    NV_Int16 _accel_filter_cutoff;
    NV_Int8 _use[INS_MAX_INSTANCES];
    NV_Float _still_threshold;
    NV_Int8 _gyro_cal_timing;
    NV_Int8 _trim_option;
    NV_Int8 _acc_body_aligned;
    NV_Int32 _gyro_id[INS_MAX_INSTANCES];
    NV_Int32 _accel_id[INS_MAX_INSTANCES];
    NV_Int8 _fast_sampling_mask;
    NV_Int8 _enable_mask;
    NV_Int8 _fast_sampling_rate;
    NV_Int16 _raw_logging_options;
};

namespace NV {
// The front end, created on the heap when the vehicle holds none; null only when that
// allocation failed.
NV_InertialSensor *ins();
}
