#include "sensors/inertial_sensor/inertial_sensor.h"

#include <float.h>
#include <math.h>

#include <new>

#include "board/chibios/raw_console.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/spi_device.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/board_config/board_config.h"
#include "sensors/inertial_sensor/inertial_sensor_backend.h"
#include "sensors/inertial_sensor/inertial_sensor_bmi270.h"
#include "sensors/inertial_sensor/inertial_sensor_invensensev3.h"

namespace {

constexpr float VIBE_FLOOR_CUTOFF_HZ = 5.0f;
constexpr float VIBE_CUTOFF_HZ = 2.0f;
// Error counts that grow within this window after the first update are taken as the
// sensors' start-up state, not as faults.
constexpr uint32_t ERROR_BASELINE_WINDOW_MS = 2000;
constexpr uint32_t POLL_INTERVAL_US = 100;
// The poll gives each used sensor this share of the loop period before the wait settles
// for the sensors that delivered.
constexpr uint32_t POLL_LIMIT_DIVISOR_US = 300;
constexpr uint32_t PEAK_HOLD_MS = 500;
// INS_ENABLE_MASK: the drivers to probe.
constexpr uint8_t ENABLE_BMI270 = 1U << 0;
constexpr uint8_t ENABLE_INVENSENSEV3 = 1U << 1;
// What a sample is multiplied by to fit the batch sampler's int16 values: 938 keeps
// 2000 deg/s within range, 208 keeps 16 g.
constexpr int16_t GYRO_RAW_SAMPLING_MULTIPLIER = 938;
constexpr int16_t ACCEL_RAW_SAMPLING_MULTIPLIER = 208;

struct NoLinks : NV_InertialSensor::Links {
};
NoLinks no_links;

}  // namespace

