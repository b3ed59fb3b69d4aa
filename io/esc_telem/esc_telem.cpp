/*
 * Keeps the latest RPM and telemetry record of each ESC and serves them to readers. Sources write
 * through update_rpm and update_telem_data, which stamp the record with the time. The getters that
 * return a bool compare the stamp with the clock and, when the value is too old, return false and
 * leave the output untouched. update logs the records whose stamps moved since they were last
 * logged and retires old RPM. send_esc_telemetry_mavlink reports the ESCs in groups and remembers
 * where it stopped for lack of room.
 */
#include "io/esc_telem/esc_telem.h"

#include <float.h>

#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "gcs/gcs_mavlink.h"
#include "io/esc_telem/esc_telem_log_structure.h"
#include "platform/mavlink/mavlink.h"

NV_ESC_Telem *NV_ESC_Telem::_singleton;

namespace {

constexpr uint32_t RPM_TIMEOUT_US = 1000000;
constexpr uint32_t MOTORS_RUNNING_TIMEOUT_US = 210000;
// The span an RPM update rate is computed over.
constexpr uint32_t RPM_INTERVAL_MIN_US = 100;
constexpr uint32_t RPM_INTERVAL_MAX_US = 10000000;
constexpr uint32_t LOG_ANY_CATEGORY = 0xFFFFFFFF;
// The payload of every ESC_TELEMETRY message.
constexpr uint16_t ESC_TELEMETRY_PAYLOAD = 44;

// Limits before the cast, since an out-of-range float has no defined conversion: -3 gives 0 and
// 70000 gives 65535.
uint16_t to_uint16(float value)
{
    return uint16_t(constrain_float(value, 0.0f, 65535.0f));
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_ESC_Telem::var_info[] = {
    // The first ESC index reported as ESC 1 on MAVLink.
    PARAM_ROW("_MAV_OFS", 1, NV_ESC_Telem, _mavlink_offset, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_ESC_Telem::NV_ESC_Telem()
{
    // Readers reach the store through this one pointer, so a second instance would split sources
    // and readers between two stores.
    if (_singleton != nullptr) {
        NV_HAL::panic("Too many NV_ESC_Telem instances");
    }
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}

namespace NV {
NV_ESC_Telem *esc_telem()
{
    return NV_ESC_Telem::get_singleton();
}
}  // namespace NV

// --- Sources ---------------------------------------------------------------------------

void NV_ESC_Telem::update_rpm(uint8_t esc_index, float new_rpm, float error_rate)
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return;
    }
    _have_data = true;
    RpmData &r = _rpm_data[esc_index];
    uint32_t now = NV_HAL::micros();
    if (now == 0) {
        now = 1;  // 0 marks an ESC that never sent RPM
    }
    // Unsigned subtraction stays right when the microsecond counter wraps. The lower limit
    // prevents a division by zero below, and the upper one keeps the rate at 0.1 Hz or more even
    // after a long gap. Updates 20000 us apart give 50 Hz.
    const uint32_t interval = constrain_value(now - r.last_update_us, RPM_INTERVAL_MIN_US, RPM_INTERVAL_MAX_US);
    // The old value must be saved before it is overwritten, because get_rpm interpolates from it
    // to the new one.
    r.prev_rpm = r.rpm;
    r.rpm = new_rpm;
    r.update_rate_hz = 1.0e6f / float(interval);
    r.last_update_us = now;
    r.error_rate = error_rate;
    r.data_valid = true;
}

void NV_ESC_Telem::update_telem_data(uint8_t esc_index, const TelemetryData &new_data, uint16_t data_present_mask)
{
    // An empty mask changes nothing, so it neither counts as an update nor keeps the record fresh.
    if (esc_index >= ESC_TELEM_MAX_ESCS || data_present_mask == 0) {
        return;
    }
    _have_data = true;
    TelemetryData &t = _telem_data[esc_index];
    if ((data_present_mask & NV_ESC_Telem_Backend::TEMPERATURE) != 0) {
        t.temperature_cdeg = new_data.temperature_cdeg;
    }
    if ((data_present_mask & NV_ESC_Telem_Backend::MOTOR_TEMPERATURE) != 0) {
        t.motor_temp_cdeg = new_data.motor_temp_cdeg;
    }
    if ((data_present_mask & NV_ESC_Telem_Backend::VOLTAGE) != 0) {
        t.voltage = new_data.voltage;
    }
    if ((data_present_mask & NV_ESC_Telem_Backend::CURRENT) != 0) {
        t.current = new_data.current;
    }
    if ((data_present_mask & NV_ESC_Telem_Backend::CONSUMPTION) != 0) {
        t.consumption_mah = new_data.consumption_mah;
    }
    if ((data_present_mask & NV_ESC_Telem_Backend::USAGE) != 0) {
        t.usage_s = new_data.usage_s;
    }
    t.count++;
    // Flags only accumulate. A field received once stays readable while updates of any kind keep
    // the record fresh, even if later ones leave that field out.
    t.types |= data_present_mask;
    t.last_update_ms = NV_HAL::millis();
}

// --- Queries ---------------------------------------------------------------------------

namespace {

// The value of `field` when the record is fresh and has received one of `types`.
template <typename T, typename Field>
bool fresh_value(const NV_ESC_Telem_Backend::TelemetryData *records, uint8_t esc_index, uint16_t types, Field field,
                 T &out)
{
    if (esc_index >= NV_ESC_Telem::ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const NV_ESC_Telem_Backend::TelemetryData &t = records[esc_index];
    // Freshness belongs to the whole record, while the flags tell whether this kind of value has
    // ever arrived.
    if (t.stale() || (t.types & types) == 0) {
        return false;
    }
    out = t.*field;
    return true;
}

}  // namespace

bool NV_ESC_Telem::get_temperature(uint8_t esc_index, int16_t &temp_cdeg) const
{
    // Either flag opens the same field, so an ESC whose temperature was only announced as external
    // passes the check too.
    return fresh_value(_telem_data, esc_index,
                       NV_ESC_Telem_Backend::TEMPERATURE | NV_ESC_Telem_Backend::TEMPERATURE_EXTERNAL,
                       &TelemetryData::temperature_cdeg, temp_cdeg);
}

bool NV_ESC_Telem::get_motor_temperature(uint8_t esc_index, int16_t &temp_cdeg) const
{
    return fresh_value(_telem_data, esc_index, NV_ESC_Telem_Backend::MOTOR_TEMPERATURE,
                       &TelemetryData::motor_temp_cdeg, temp_cdeg);
}

bool NV_ESC_Telem::get_voltage(uint8_t esc_index, float &volts) const
{
    return fresh_value(_telem_data, esc_index, NV_ESC_Telem_Backend::VOLTAGE, &TelemetryData::voltage, volts);
}

bool NV_ESC_Telem::get_current(uint8_t esc_index, float &amps) const
{
    return fresh_value(_telem_data, esc_index, NV_ESC_Telem_Backend::CURRENT, &TelemetryData::current, amps);
}

bool NV_ESC_Telem::get_consumption_mah(uint8_t esc_index, float &consumption_mah) const
{
    return fresh_value(_telem_data, esc_index, NV_ESC_Telem_Backend::CONSUMPTION, &TelemetryData::consumption_mah,
                       consumption_mah);
}

const NV_ESC_Telem::TelemetryData &NV_ESC_Telem::get_telem_data(uint8_t esc_index) const
{
    // An index out of range falls back to ESC 0. The reference is to the live record, which later
    // updates change under the caller.
    return _telem_data[esc_index < ESC_TELEM_MAX_ESCS ? esc_index : 0];
}

// Does not check the index; callers must keep it below ESC_TELEM_MAX_ESCS. An age of exactly the
// timeout still passes.
bool NV_ESC_Telem::rpm_within(uint8_t esc_index, uint32_t now_us, uint32_t timeout_us) const
{
    const RpmData &r = _rpm_data[esc_index];
    // The counter wraps after about 71 minutes, which could make an old stamp look recent.
    // data_valid, cleared by update, keeps such RPM rejected until the next update_rpm.
    return r.last_update_us != 0 && now_us - r.last_update_us <= timeout_us && r.data_valid;
}

bool NV_ESC_Telem::get_rpm(uint8_t esc_index, float &rpm) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const RpmData &r = _rpm_data[esc_index];
    const uint32_t now = NV_HAL::micros();
    // The rate is zero only until the first update_rpm, whose limited interval yields at least 0.1
    // Hz.
    if (r.update_rate_hz < FLT_EPSILON || !rpm_within(esc_index, now, RPM_TIMEOUT_US)) {
        return false;
    }
    // Replays the last step over one update interval, so the result trails the newest sample by up
    // to that interval. With samples 20 ms apart going from 3000 to 3200, a call 5 ms after the
    // second gets a fraction of 0.25 and returns 3050.
    float fraction = float(now - r.last_update_us) * r.update_rate_hz * 1.0e-6f;
    // Stopping at 1 holds the newest value when the next sample is late, instead of extrapolating
    // past it.
    fraction = fraction < 1.0f ? fraction : 1.0f;
    rpm = r.prev_rpm + fraction * (r.rpm - r.prev_rpm);
    return true;
}

bool NV_ESC_Telem::get_raw_rpm(uint8_t esc_index, float &rpm) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS || !rpm_within(esc_index, NV_HAL::micros(), RPM_TIMEOUT_US)) {
        return false;
    }
    rpm = _rpm_data[esc_index].rpm;
    return true;
}

