// The inertial sensors in the binary log: the front end's state, vibration and notch
// frequencies, raw samples from the backends' sample paths, and changed registers.
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/inertial_sensor/inertial_sensor_backend.h"
#include "sensors/inertial_sensor/inertial_sensor_log_structure.h"

namespace {

// INS_RAW_LOG_OPT bits.
constexpr int16_t RAW_LOG_PRIMARY_GYRO = 1 << 0;
// Covers the primary gyro as well, so bit 0 adds nothing once this one is set.
constexpr int16_t RAW_LOG_ALL_GYROS = 1 << 1;
// This bit and the next select no gyro by themselves; they only decide which version of a selected
// gyro is written. A value of 5 logs the primary gyro, filtered.
constexpr int16_t RAW_LOG_POST_FILTER = 1 << 2;
// Takes precedence over the post-filter bit when both are set.
constexpr int16_t RAW_LOG_PRE_AND_POST_FILTER = 1 << 3;

// Shared by the GYR and ACC writers, which differ only in the message id. Does nothing without a
// logger.
void write_raw_sample(uint8_t msg_type, uint8_t instance, uint64_t sample_us, const Vector3f &v)
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    const uint64_t now_us = NV_HAL::micros64();
    // The values are positional and must follow the field order of the struct. A sample time of 0
    // counts as not given and is replaced by the time of writing, so both time fields are then
    // equal.
    const log_RawSample pkt{
        LOG_PACKET_HEADER_INIT(msg_type), now_us, instance, sample_us != 0 ? sample_us : now_us, v.x, v.y, v.z,
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}

}  // namespace

// One record per instance of either kind, at most two.
void NV_InertialSensor::Write_IMU() const
{
    // Read once, so that the records of all instances from one call carry the same time and can be
    // matched up.
    const uint64_t time_us = NV_HAL::micros64();
    const uint8_t gyros = _gyro_count < INS_MAX_INSTANCES ? _gyro_count : INS_MAX_INSTANCES;
    const uint8_t accels = _accel_count < INS_MAX_INSTANCES ? _accel_count : INS_MAX_INSTANCES;
    // The larger count wins, so an instance with only one kind of sensor still gets a record. With
    // two gyros and one accel, instance 1 is written with its accel health at 0.
    const uint8_t count = gyros > accels ? gyros : accels;
    for (uint8_t i = 0; i < count; i++) {
        Write_IMU_instance(time_us, i);
    }
}

void NV_InertialSensor::Write_IMU_instance(uint64_t time_us, uint8_t i) const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    const Vector3f &gyro = _gyro[i];
    const Vector3f &accel = _accel[i];
    // Health is tested against the sensor count first, so an instance without that sensor logs 0
    // whatever its flag holds. The logged rate is the raw sample rate times the oversampling
    // factor, such as 1000 Hz times 8 giving 8000, cut to a whole number that must fit 16 bits.
    const log_IMU pkt{
        LOG_PACKET_HEADER_INIT(LOG_IMU_MSG),
        time_us,
        i,
        gyro.x,
        gyro.y,
        gyro.z,
        accel.x,
        accel.y,
        accel.z,
        _gyro_error_count[i],
        _accel_error_count[i],
        _temperature[i],
        uint8_t(i < _gyro_count && _gyro_healthy[i]),
        uint8_t(i < _accel_count && _accel_healthy[i]),
        uint16_t(_gyro_raw_sample_rate[i] * float(_gyro_over_sampling[i])),
        uint16_t(_accel_raw_sample_rate[i] * float(_accel_over_sampling[i])),
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}

void NV_InertialSensor::Write_Vibration() const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    const uint64_t time_us = NV_HAL::micros64();
    // Goes through every slot rather than up to the accel count, and leaves it to use_accel() to
    // drop the slots not in use. The records of one call share a time stamp.
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        if (!use_accel(i)) {
            continue;
        }
        const Vector3f vibration = get_vibration_levels(i);
        const log_VIBE pkt{
            LOG_PACKET_HEADER_INIT(LOG_VIBE_MSG), time_us, i, vibration.x, vibration.y, vibration.z,
            get_accel_clip_count(i),
        };
        logger->WriteBlock(&pkt, sizeof(pkt));
    }
}