NV_InertialSensor *NV_InertialSensor::_singleton;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_InertialSensor::var_info[] = {
    // Gyro offsets, rad/s.
    PARAM_ROW("_GYROFFS", 3, NV_InertialSensor, _gyro_offset[0], 0),
    PARAM_ROW("_GYR2OFFS", 7, NV_InertialSensor, _gyro_offset[1], 0),
    // Accel scale factors and offsets (m/s^2).
    PARAM_ROW("_ACCSCAL", 12, NV_InertialSensor, _accel_scale[0], 1),
    PARAM_ROW("_ACCOFFS", 13, NV_InertialSensor, _accel_offset[0], 0),
    PARAM_ROW("_ACC2SCAL", 14, NV_InertialSensor, _accel_scale[1], 1),
    PARAM_ROW("_ACC2OFFS", 15, NV_InertialSensor, _accel_offset[1], 0),
    // Low-pass cutoffs of the published rates and accelerations, Hz.
    PARAM_ROW("_GYRO_FILTER", 18, NV_InertialSensor, _gyro_filter_cutoff, 20),
    PARAM_ROW("_ACCEL_FILTER", 19, NV_InertialSensor, _accel_filter_cutoff, 20),
    // Whether each IMU is used.
    PARAM_ROW("_USE", 20, NV_InertialSensor, _use[0], 1),
    PARAM_ROW("_USE2", 21, NV_InertialSensor, _use[1], 1),
    // Vibration level below which the vehicle counts as still.
    PARAM_ROW("_STILL_THRESH", 23, NV_InertialSensor, _still_threshold, 2.5f),
    // 0: no gyro calibration at start-up.
    PARAM_ROW("_GYR_CAL", 24, NV_InertialSensor, _gyro_cal_timing, 1),
    // How the accelerometer calibration handles trim.
    PARAM_ROW("_TRIM_OPTION", 25, NV_InertialSensor, _trim_option, 1),
    // Which accel the accelerometer calibration takes as fixed to the body.
    PARAM_ROW("_ACC_BODYFIX", 26, NV_InertialSensor, _acc_body_aligned, 2),
    // IMU positions in the body frame, m.
    PARAM_ROW("_POS1", 27, NV_InertialSensor, _accel_pos[0], 0),
    PARAM_ROW("_POS2", 28, NV_InertialSensor, _accel_pos[1], 0),
    // Bus ids of the registered sensors.
    PARAM_ROW("_GYR_ID", 30, NV_InertialSensor, _gyro_id[0], 0),
    PARAM_ROW("_GYR2_ID", 31, NV_InertialSensor, _gyro_id[1], 0),
    PARAM_ROW("_ACC_ID", 33, NV_InertialSensor, _accel_id[0], 0),
    PARAM_ROW("_ACC2_ID", 34, NV_InertialSensor, _accel_id[1], 0),
    // Per accel instance: fast sampling allowed.
    PARAM_ROW("_FAST_SAMPLE", 36, NV_InertialSensor, _fast_sampling_mask, 1),
    PARAM_NESTED_GROUP("_LOG_", 39, NV_InertialSensor, _batchsampler, BatchSampler),
    // Bit mask of the IMU drivers to probe.
    PARAM_ROW("_ENABLE_MASK", 40, NV_InertialSensor, _enable_mask, 127),
    PARAM_NESTED_GROUP("_HNTCH_", 41, NV_InertialSensor, _harmonic_notches[0].params, HarmonicNotchFilterParams),
    // Exponent of the fast-sampling multiplier.
    PARAM_ROW("_GYRO_RATE", 42, NV_InertialSensor, _fast_sampling_rate, 0),
    PARAM_NESTED_GROUP("_HNTC2_", 53, NV_InertialSensor, _harmonic_notches[1].params, HarmonicNotchFilterParams),
    // Raw gyro logging options.
    PARAM_ROW("_RAW_LOG_OPT", 56, NV_InertialSensor, _raw_logging_options, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_InertialSensor::NV_InertialSensor() : _links(&no_links)
{
    if (_singleton != nullptr) {
        NV_HAL::panic("Too many inertial sensors");
    }
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
    _accel_vibe_floor_filter.set_cutoff_frequency(VIBE_FLOOR_CUTOFF_HZ);
    _accel_vibe_filter.set_cutoff_frequency(VIBE_CUTOFF_HZ);
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        _gyro_cal_ok[i] = true;
        _accel_max_abs_offset[i] = ACCEL_MAX_ABS_OFFSET;
    }
    NV_AccelCal::register_client(this);
}

NV_InertialSensor *NV_InertialSensor::get_singleton()
{
    if (_singleton == nullptr) {
        new (std::nothrow) NV_InertialSensor();
    }
    return _singleton;
}

void NV_InertialSensor::set_links(Links *links)
{
    _links = links != nullptr ? links : &no_links;
}

namespace {

// What the slot a sensor takes held in storage: no id, its own id, another sensor's.
enum class StoredId : uint8_t { none, same, other };

// Takes the next slot of a kind for the sensor with bus id `id`; false when every slot is
// taken (with the operator text) or the sensor has one already.
bool take_slot(const char *kind, uint8_t &count, NV_Int32 *ids, float *raw_rates_hz, uint16_t raw_rate_hz,
               uint32_t id, uint8_t &instance, StoredId &stored)
{
    if (count >= NV_InertialSensor::INS_MAX_INSTANCES) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_WARNING, "Failed to register %s id %u", kind, unsigned(id));
        return false;
    }
    for (uint8_t i = 0; i < count; i++) {
        if (uint32_t(ids[i].get()) == id) {
            return false;
        }
    }
    const uint8_t i = count;
    raw_rates_hz[i] = raw_rate_hz;
    if (!ids[i].load()) {
        stored = StoredId::none;
    } else {
        stored = uint32_t(ids[i].get()) == id ? StoredId::same : StoredId::other;
    }
    // Known from now on, but saved only with a calibration.
    ids[i].set(int32_t(id));
    count++;
    instance = i;
    return true;
}

}  // namespace

bool NV_InertialSensor::register_gyro(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id)
{
    StoredId stored;
    if (!take_slot("gyro", _gyro_count, _gyro_id, _gyro_raw_sample_rate, raw_sample_rate_hz, id, instance, stored)) {
        return false;
    }
    // Another sensor in this slot: the saved offsets are not this one's.
    if (stored == StoredId::other) {
        _gyro_cal_ok[instance] = false;
    }
    _gyro_over_sampling[instance] = 1;
    _gyro_raw_sampling_multiplier[instance] = GYRO_RAW_SAMPLING_MULTIPLIER;
    return true;
}

bool NV_InertialSensor::register_accel(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id)
{
    StoredId stored;
    if (!take_slot("accel", _accel_count, _accel_id, _accel_raw_sample_rate, raw_sample_rate_hz, id, instance,
                   stored)) {
        return false;
    }
    _accel_id_ok[instance] = stored == StoredId::same;
    _accel_over_sampling[instance] = 1;
    _accel_raw_sampling_multiplier[instance] = ACCEL_RAW_SAMPLING_MULTIPLIER;
    return true;
}

