/*
 * Turns the voltage, current and consumption that a concrete backend has put into the instance's
 * state into derived results: remaining percentage, internal resistance, resting voltage, failsafe
 * level, arming verdict and log records. Failsafes and arming share one set of threshold
 * comparisons, but only the failsafe path runs the voltage through a timer. The resistance
 * estimate feeds the resting voltage, which the failsafes can use in place of the measured one.
 * The filters and timers carry over between calls, so results depend on regular updates.
 */
#include "sensors/battery/battery_monitor_backend.h"

#include <math.h>

#include "board/hal/buffer_printer.h"
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "sensors/battery/battery_log_structure.h"

namespace {

// mAh in one microsecond at one ampere.
constexpr float MAH_PER_AMP_MICROSECOND = 2.778e-7f;
// Consumption is not integrated over a gap longer than this.
constexpr uint32_t MAX_CONSUMPTION_DT_US = 2000000;
// Time constant of the voltage and current filters of the resistance estimate, s.
constexpr float RESISTANCE_FILTER_TC_S = 0.5f;
// CAPACITY at or below this is taken as unknown.
constexpr int32_t MIN_KNOWN_CAPACITY_MAH = 10;

}  // namespace

NV_BattMonitor_Backend::NV_BattMonitor_Backend(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                                               NV_BattMonitor_Params &params)
    : _mon(mon), _state(mon_state), _params(params)
{
}

// The value is written even when the answer is false, so callers have to check the result before
// using it.
bool NV_BattMonitor_Backend::get_temperature(float &temperature) const
{
    temperature = _state.temperature;
    return has_temperature();
}

bool NV_BattMonitor_Backend::capacity_remaining_pct(uint8_t &percentage) const
{
    const int32_t capacity = _params._pack_capacity.get();
    // Without a current sensor nothing is known about the charge used, and the capacity floor also
    // keeps the division below away from zero.
    if (capacity <= MIN_KNOWN_CAPACITY_MAH || !has_current() || !_state.healthy || isnan(_state.consumed_mah)) {
        return false;
    }
    // With 5000 mAh of capacity and 1000 mAh used this gives 80. Using more than the capacity is
    // held at 0, while negative consumption can give more than 100, up to the uint8_t limit.
    const float pct = 100.0f * (float(capacity) - _state.consumed_mah) / float(capacity);
    percentage = uint8_t(constrain_float(pct, 0.0f, 255.0f));
    return true;
}

float NV_BattMonitor_Backend::voltage_resting_estimate() const
{
    // While no estimate has been made the state holds nothing above the measured voltage, so the
    // measured voltage is returned; the result never lies below it.
    return fmaxf(_state.voltage, _state.voltage_resting_estimate);
}

bool NV_BattMonitor_Backend::get_state_of_health_pct(uint8_t &percentage) const
{
    if (!_state.has_state_of_health_pct) {
        return false;
    }
    percentage = _state.state_of_health_pct;
    return true;
}

// The resistance follows the voltage drop over each change of current, weighted by how
// large the change is against the largest current seen; a drop below the highest
// voltage seen (at its current) bounds it from above. The resting voltage is the
// voltage with that drop added back.
void NV_BattMonitor_Backend::update_resistance_estimate()
{
    const float current = _state.current_amps;
    const float voltage = _state.voltage;
    if (!has_current() || current < FLT_EPSILON) {
        return;
    }
    _current_max_amps = fmaxf(_current_max_amps, current);
    const float current_delta = current - _current_filt_amps;
    // The change of current is the divisor of the estimate below, so a steady current leaves the
    // resistance and the resting voltage as they are.
    if (fabsf(current_delta) < FLT_EPSILON) {
        return;
    }
    // Voltage and current are kept as a pair: the bound below needs the current that flowed when
    // the highest voltage was seen.
    if (voltage > _resistance_voltage_ref) {
        _resistance_voltage_ref = voltage;
        _resistance_current_ref = current;
    }
    const uint32_t now = NV_HAL::millis();
    const float dt = float(now - _resistance_timer_ms) * 0.001f;
    _resistance_timer_ms = now;
    // At 10 Hz dt is 0.1 s and the weight is 0.1 / 0.6, about 0.17. The cap of 0.5 keeps one
    // sample after a long gap, or the very first one, from replacing the filtered values.
    const float filt_alpha = constrain_float(dt / (dt + RESISTANCE_FILTER_TC_S), 0.0f, 0.5f);
    // A step from 10 A to 20 A with a maximum of 20 A weighs 0.1 * 10 / 20 = 0.05, so even large
    // steps move the resistance slowly.
    const float resistance_alpha = fminf(1.0f, 0.1f * fabsf(current_delta / _current_max_amps));

    // If the filtered voltage is 12.0 V and the new one 11.8 V while the current rises by 10 A,
    // the estimate is 0.02 Ohm. When voltage and current move in the same direction the result is
    // negative and is not used.
    const float resistance_estimate = -(voltage - _voltage_filt) / current_delta;
    if (resistance_estimate >= FLT_EPSILON) {
        _state.resistance = _state.resistance * (1.0f - resistance_alpha) + resistance_estimate * resistance_alpha;
    }
    // With a reference of 12.6 V at 1 A and a reading of 11.8 V at 21 A the bound is 0.8 / 20 =
    // 0.04 Ohm. The discharge since the reference adds to the drop, so the true resistance can
    // only be lower.
    if (_resistance_voltage_ref > voltage && current > _resistance_current_ref) {
        const float resistance_max = (_resistance_voltage_ref - voltage) / (current - _resistance_current_ref);
        _state.resistance = fminf(_state.resistance, resistance_max);
    }
    // The filters move only after the estimate, which compares the new sample with their previous
    // values.
    _voltage_filt = _voltage_filt * (1.0f - filt_alpha) + voltage * filt_alpha;
    _current_filt_amps = _current_filt_amps * (1.0f - filt_alpha) + current * filt_alpha;
    _state.voltage_resting_estimate = voltage + current * _state.resistance;
}