bool NV_ESC_Telem::is_telemetry_active(uint32_t esc_mask) const
{
    for (uint8_t i = 0; i < ESC_TELEM_MAX_ESCS; i++) {
        // One sample of either kind at any time is enough, however old it is now. An empty mask
        // gives true.
        if ((esc_mask & (1U << i)) != 0 && _telem_data[i].last_update_ms == 0 && _rpm_data[i].last_update_us == 0) {
            return false;
        }
    }
    return true;
}

bool NV_ESC_Telem::are_motors_running(uint32_t esc_mask, float min_rpm, float max_rpm) const
{
    const uint32_t now = NV_HAL::micros();
    for (uint8_t i = 0; i < ESC_TELEM_MAX_ESCS; i++) {
        if ((esc_mask & (1U << i)) == 0) {
            continue;
        }
        // Takes the newest sample rather than the interpolated one, so a motor that stops or
        // starts shows without the delay of get_rpm. An empty mask gives true.
        const float rpm = _rpm_data[i].rpm;
        if (!rpm_within(i, now, MOTORS_RUNNING_TIMEOUT_US) || rpm < min_rpm || (max_rpm > 0 && rpm > max_rpm)) {
            return false;
        }
    }
    return true;
}

float NV_ESC_Telem::get_average_motor_rpm(uint32_t esc_mask) const
{
    float sum = 0;
    uint8_t n = 0;
    for (uint8_t i = 0; i < ESC_TELEM_MAX_ESCS; i++) {
        float rpm;
        // ESCs without fresh RPM are left out of both sum and count: 3000, 3200 and one stale ESC
        // average to 3100.
        if ((esc_mask & (1U << i)) != 0 && get_rpm(i, rpm)) {
            sum += rpm;
            n++;
        }
    }
    return n > 0 ? sum / n : 0.0f;
}