bool NV_InertialSensor::get_gyro_instance(uint8_t &instance) const
{
    if (_gyro_count >= INS_MAX_INSTANCES) {
        return false;
    }
    instance = _gyro_count;
    return true;
}

bool NV_InertialSensor::get_accel_instance(uint8_t &instance) const
{
    if (_accel_count >= INS_MAX_INSTANCES) {
        return false;
    }
    instance = _accel_count;
    return true;
}

bool NV_InertialSensor::_add_backend(NV_InertialSensor_Backend *backend)
{
    if (backend == nullptr) {
        return false;
    }
    if (_backend_count >= INS_MAX_BACKENDS) {
        NV_HAL::panic("Too many INS backends");
    }
    _backends[_backend_count++] = backend;
    return true;
}

void NV_InertialSensor::init(uint16_t loop_rate_hz)
{
    _loop_rate_hz = loop_rate_hz;
    _loop_delta_t = 1.0f / float(loop_rate_hz);
    _loop_delta_t_max = 10.0f * _loop_delta_t;

    for (HarmonicNotch &notch : _harmonic_notches) {
        notch.params.init();
    }

    if (_gyro_count == 0 && _accel_count == 0) {
        detect_backends();
        for (uint8_t i = 0; i < _backend_count; i++) {
            _backends[i]->start();
        }
        // No backend at all only on a board whose sensors may be absent.
        if (_backend_count > 0 && (_gyro_count == 0 || _accel_count == 0)) {
            NV_HAL::panic("INS needs at least 1 gyro and 1 accel");
        }
    }
    // No sensor in a second slot: its stored id must not stay behind.
    if (_accel_count < INS_MAX_INSTANCES) {
        _accel_id[1].set(0);
    }
    if (_gyro_count < INS_MAX_INSTANCES) {
        _gyro_id[1].set(0);
    }

    // Before the loop's schedule exists the calibration takes samples as they come.
    if (gyro_calibration_timing()) {
        init_gyro();
    }
    _clock.restart(1000000UL / loop_rate_hz);
    _have_sample = false;

    _batchsampler.init();
    init_notches();
    _initialised = true;
}

bool NV_InertialSensor::gyro_calibration_timing() const
{
    return _gyro_cal_timing != 0 && !hal.util->was_watchdog_reset();
}

// Once: the board's IMUs, each when INS_ENABLE_MASK has its bit, beside any backend
// added before init; with none the vehicle cannot fly.
void NV_InertialSensor::detect_backends()
{
    if (_backends_probed) {
        return;
    }
    _backends_probed = true;
    if (_enable_mask & ENABLE_BMI270) {
        _add_backend(NV_InertialSensor_BMI270::probe(*this, hal.spi->get_device("bmi270"), ROTATION_ROLL_180_YAW_270));
    }
    if (_enable_mask & ENABLE_INVENSENSEV3) {
        _add_backend(NV_InertialSensor_Invensensev3::probe(*this, hal.spi->get_device("icm42688"), ROTATION_NONE));
    }
    if (_backend_count == 0) {
        console_printf("INS: unable to initialise driver\n");
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_DEBUG, "INS: unable to initialise driver");
        NV_BoardConfig::sensor_missing("INS: unable to initialise driver");
    }
}

void NV_InertialSensor::init_notches()
{
    for (HarmonicNotch &notch : _harmonic_notches) {
        if (!notch.enabled()) {
            continue;
        }
        for (float &freq : notch.calculated_freq_hz) {
            freq = notch.params.center_freq_hz();
        }
        notch.num_calculated_freqs = 1;
        notch.num_sources = 1;
        uint32_t motor_mask = 0;
        if (notch.has_option(HarmonicNotch::DYNAMIC_PER_MOTOR) && _links->motor_mask(motor_mask)) {
            notch.num_sources = uint8_t(__builtin_popcount(motor_mask));
            notch.params.set_default_harmonics(1);
        }
    }
    count_notches();
    const uint8_t gyros = _gyro_count < INS_MAX_INSTANCES ? _gyro_count : INS_MAX_INSTANCES;
    for (uint8_t i = 0; i < gyros; i++) {
        if (!uses_imu(i)) {
            continue;
        }
        for (HarmonicNotch &notch : _harmonic_notches) {
            if (!notch.enabled()) {
                continue;
            }
            notch.filter[i].allocate_filters(notch.num_sources, notch.params.harmonics(), notch.composite_notches());
            notch.filter[i].init(_gyro_raw_sample_rate[i], notch.calculated_freq_hz[0], notch.params.bandwidth_hz(),
                                 notch.params.attenuation_dB());
        }
    }
}

