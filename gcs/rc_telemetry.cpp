/*
 * Picks which telemetry packet goes to the pilot next and queues the operator texts sent among
 * them. A protocol calls init once, whose setup_wfq_scheduler hook registers the entries, then
 * run_wfq_scheduler repeatedly. Each run updates the call rate, lets the health checks queue
 * texts, has the weights adjusted and hands one ready entry to process_packet. Texts wait in
 * _queue until take_next_text moves one into _statustext; _sem guards both.
 */
#include "gcs/rc_telemetry.h"

#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/common/fwversion.h"
#include "core/math/vector3.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"

// One source serves every protocol instance; while it is null the sensor check does nothing.
NV_RCTelemetry::SensorFlagsSource NV_RCTelemetry::_sensor_flags;

namespace {

constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint8_t SEVERITY_INFO = 6;
// The start-up text is formatted into this many bytes.
constexpr uint8_t STARTUP_TEXT_SIZE = 51;
// The rate average moves a quarter of the way to each second's count.
constexpr uint32_t RATE_UPDATE_MS = 1000;

// The sensors whose failure is reported, in the order they are looked at: only the
// first failing one is reported.
struct SensorText {
    uint32_t bit;
    const char *text;
};
// The order is the priority: with GPS and gyro both failing, only the GPS text is queued.
const SensorText SENSOR_TEXTS[] = {
    {0x20, "Bad GPS Health"},
    {0x1, "Bad Gyro Health"},
    {0x2, "Bad Accel Health"},
    {0x4, "Bad Compass Health"},
    {0x8, "Bad Baro Health"},
    {0x100, "Bad LiDAR Health"},
    {0x40, "Bad OptFlow Health"},
    {0x400000, "Bad or No Terrain Data"},
    {0x100000, "Geofence Breach"},
    {0x200000, "Bad AHRS"},
    {0x10000, "No RC Receiver"},
    {0x1000000, "Bad Logging"},
};

}  // namespace

bool NV_RCTelemetry::init()
{
    char text[STARTUP_TEXT_SIZE];
    const char *version = NV::fwversion().fw_string;
    GCS *front = GCS::get_singleton();
    const char *frame = front != nullptr ? front->frame_string() : nullptr;
    if (frame != nullptr) {
        hal.util->snprintf(text, sizeof(text), "%s %s", version, frame);
    } else {
        hal.util->snprintf(text, sizeof(text), "%s", version);
    }
    queue_message(SEVERITY_INFO, text);
    setup_wfq_scheduler();
    return true;
}

// Entries are numbered in the order they are added; once the table is full, further ones are
// dropped silently.
void NV_RCTelemetry::add_scheduler_entry(uint32_t weight, uint32_t min_period_ms)
{
    if (_time_slots >= TELEM_MAX_ENTRIES) {
        return;
    }
    set_scheduler_entry(_time_slots, weight, min_period_ms);
    _time_slots++;
}

// Leaves _time_slots alone, so an index at or past it is stored but not yet considered by
// run_wfq_scheduler.
void NV_RCTelemetry::set_scheduler_entry(uint8_t index, uint32_t weight, uint32_t min_period_ms)
{
    if (index >= TELEM_MAX_ENTRIES) {
        return;
    }
    _scheduler.packet_weight[index] = weight;
    _scheduler.packet_min_period[index] = min_period_ms;
}

// Counts scheduler runs, including those that produce no packet. An average of 40 followed by a
// second with 20 runs gives 40 * 0.75 + 20 * 0.25 = 35.
void NV_RCTelemetry::update_avg_packet_rate(uint32_t now_ms)
{
    _scheduler.packet_count++;
    if (now_ms - _scheduler.last_update_ms <= RATE_UPDATE_MS) {
        return;
    }
    // An average of 0 means there is none yet, so the first count is taken whole.
    const float previous = _scheduler.avg_packet_rate == 0 ? float(_scheduler.packet_count)
                                                            : float(_scheduler.avg_packet_rate);
    _scheduler.avg_packet_rate = uint16_t(previous * 0.75f + float(_scheduler.packet_count) * 0.25f);
    _scheduler.last_update_ms = now_ms;
    _scheduler.packet_count = 0;
}