float NV_BattMonitor_Backend::failsafe_voltage() const
{
    if (NV_BattMonitor_Params::FailsafeVoltageSource(_params._failsafe_voltage_source.get()) ==
        NV_BattMonitor_Params::FailsafeVoltageSource::Resting_Estimate) {
        return voltage_resting_estimate();
    }
    return _state.voltage;
}

float NV_BattMonitor_Backend::remaining_mah() const
{
    return float(_params._pack_capacity.get()) - _state.consumed_mah;
}

// A voltage of 0 is no battery at all, never a flat one.
void NV_BattMonitor_Backend::check_failsafe_types(bool &low_voltage, bool &low_capacity, bool &critical_voltage,
                                                  bool &critical_capacity) const
{
    const float voltage = failsafe_voltage();
    const float remaining = remaining_mah();
    const float critical_volt = _params._critical_voltage.get();
    const float low_volt = _params._low_voltage.get();
    const float critical_mah = _params._critical_capacity.get();
    const float low_mah = _params._low_capacity.get();
    // A threshold of 0 switches its check off, and a value equal to the threshold does not trip
    // it. With 5000 mAh of capacity and 4200 mAh used, 800 mAh remain: below a low threshold of
    // 1000, but not below a critical one of 500.
    critical_voltage = voltage > 0.0f && critical_volt > 0.0f && voltage < critical_volt;
    critical_capacity = has_current() && critical_mah > 0.0f && remaining < critical_mah;
    low_voltage = voltage > 0.0f && low_volt > 0.0f && voltage < low_volt;
    low_capacity = has_current() && low_mah > 0.0f && remaining < low_mah;
}

// The caller owns the start time, so the low and critical voltages each have their own timer. A
// single reading above the threshold clears it and the wait begins again.
bool NV_BattMonitor_Backend::voltage_timer_expired(bool condition, uint32_t &start_ms, uint32_t now_ms) const
{
    if (!condition) {
        start_ms = 0;
        return false;
    }
    if (start_ms == 0) {
        start_ms = now_ms;
        return false;
    }
    // A timeout of 0 or less means the voltage failsafe never fires. The unsigned difference stays
    // correct when the millisecond counter wraps.
    const int8_t timeout_s = _params._low_voltage_timeout.get();
    return timeout_s > 0 && now_ms - start_ms > uint32_t(timeout_s) * 1000U;
}

NV_BattMonitor::Failsafe NV_BattMonitor_Backend::update_failsafes()
{
    const uint32_t now = NV_HAL::millis();
    bool low_voltage, low_capacity, critical_voltage, critical_capacity;
    check_failsafe_types(low_voltage, low_capacity, critical_voltage, critical_capacity);
    // The timer is the left operand so that it runs even when the capacity alone already decides.
    // A critical result returns before the low timer is touched, which then keeps its start time.
    if (voltage_timer_expired(critical_voltage, _state.critical_voltage_start_ms, now) || critical_capacity) {
        return NV_BattMonitor::Failsafe::Critical;
    }
    if (voltage_timer_expired(low_voltage, _state.low_voltage_start_ms, now) || low_capacity) {
        return NV_BattMonitor::Failsafe::Low;
    }
    return NV_BattMonitor::Failsafe::None;
}

bool NV_BattMonitor_Backend::reset_remaining(float percentage)
{
    percentage = constrain_float(percentage, 0.0f, 100.0f);
    // Setting 80 percent on a 5000 mAh pack records 1000 mAh as used; at 12 V that is 12 Wh.
    const float used_proportion = (100.0f - percentage) * 0.01f;
    _state.consumed_mah = used_proportion * float(_params._pack_capacity.get());
    _state.consumed_wh = _state.consumed_mah * 0.001f * _state.voltage;
    // The level is replaced directly, so a capacity failsafe can clear as soon as the charge is
    // reset.
    _state.failsafe = update_failsafes();
    return true;
}