void NV_InertialSensor::count_notches() const
{
    uint32_t total = 0;
    for (const HarmonicNotch &notch : _harmonic_notches) {
        if (!notch.enabled()) {
            continue;
        }
        const uint32_t imus = notch.has_option(HarmonicNotch::ALL_IMUS) ? uint32_t(_use[0] + _use[1]) : 1;
        total += notch.composite_notches() * notch.num_sources * uint32_t(__builtin_popcount(notch.params.harmonics())) *
                 imus;
    }
    if (total > MAX_NOTCH_FILTERS) {
        NV_BoardConfig::config_error("Too many notches: %u > %u", unsigned(total), unsigned(MAX_NOTCH_FILTERS));
    }
}

void NV_InertialSensor::wait_for_sample()
{
    if (_have_sample) {
        return;
    }
    uint32_t sleep_us = 0;
    if (_clock.next_wait(NV_HAL::micros(), sleep_us)) {
        hal.scheduler->delay_microseconds_boost(uint16_t(sleep_us));
    }
    poll_for_sample();
    _clock.sample_arrived(NV_HAL::micros());
    _have_sample = true;
}

// Polls the backends until every used gyro and accel has delivered, or, after the poll
// limit, until at least one of each has (the wait masks then drop the sensors that did
// not). Once the front end runs, the wait gives up after dt_max so that dead IMUs cannot
// freeze the main loop: the pass then finds no new sample and every sensor unhealthy.
void NV_InertialSensor::poll_for_sample()
{
    const uint8_t poll_limit = uint8_t(uint32_t(_loop_delta_t * 1.0e6f) / POLL_LIMIT_DIVISOR_US);
    const uint32_t give_up_us = uint32_t(_loop_delta_t_max * 1.0e6f);
    // Without an IMU (a board whose sensors may be absent) the sample clock alone paces
    // the loop.
    if (_backend_count == 0) {
        return;
    }
    const uint32_t start_us = NV_HAL::micros();
    for (uint32_t polls = 0;; polls++) {
        for (uint8_t i = 0; i < _backend_count; i++) {
            _backends[i]->accumulate();
        }
        uint8_t gyros_delivered = 0;
        uint8_t accels_delivered = 0;
        for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
            const uint8_t bit = uint8_t(1U << i);
            if (i < _gyro_count && _new_gyro_data[i]) {
                gyros_delivered |= bit;
                _gyro_wait_mask = uses_imu(i) ? uint8_t(_gyro_wait_mask | bit) : uint8_t(_gyro_wait_mask & ~bit);
            }
            if (i < _accel_count && _new_accel_data[i]) {
                accels_delivered |= bit;
                _accel_wait_mask = uses_imu(i) ? uint8_t(_accel_wait_mask | bit) : uint8_t(_accel_wait_mask & ~bit);
            }
        }
        if (gyros_delivered != 0 && accels_delivered != 0) {
            if (polls < poll_limit) {
                if ((_gyro_wait_mask & ~gyros_delivered) == 0 && (_accel_wait_mask & ~accels_delivered) == 0) {
                    return;
                }
            } else {
                _gyro_wait_mask &= gyros_delivered;
                _accel_wait_mask &= accels_delivered;
                return;
            }
        }
        if (_initialised && NV_HAL::micros() - start_us >= give_up_us) {
            return;
        }
        hal.scheduler->delay_microseconds_boost(POLL_INTERVAL_US);
    }
}

void NV_InertialSensor::periodic()
{
    _batchsampler.periodic();
}

void NV_InertialSensor::update()
{
    wait_for_sample();

    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        _gyro_healthy[i] = false;
        _accel_healthy[i] = false;
        _delta_angle_valid[i] = false;
        _delta_velocity_valid[i] = false;
    }
    for (uint8_t i = 0; i < _backend_count; i++) {
        _backends[i]->update();
    }

    update_error_baselines();
    drop_erring_sensors(_gyro_error_count, _gyro_error_baseline, _gyro_healthy, _gyro_count);
    drop_erring_sensors(_accel_error_count, _accel_error_baseline, _accel_healthy, _accel_count);
    choose_primaries();

    _last_update_usec = NV_HAL::micros();
    _have_sample = false;
}

