// The batch sampler: one sensor at a time (accel, then gyro, of each IMU in the mask),
// a buffer of consecutive samples captured on the bus thread at the full raw rate, then
// written out as one header and data records of 32 values per axis from the main
// thread. The producer only fills an empty buffer and the consumer empties only a full
// one, so no lock is needed.
#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/logger/logger.h"
#include "gcs/gcs.h"
#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sensors/inertial_sensor/inertial_sensor_log_structure.h"

namespace {

// The logger logs anything at all.
constexpr uint32_t LOG_ANY = 0xFFFF;
constexpr uint16_t SAMPLES_PER_RECORD = LOG_ISBD_VALUES;

// The value in the int16 of a record, saturated rather than wrapped.
int16_t scaled_value(uint16_t multiplier, float value)
{
    const float scaled = float(multiplier) * value;
    if (!(scaled > float(INT16_MIN))) {
        return isnan(scaled) ? 0 : INT16_MIN;
    }
    return scaled >= float(INT16_MAX) ? INT16_MAX : int16_t(scaled);
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_InertialSensor::BatchSampler::var_info[] = {
    // Samples per batch, rounded down to a multiple of 32.
    PARAM_ROW("BAT_CNT", 1, NV_InertialSensor::BatchSampler, _required_count, 1024),
    // IMU instances to sample; 0 turns the sampler off.
    PARAM_ROW("BAT_MASK", 2, NV_InertialSensor::BatchSampler, _sensor_mask, 0),
    // Bit 1: filtered samples; bit 2: raw and filtered batches in turn.
    PARAM_ROW("BAT_OPT", 3, NV_InertialSensor::BatchSampler, _batch_options_mask, 0),
    // Least time between data records, ms.
    PARAM_ROW("BAT_LGIN", 4, NV_InertialSensor::BatchSampler, _push_interval_ms, 20),
    // Samples the read position moves on per data record (1 to 32).
    PARAM_ROW("BAT_LGCT", 5, NV_InertialSensor::BatchSampler, _samples_per_msg, 32),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_InertialSensor::BatchSampler::BatchSampler(const NV_InertialSensor &imu) : _imu(imu)
{
    NV_Param::setup_object_defaults(this, var_info);
}

void NV_InertialSensor::BatchSampler::init()
{
    if (_sensor_mask.get() == 0 || _required_count.get() <= 0) {
        return;
    }
    _real_count = uint16_t(_required_count.get() - _required_count.get() % SAMPLES_PER_RECORD);
    _required_count.set(int16_t(_real_count));
    const uint32_t bytes = uint32_t(_real_count) * 3U * sizeof(int16_t);
    // Through the link, which sends texts longer than one status text in parts.
    GCS *gcs = GCS::get_singleton();
    if (gcs != nullptr) {
        gcs->send_text(MAV_SEVERITY_DEBUG, "INS: alloc %u bytes for ISB (free=%u)", unsigned(bytes),
                       unsigned(hal.util->available_memory()));
    }
    const size_t axis_bytes = size_t(_real_count) * sizeof(int16_t);
    _data_x = static_cast<int16_t *>(hal.util->malloc_type(axis_bytes, NV_HAL::Util::MEM_FAST));
    _data_y = static_cast<int16_t *>(hal.util->malloc_type(axis_bytes, NV_HAL::Util::MEM_FAST));
    _data_z = static_cast<int16_t *>(hal.util->malloc_type(axis_bytes, NV_HAL::Util::MEM_FAST));
    if (_data_x == nullptr || _data_y == nullptr || _data_z == nullptr) {
        free_buffers();
        if (gcs != nullptr) {
            gcs->send_text(MAV_SEVERITY_WARNING, "Failed to allocate %u bytes for IMU batch sampling", unsigned(bytes));
        }
        return;
    }
    rotate_to_next_sensor();
    _initialised = true;
}

void NV_InertialSensor::BatchSampler::free_buffers()
{
    const size_t axis_bytes = size_t(_real_count) * sizeof(int16_t);
    int16_t **buffers[] = {&_data_x, &_data_y, &_data_z};
    for (int16_t **buffer : buffers) {
        if (*buffer != nullptr) {
            hal.util->free_type(*buffer, axis_bytes, NV_HAL::Util::MEM_FAST);
            *buffer = nullptr;
        }
    }
}

// Accel then gyro of an instance, then the next instance of the mask; back at the first,
// the raw or filtered phase turns over.
void NV_InertialSensor::BatchSampler::rotate_to_next_sensor()
{
    const uint8_t mask = uint8_t(_sensor_mask.get());
    if (mask == 0) {
        return;
    }
    if ((1U << _instance) > mask) {
        _instance = 0;
        _doing_post_filter = false;
    }
    if (_type == IMU_SENSOR_TYPE_ACCEL) {
        _type = IMU_SENSOR_TYPE_GYRO;
        _multiplier = uint16_t(_imu._gyro_raw_sampling_multiplier[_instance]);
    } else {
        _type = IMU_SENSOR_TYPE_ACCEL;
        const uint8_t imus = _imu._gyro_count < _imu._accel_count ? _imu._gyro_count : _imu._accel_count;
        bool found = false;
        for (uint8_t i = uint8_t(_instance + 1); i < imus && !found; i++) {
            if ((mask & (1U << i)) != 0) {
                _instance = i;
                found = true;
            }
        }
        for (uint8_t i = 0; i <= _instance && !found; i++) {
            if ((mask & (1U << i)) != 0) {
                _instance = i;
                _doing_post_filter = !_doing_post_filter;
                found = true;
            }
        }
        if (!found) {
            _instance = 0;
            _doing_post_filter = false;
        }
        _multiplier = uint16_t(_imu._accel_raw_sampling_multiplier[_instance]);
    }
    const uint8_t options = uint8_t(_batch_options_mask.get());
    _post_filter = _post_filter || (options & OPTION_POST_FILTER) != 0;
    _pre_post_filter = _pre_post_filter || (options & OPTION_PRE_AND_POST_FILTER) != 0;
}

bool NV_InertialSensor::BatchSampler::doing_post_filter_logging() const
{
    return _post_filter || (_pre_post_filter && _doing_post_filter);
}

void NV_InertialSensor::BatchSampler::sample(uint8_t instance, IMU_SENSOR_TYPE type, uint64_t sample_us,
                                             const Vector3f &sample)
{
    if (_sensor_mask.get() == 0 || !_initialised || instance != _instance || type != _type ||
        _data_write_offset >= _real_count) {
        return;
    }
    const NV_Logger *logger = NV::logger();
    if (logger == nullptr || !logger->should_log(LOG_ANY)) {
        return;
    }
    const uint16_t at = _data_write_offset;
    if (at == 0) {
        _measurement_started_us = sample_us;
    }
    _data_x[at] = scaled_value(_multiplier, sample.x);
    _data_y[at] = scaled_value(_multiplier, sample.y);
    _data_z[at] = scaled_value(_multiplier, sample.z);
    _data_write_offset = uint16_t(at + 1);
}

// INS_LOG_BAT_LGCT, where the 32 values of a record can still be read: 0 or less is a
// whole record.
uint8_t NV_InertialSensor::BatchSampler::read_step() const
{
    const int16_t step = _samples_per_msg.get();
    return uint8_t(step <= 0 || step > SAMPLES_PER_RECORD ? SAMPLES_PER_RECORD : step);
}

void NV_InertialSensor::BatchSampler::periodic()
{
    if (!_initialised || _sensor_mask.get() == 0) {
        return;
    }
    // Every value the next record carries has been captured.
    const uint16_t record_end = uint16_t(_data_read_offset + SAMPLES_PER_RECORD);
    if (_data_write_offset < (record_end < _real_count ? record_end : _real_count)) {
        return;
    }
    const uint32_t now_ms = NV_HAL::millis();
    if (now_ms - _last_sent_ms < uint32_t(_push_interval_ms.get()) || NV::logger() == nullptr) {
        return;
    }
    if (!_isbh_sent && _data_read_offset == 0) {
        if (!write_header()) {
            return;
        }
        _isbh_sent = true;
    }
    const uint8_t step = read_step();
    if (!write_data(step)) {
        return;
    }
    _data_read_offset = uint16_t(_data_read_offset + step);
    _last_sent_ms = now_ms;
    if (_data_read_offset >= _real_count) {
        _data_read_offset = 0;
        _isb_seqno++;
        _isbh_sent = false;
        rotate_to_next_sensor();
        _data_write_offset = 0;
    }
}

// A filtered batch of a sampler that alternates is told apart by its instance: plus the
// number of sensors of its kind.
bool NV_InertialSensor::BatchSampler::write_header()
{
    const bool accel = _type == IMU_SENSOR_TYPE_ACCEL;
    const float rate_hz = accel ? _imu._accel_raw_sample_rate[_instance] : _imu._gyro_raw_sample_rate[_instance];
    uint8_t instance = _instance;
    if (_doing_post_filter && _pre_post_filter) {
        instance = uint8_t(instance + (accel ? _imu._accel_count : _imu._gyro_count));
    }
    const log_ISBH pkt{
        LOG_PACKET_HEADER_INIT(LOG_ISBH_MSG),
        NV_HAL::micros64(),
        _isb_seqno,
        uint8_t(_type),
        instance,
        _multiplier,
        _real_count,
        _measurement_started_us,
        rate_hz,
    };
    return NV::logger()->WriteBlock_first_succeed(&pkt, sizeof(pkt));
}

// 32 values of each axis from the read position, zero beyond the buffer.
bool NV_InertialSensor::BatchSampler::write_data(uint8_t step)
{
    log_ISBD pkt{};
    pkt.head1 = HEAD_BYTE1;
    pkt.head2 = HEAD_BYTE2;
    pkt.msgid = LOG_ISBD_MSG;
    pkt.time_us = NV_HAL::micros64();
    pkt.isb_seqno = _isb_seqno;
    pkt.seqno = uint16_t(_data_read_offset / step);
    for (uint16_t i = 0; i < SAMPLES_PER_RECORD && _data_read_offset + i < _real_count; i++) {
        pkt.x[i] = _data_x[_data_read_offset + i];
        pkt.y[i] = _data_y[_data_read_offset + i];
        pkt.z[i] = _data_z[_data_read_offset + i];
    }
    return NV::logger()->WriteBlock_first_succeed(&pkt, sizeof(pkt));
}