uint8_t NV_ESC_Telem::get_motor_frequencies_hz(uint8_t nfreqs, float *freqs) const
{
    uint8_t filled = 0;
    for (uint8_t i = 0; i < ESC_TELEM_MAX_ESCS && filled < nfreqs; i++) {
        float rpm;
        if (get_rpm(i, rpm)) {
            // Revolutions per minute to revolutions per second: 6000 rpm gives 100 Hz.
            freqs[filled++] = rpm * (1.0f / 60.0f);
        } else if (_rpm_data[i].last_update_us != 0) {
            // The zero holds the place of an ESC that went quiet, so the frequencies of the ESCs
            // after it do not move to other positions.
            freqs[filled++] = 0.0f;
        }
    }
    return filled;
}

// --- Logging and MAVLink ---------------------------------------------------------------

void NV_ESC_Telem::log_esc(uint8_t esc_index, uint64_t now_us)
{
    // The getters leave these untouched on failure, so missing RPM is logged as 0. The telemetry
    // fields below are logged as stored, even when stale.
    float rpm = 0;
    float raw_rpm = 0;
    get_rpm(esc_index, rpm);
    get_raw_rpm(esc_index, raw_rpm);
    const TelemetryData &t = _telem_data[esc_index];
    const log_Esc pkt{LOG_PACKET_HEADER_INIT(LOG_ESC_MSG),
                      now_us,
                      esc_index,
                      rpm,
                      raw_rpm,
                      t.voltage,
                      t.current,
                      t.temperature_cdeg,
                      t.consumption_mah,
                      t.motor_temp_cdeg,
                      _rpm_data[esc_index].error_rate};
    // The pointer is not checked here; update calls this only after finding a logger.
    NV::logger()->WriteBlock(&pkt, sizeof(pkt));
}