void NV_InertialSensor::update_error_baselines()
{
    if (!_error_baselines_fixed) {
        if (_error_baseline_start_ms == 0) {
            _error_baseline_start_ms = NV_HAL::millis();
        }
        for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
            _gyro_error_baseline[i] = _gyro_error_count[i];
            _accel_error_baseline[i] = _accel_error_count[i];
        }
        _error_baselines_fixed = NV_HAL::millis() - _error_baseline_start_ms > ERROR_BASELINE_WINDOW_MS;
        return;
    }
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        if (_gyro_error_count[i] < _gyro_error_baseline[i]) {
            _gyro_error_baseline[i] = _gyro_error_count[i];
        }
        if (_accel_error_count[i] < _accel_error_baseline[i]) {
            _accel_error_baseline[i] = _accel_error_count[i];
        }
    }
}

// A sensor whose error count rose after start-up is dropped, but only while another
// sensor of its kind is clean: the last one is kept however it errs.
void NV_InertialSensor::drop_erring_sensors(const uint32_t *error_count, const uint32_t *baseline, bool *healthy,
                                            uint8_t count)
{
    const uint8_t n = count < INS_MAX_INSTANCES ? count : INS_MAX_INSTANCES;
    bool any_clean = false;
    for (uint8_t i = 0; i < n; i++) {
        any_clean = any_clean || (healthy[i] && error_count[i] <= baseline[i]);
    }
    if (!any_clean) {
        return;
    }
    for (uint8_t i = 0; i < n; i++) {
        if (healthy[i] && error_count[i] > baseline[i]) {
            healthy[i] = false;
        }
    }
}

void NV_InertialSensor::choose_primaries()
{
    if (_gyro_healthy[0] && uses_imu(0)) {
        _primary_gyro = 0;
    } else if (_gyro_healthy[1] && uses_imu(1)) {
        _primary_gyro = 1;
    }
    if (_accel_healthy[0] && uses_imu(0)) {
        _primary_accel = 0;
    } else if (_accel_healthy[1] && uses_imu(1)) {
        _primary_accel = 1;
    }
}

bool NV_InertialSensor::get_delta_angle(uint8_t i, Vector3f &delta_angle, float &delta_angle_dt) const
{
    if (i >= INS_MAX_INSTANCES) {
        return false;
    }
    const float fallback_dt = fminf(_clock.delta_time_s(), _loop_delta_t_max);
    delta_angle_dt = _delta_angle_valid[i] && _delta_angle_dt[i] > 0.0f ? _delta_angle_dt[i] : fallback_dt;
    delta_angle_dt = fminf(delta_angle_dt, _loop_delta_t_max);
    if (_delta_angle_valid[i]) {
        delta_angle = _delta_angle[i];
        return true;
    }
    if (i < _gyro_count && _gyro_healthy[i]) {
        delta_angle = _gyro[i] * fallback_dt;
        return true;
    }
    return false;
}

bool NV_InertialSensor::get_delta_velocity(uint8_t i, Vector3f &delta_velocity, float &delta_velocity_dt) const
{
    if (i >= INS_MAX_INSTANCES) {
        return false;
    }
    const float fallback_dt = fminf(_clock.delta_time_s(), _loop_delta_t_max);
    delta_velocity_dt = _delta_velocity_valid[i] ? _delta_velocity_dt[i] : fallback_dt;
    delta_velocity_dt = fminf(delta_velocity_dt, _loop_delta_t_max);
    if (_delta_velocity_valid[i]) {
        delta_velocity = _delta_velocity[i];
        return true;
    }
    if (i < _accel_count && _accel_healthy[i]) {
        delta_velocity = _accel[i] * fallback_dt;
        return true;
    }
    return false;
}

bool NV_InertialSensor::use_gyro(uint8_t i) const
{
    return i < INS_MAX_INSTANCES && i < _gyro_count && _gyro_healthy[i] && uses_imu(i);
}

bool NV_InertialSensor::use_accel(uint8_t i) const
{
    return i < INS_MAX_INSTANCES && i < _accel_count && _accel_healthy[i] && uses_imu(i);
}

namespace {
// At least one sensor of the kind, and every one of them healthy.
bool all_healthy(const bool *healthy, uint8_t count)
{
    const uint8_t n = count < NV_InertialSensor::INS_MAX_INSTANCES ? count : NV_InertialSensor::INS_MAX_INSTANCES;
    for (uint8_t i = 0; i < n; i++) {
        if (!healthy[i]) {
            return false;
        }
    }
    return n > 0;
}
}  // namespace