void NV_BattMonitor_Backend::update_consumed(NV_BattMonitor::BattMonitor_State &state, uint32_t dt_us)
{
    // The first reading has no earlier one to measure from, and after a long gap the present
    // current says little about what flowed meanwhile.
    if (state.last_time_micros == 0 || dt_us >= MAX_CONSUMPTION_DT_US) {
        return;
    }
    // 10 A over 100 ms adds about 0.278 mAh, and at 12 V about 0.0033 Wh.
    const float mah = float(dt_us) * state.current_amps * MAH_PER_AMP_MICROSECOND;
    state.consumed_mah += mah;
    state.consumed_wh += 0.001f * mah * state.voltage;
}

bool NV_BattMonitor_Backend::arming_checks(char *buffer, size_t buflen) const
{
    bool low_voltage, low_capacity, critical_voltage, critical_capacity;
    check_failsafe_types(low_voltage, low_capacity, critical_voltage, critical_capacity);
    const float arm_volt = _params._arming_minimum_voltage.get();
    const int32_t arm_mah = _params._arming_minimum_capacity.get();
    const float low_volt = _params._low_voltage.get();
    const float critical_volt = _params._critical_voltage.get();
    const float low_mah = _params._low_capacity.get();
    const float critical_mah = _params._critical_capacity.get();

    // The first match is the one reported, so a pack below both voltage thresholds reads as low.
    // The thresholds count here without the timer, and the last two branches catch settings under
    // which critical would not lie below low.
    const char *failure = nullptr;
    if (!_state.healthy) {
        failure = "unhealthy";
    } else if (is_positive(arm_volt) && _state.voltage < arm_volt) {
        failure = "below minimum arming voltage";
    } else if (arm_mah > 0 && remaining_mah() < float(arm_mah)) {
        failure = "below minimum arming capacity";
    } else if (low_voltage) {
        failure = "low voltage failsafe";
    } else if (low_capacity) {
        failure = "low capacity failsafe";
    } else if (critical_voltage) {
        failure = "critical voltage failsafe";
    } else if (critical_capacity) {
        failure = "critical capacity failsafe";
    } else if (is_positive(critical_mah) && is_positive(low_mah) && critical_mah >= low_mah) {
        failure = "capacity failsafe critical >= low";
    } else if (is_positive(critical_volt) && is_positive(low_volt) && critical_volt >= low_volt) {
        failure = "voltage failsafe critical >= low";
    }
    if (failure == nullptr) {
        return true;
    }
    NV_HAL::snprintf(buffer, buflen, "%s", failure);
    return false;
}

void NV_BattMonitor_Backend::Log_Write_BAT(uint8_t instance, uint64_t time_us) const
{
    const bool has_curr = has_current();
    uint8_t percentage;
    if (!capacity_remaining_pct(percentage)) {
        percentage = LOG_BAT_REMAINING_UNKNOWN;
    }
    float temperature;
    // Logged in hundredths of a degree, so 25.5 becomes 2550; a pack without a temperature logs 0.
    const int16_t temperature_cdeg = get_temperature(temperature) ? float_to_int16(temperature * 100.0f) : 0;
    uint8_t soh_pct = 0;
    (void)get_state_of_health_pct(soh_pct);
    const float no_value = log_no_value();

    log_BAT pkt = zeroed_packet<log_BAT>(LOG_BAT_MSG);
    pkt.time_us = time_us;
    pkt.instance = instance;
    pkt.voltage = _state.voltage;
    pkt.voltage_resting = voltage_resting_estimate();
    pkt.current_amps = has_curr ? _state.current_amps : no_value;
    pkt.current_total = has_curr ? _state.consumed_mah : no_value;
    pkt.consumed_wh = has_curr ? _state.consumed_wh : no_value;
    pkt.temperature = temperature_cdeg;
    pkt.resistance = _state.resistance;
    pkt.rem_percent = percentage;
    pkt.health = _state.healthy ? 1 : 0;
    pkt.state_of_health_pct = soh_pct;
    NV::logger()->WriteBlock(&pkt, sizeof(pkt));
}

void NV_BattMonitor_Backend::Log_Write_BCL(uint8_t instance, uint64_t time_us) const
{
    if (!has_cell_voltages()) {
        return;
    }
    log_BCL pkt = zeroed_packet<log_BCL>(LOG_BCL_MSG);
    pkt.time_us = time_us;
    pkt.instance = instance;
    pkt.voltage = _state.voltage;
    for (uint8_t i = 0; i < NV_BattMonitor::MAX_CELLS; i++) {
        // Cells are stored one millivolt higher, so CELL_UNKNOWN (0xFFFF) wraps to 0 and 3700 mV
        // is logged as 3701.
        pkt.cell_voltages[i] = uint16_t(_state.cell_voltages.cells[i] + 1);
    }
    NV::logger()->WriteBlock(&pkt, sizeof(pkt));
}