uint8_t NV_RCTelemetry::run_wfq_scheduler(bool shaper)
{
    const uint32_t now_ms = NV_HAL::millis();
    update_avg_packet_rate(now_ms);
    check_sensor_status_flags();
    check_ekf_status();
    bool queue_empty;
    {
        // The lock covers only this snapshot and is released before the protocol's hooks run. A
        // text still being sent counts as not empty.
        WITH_SEMAPHORE(_sem);
        queue_empty = !_statustext.available && _queue.is_empty();
    }
    adjust_packet_weight(queue_empty);

    uint8_t best = NO_ENTRY;
    float best_score = 0.0f;
    for (uint8_t i = 0; i < _time_slots; i++) {
        const uint32_t waited_ms = now_ms - _scheduler.packet_timer[i];
        // A larger weight means a longer wait: 100 ms at weight 50 scores 2 and loses to 60 ms at
        // weight 20, which scores 3. Weight 0 is taken as 1 to avoid dividing by zero.
        const uint32_t weight = _scheduler.packet_weight[i] > 0 ? _scheduler.packet_weight[i] : 1;
        const float score = float(waited_ms) / float(weight);
        // Ties go to the later entry; readiness is asked last, as it may cost.
        if (score >= best_score && (!shaper || waited_ms >= _scheduler.packet_min_period[i]) &&
            is_packet_ready(i, queue_empty)) {
            best = i;
            best_score = score;
        }
    }
    if (best == NO_ENTRY) {
        return NO_ENTRY;
    }
    _scheduler.packet_timer[best] = now_ms;
    process_packet(best);
    return best;
}

bool NV_RCTelemetry::process_scheduler_entry(uint8_t index)
{
    // The bound is the table size, not the entries added, so the protocol must be able to handle
    // such an index.
    if (index >= TELEM_MAX_ENTRIES) {
        return false;
    }
    bool queue_empty;
    {
        WITH_SEMAPHORE(_sem);
        queue_empty = !_statustext.available && _queue.is_empty();
    }
    if (!is_packet_ready(index, queue_empty)) {
        return false;
    }
    process_packet(index);
    return true;
}

void NV_RCTelemetry::queue_message(uint8_t severity, const char *text)
{
    WITH_SEMAPHORE(_sem);
    // The record starts zeroed, so a text shorter than 50 characters stays terminated. The text
    // pointer must not be null.
    TextRecord record{};
    record.severity = severity;
    for (uint8_t i = 0; i < sizeof(record.text) && text[i] != 0; i++) {
        record.text[i] = text[i];
    }
    if (_queue.space() == 0) {
        _queue.pop();
    }
    _queue.push(record);
}

bool NV_RCTelemetry::take_next_text()
{
    // Success overwrites _statustext.next, so call this only when the previous text is finished.
    WITH_SEMAPHORE(_sem);
    if (!_queue.pop(_statustext.next)) {
        return false;
    }
    _statustext.available = true;
    return true;
}

void NV_RCTelemetry::check_sensor_status_flags()
{
    const uint32_t now_ms = NV_HAL::millis();
    if (now_ms - _last_sensor_text_ms <= SENSOR_TEXT_INTERVAL_MS) {
        return;
    }
    uint32_t present, enabled, health;
    if (_sensor_flags == nullptr || !_sensor_flags(present, enabled, health)) {
        return;
    }
    // Absent or disabled sensors are masked out: present and enabled 0x21 with health 0x01 leave
    // 0x20, the GPS text.
    const uint32_t unhealthy = present & enabled & ~health;
    for (const SensorText &s : SENSOR_TEXTS) {
        if ((unhealthy & s.bit) != 0) {
            queue_message(SEVERITY_CRITICAL, s.text);
            // The interval starts only when a text is queued, so after a healthy spell a new
            // failure is reported at the next check.
            _last_sensor_text_ms = now_ms;
            return;
        }
    }
}

void NV_RCTelemetry::check_ekf_status()
{
    NV_AHRS *ahrs = NV::ahrs();
    if (ahrs == nullptr) {
        return;
    }
    const uint32_t now_ms = NV_HAL::millis();
    if (now_ms - _last_ekf_text_ms < EKF_TEXT_INTERVAL_MS) {
        return;
    }
    float velocity, position, height, terrain;
    Vector3f magnetometer;
    bool have;
    {
        // The semaphore is held just for the reading, not while texts are queued.
        WITH_SEMAPHORE(ahrs->get_semaphore());
        have = ahrs->get_variances(velocity, position, height, magnetometer, terrain);
    }
    if (!have) {
        return;
    }
    const struct {
        float value;
        const char *text;
    } checks[] = {
        {velocity, "Error velocity variance"},
        {position, "Error pos horiz variance"},
        {height, "Error pos vert variance"},
        {magnetometer.length(), "Error compass variance"},
        {terrain, "Error terrain alt variance"},
    };
    // Every value at or over the limit gets its own text, up to five at once, which can push older
    // texts out of the queue. The compass value is a vector length: 0.5 on each axis gives 0.87
    // and is reported.
    for (const auto &c : checks) {
        if (c.value >= EKF_VARIANCE_LIMIT) {
            queue_message(SEVERITY_CRITICAL, c.text);
            _last_ekf_text_ms = now_ms;
        }
    }
}