bool NV_InertialSensor::get_gyro_health_all() const
{
    return all_healthy(_gyro_healthy, _gyro_count);
}

bool NV_InertialSensor::get_accel_health_all() const
{
    return all_healthy(_accel_healthy, _accel_count);
}

bool NV_InertialSensor::gyro_calibrated_ok_all() const
{
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        if (i < _gyro_count ? !_gyro_cal_ok[i] : _gyro_id[i].get() != 0) {
            return false;
        }
    }
    return true;
}

namespace {
bool all_components_zero_or_one(const Vector3f &v)
{
    const float c[] = {v.x, v.y, v.z};
    for (float x : c) {
        if (!is_zero(x) && !is_equal(x, 1.0f)) {
            return false;
        }
    }
    return true;
}
bool any_component_zero(const Vector3f &v)
{
    return is_zero(v.x) || is_zero(v.y) || is_zero(v.z);
}
}  // namespace

bool NV_InertialSensor::accel_calibrated_ok_all() const
{
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        if (i < _accel_count) {
            if (!_accel_id_ok[i] || _accel_offset[i].get().is_zero() || any_component_zero(_accel_scale[i].get())) {
                return false;
            }
        } else if (_accel_id[i].get() != 0 || !_accel_offset[i].get().is_zero() ||
                   !all_components_zero_or_one(_accel_scale[i].get())) {
            return false;
        }
    }
    return true;
}

uint32_t NV_InertialSensor::get_accel_clip_count(uint8_t i) const
{
    return i < _accel_count && i < INS_MAX_INSTANCES ? _accel_clip_count[i] : 0;
}

Vector3f NV_InertialSensor::get_vibration_levels(uint8_t i) const
{
    if (i != 0) {
        return Vector3f();
    }
    const Vector3f &v = _accel_vibe_filter.get();
    return Vector3f(sqrtf(fmaxf(v.x, 0.0f)), sqrtf(fmaxf(v.y, 0.0f)), sqrtf(fmaxf(v.z, 0.0f)));
}

bool NV_InertialSensor::is_still() const
{
    const Vector3f vibe = get_vibration_levels(_primary_accel);
    const float limit = _still_threshold.get();
    return vibe.x < limit && vibe.y < limit && vibe.z < limit;
}

bool NV_InertialSensor::calibrating() const
{
    return _calibrating_gyro || _calibrating_accel || _trimming_accel || accel_cal_running();
}

bool NV_InertialSensor::get_output_banner(uint8_t backend, char *banner, uint8_t banner_len) const
{
    if (backend >= INS_MAX_BACKENDS || _backends[backend] == nullptr) {
        return false;
    }
    return _backends[backend]->get_output_banner(banner, banner_len);
}

Vector3f NV_InertialSensor::get_imu_pos_offset(uint8_t i) const
{
    return i < INS_MAX_INSTANCES ? _accel_pos[i].get() : Vector3f();
}

void NV_InertialSensor::calc_vibration_and_clipping(uint8_t instance, const Vector3f &accel, float dt)
{
    if (instance < INS_MAX_BACKENDS && _backends[instance] != nullptr && instance < INS_MAX_INSTANCES) {
        const float limit = _backends[instance]->_clip_limit;
        if (fabsf(accel.x) > limit || fabsf(accel.y) > limit || fabsf(accel.z) > limit) {
            _accel_clip_count[instance]++;
        }
    }
    if (instance == 0) {
        const Vector3f floor = _accel_vibe_floor_filter.apply(accel, dt);
        const Vector3f diff = accel - floor;
        _accel_vibe_filter.apply(Vector3f(diff.x * diff.x, diff.y * diff.y, diff.z * diff.z), dt);
    }
}

void NV_InertialSensor::set_accel_peak_hold(uint8_t instance, const Vector3f &accel)
{
    if (instance != _primary_accel) {
        return;
    }
    const uint32_t now_ms = NV_HAL::millis();
    if (accel.x < _peak_hold_neg_x || int32_t(now_ms - _peak_hold_expiry_ms) > 0) {
        _peak_hold_neg_x = accel.x;
        _peak_hold_expiry_ms = now_ms + PEAK_HOLD_MS;
    }
}

NV_InertialSensor *NV::ins()
{
    return NV_InertialSensor::get_singleton();
}