void NV_ESC_Telem::update()
{
    NV_Logger *logger = NV::logger();
    // While nothing is logged the remembered stamps stay as they are, so the first pass with
    // logging on writes the ESCs that changed in between.
    if (logger != nullptr && logger->should_log(LOG_ANY_CATEGORY)) {
        const uint64_t now_us = NV_HAL::micros64();
        for (uint8_t i = 0; i < ESC_TELEM_MAX_ESCS; i++) {
            // A change in either stamp is enough for a new record; comparing for inequality is
            // unaffected by counter wrap.
            if (_telem_data[i].last_update_ms == _last_telem_log_ms[i] &&
                _rpm_data[i].last_update_us == _last_rpm_log_us[i]) {
                continue;
            }
            log_esc(i, now_us);
            _last_telem_log_ms[i] = _telem_data[i].last_update_ms;
            _last_rpm_log_us[i] = _rpm_data[i].last_update_us;
        }
    }
    const uint32_t now = NV_HAL::micros();
    // Runs whether or not logging is on, since rpm_within relies on the flag being cleared well
    // before the counter wraps.
    for (RpmData &r : _rpm_data) {
        if (r.last_update_us != 0 && now - r.last_update_us > RPM_TIMEOUT_US) {
            r.data_valid = false;
        }
    }
}

bool NV_ESC_Telem::has_fresh_data(uint8_t esc_index, uint32_t now_ms, uint32_t now_us) const
{
    return !_telem_data[esc_index].stale(now_ms) || rpm_within(esc_index, now_us, RPM_TIMEOUT_US);
}

void NV_ESC_Telem::send_group(mavlink_channel_t chan, uint8_t group, uint8_t first_esc)
{
    // Starts zeroed, so slots past the last ESC go out as zeros. With an offset of 2, the last
    // group starts at ESC 14 and only its first two slots are filled.
    mavlink_esc_telemetry_1_to_4_t s{};
    for (uint8_t j = 0; j < 4; j++) {
        const uint8_t esc = uint8_t(first_esc + j);
        if (esc >= ESC_TELEM_MAX_ESCS) {
            continue;
        }
        const TelemetryData &t = _telem_data[esc];
        float rpm = 0;
        get_rpm(esc, rpm);
        // Whole degrees in one unsigned byte: 4550 gives 45, and anything below zero is sent as 0.
        s.temperature[j] = uint8_t(constrain_value(t.temperature_cdeg / 100, 0, 255));
        // Voltage and current go out in hundredths: 12.5 V is sent as 1250.
        s.voltage[j] = to_uint16(t.voltage * 100);
        s.current[j] = to_uint16(t.current * 100);
        s.totalcurrent[j] = to_uint16(t.consumption_mah);
        s.rpm[j] = to_uint16(rpm);
        s.count[j] = t.count;
    }
    // The four messages share one layout.
    static constexpr uint32_t GROUP_MSG_IDS[ESC_GROUPS] = {
        MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4, MAVLINK_MSG_ID_ESC_TELEMETRY_5_TO_8, MAVLINK_MSG_ID_ESC_TELEMETRY_9_TO_12,
        MAVLINK_MSG_ID_ESC_TELEMETRY_13_TO_16};
    mavlink_send_struct(chan, mavlink_get_msg_entry(GROUP_MSG_IDS[group]), &s);
}

void NV_ESC_Telem::send_esc_telemetry_mavlink(uint8_t mav_chan)
{
    if (!_have_data) {
        return;
    }
    const mavlink_channel_t chan = mavlink_channel_t(mav_chan);
    // Limiting the parameter to 0..15 keeps a negative setting from wrapping to a huge unsigned
    // index.
    const uint8_t offset = uint8_t(constrain_value(int16_t(_mavlink_offset.get()), int16_t(0), int16_t(15)));
    const uint32_t now_ms = NV_HAL::millis();
    const uint32_t now_us = NV_HAL::micros();
    for (uint8_t step = 0; step < ESC_GROUPS; step++) {
        // Starts at the group that found no room last time and wraps, so a start at 2 visits 2, 3,
        // 0, 1. Otherwise the later groups could starve on a busy link.
        const uint8_t group = uint8_t((_next_group + step) % ESC_GROUPS);
        // Room is checked before freshness, so the pass also stops at a group that would have had
        // nothing to send.
        if (comm_get_txspace(chan) < GCS_MAVLINK::packet_overhead_chan(mav_chan) + ESC_TELEMETRY_PAYLOAD) {
            gcs_out_of_space_to_send(chan);
            _next_group = group;
            return;
        }
        const uint8_t first_esc = uint8_t(offset + 4 * group);
        bool fresh = false;
        // The second limit matters with an offset: at 4, the last group would start at ESC 16, the
        // loop does not run and no message is sent.
        for (uint8_t esc = first_esc; esc < first_esc + 4 && esc < ESC_TELEM_MAX_ESCS; esc++) {
            fresh = fresh || has_fresh_data(esc, now_ms, now_us);
        }
        if (fresh) {
            send_group(chan, group, first_esc);
        }
    }
    // A full pass found room for each group, so the next one starts from the beginning.
    _next_group = 0;
}