// Per enabled notch set: all calculated frequencies when there are several, else the
// one that tunes the set.
void NV_InertialSensor::write_notch_log_messages() const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    const uint64_t time_us = NV_HAL::micros64();
    for (uint8_t i = 0; i < NUM_HARMONIC_NOTCHES; i++) {
        const HarmonicNotch &notch = _harmonic_notches[i];
        if (!notch.enabled()) {
            continue;
        }
        const float *f = notch.calculated_freq_hz;
        // With fewer than two calculated frequencies only the first entry is written, in the
        // shorter FTNS record.
        if (notch.num_calculated_freqs < 2) {
            logger->WriteStreaming("FTNS", "TimeUS,I,NF", "s#z", "F--", "QBf", time_us, i, double(f[0]));
            continue;
        }
        // Always writes twelve frequencies, so the array must hold at least that many; NDn tells
        // the reader how many of them were calculated. Labels, units, multipliers and format
        // letters each need one entry per value, 15 here.
        logger->WriteStreaming("FTN", "TimeUS,I,NDn,NF1,NF2,NF3,NF4,NF5,NF6,NF7,NF8,NF9,NF10,NF11,NF12",
                               "s#-zzzzzzzzzzzz", "F--------------", "QBBffffffffffff", time_us, i,
                               notch.num_calculated_freqs, double(f[0]), double(f[1]), double(f[2]), double(f[3]),
                               double(f[4]), double(f[5]), double(f[6]), double(f[7]), double(f[8]), double(f[9]),
                               double(f[10]), double(f[11]));
    }
}

// The value uint32_t(-1) means that no log bit is set. It is ruled out before the logger is asked,
// and the null test has to come before the call through the pointer.
bool NV_InertialSensor::should_log_imu_raw() const
{
    const NV_Logger *logger = NV::logger();
    return _log_raw_bit != uint32_t(-1) && logger != nullptr && logger->should_log(_log_raw_bit);
}

void NV_InertialSensor_Backend::Write_GYR(uint8_t instance, uint64_t sample_us, const Vector3f &gyro) const
{
    write_raw_sample(LOG_GYR_MSG, instance, sample_us, gyro);
}

void NV_InertialSensor_Backend::Write_ACC(uint8_t instance, uint64_t sample_us, const Vector3f &accel) const
{
    write_raw_sample(LOG_ACC_MSG, instance, sample_us, accel);
}

// The format is passed with the call, so this message needs neither a struct nor a row in the
// table of fixed records.
void NV_InertialSensor_Backend::log_register_change(uint32_t bus_id, const NV_HAL::Device::checkreg &reg) const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    logger->Write("IREG", "TimeUS,DevID,Bank,Reg,Val", "QIBBB", NV_HAL::micros64(), bus_id, reg.bank, reg.regnum,
                  reg.value);
}

// The gyros INS_RAW_LOG_OPT or the raw-sample log bit select are logged raw, filtered,
// or both (the filtered one under the instance plus the gyro count); the others feed the
// batch sampler.
void NV_InertialSensor_Backend::log_gyro_raw(uint8_t instance, uint64_t sample_us, const Vector3f &raw,
                                             const Vector3f &filtered) const
{
    // Without a logger the batch sampler gets no samples either.
    if (NV::logger() == nullptr) {
        return;
    }
    const int16_t options = _imu._raw_logging_options.get();
    // The raw-sample log bit selects every gyro, whatever the options say.
    const bool selected = (options & RAW_LOG_ALL_GYROS) != 0 ||
                          ((options & RAW_LOG_PRIMARY_GYRO) != 0 && instance == _imu._links->primary_gyro()) ||
                          _imu.should_log_imu_raw();
    if (!selected) {
        // The sampler receives one version of each sample, chosen by its own setting and not by
        // the option bits.
        const bool post = _imu._batchsampler.doing_post_filter_logging();
        _imu._batchsampler.sample(instance, NV_InertialSensor::BatchSampler::IMU_SENSOR_TYPE_GYRO, sample_us,
                                  post ? filtered : raw);
        return;
    }
    if ((options & RAW_LOG_PRE_AND_POST_FILTER) != 0) {
        Write_GYR(instance, sample_us, raw);
        // The offset keeps the two streams apart under one message type: with two gyros, instance
        // 1 is logged raw as 1 and filtered as 3.
        Write_GYR(uint8_t(instance + _imu._gyro_count), sample_us, filtered);
    } else {
        Write_GYR(instance, sample_us, (options & RAW_LOG_POST_FILTER) != 0 ? filtered : raw);
    }
}

void NV_InertialSensor_Backend::log_accel_raw(uint8_t instance, uint64_t sample_us, const Vector3f &raw,
                                              const Vector3f &filtered) const
{
    if (NV::logger() == nullptr) {
        return;
    }
    // Unlike for gyros, the batch sampler's setting picks the version for both destinations, and
    // the raw logging options are not consulted. A sample goes either to an ACC record or to the
    // sampler, not to both.
    const Vector3f &sample = _imu._batchsampler.doing_post_filter_logging() ? filtered : raw;
    if (_imu.should_log_imu_raw()) {
        Write_ACC(instance, sample_us, sample);
    } else {
        _imu._batchsampler.sample(instance, NV_InertialSensor::BatchSampler::IMU_SENSOR_TYPE_ACCEL, sample_us,
                                  sample);
    }
}
