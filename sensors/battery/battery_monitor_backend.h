#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sensors/battery/battery_monitor.h"

// The common base of the battery backends: a backend fills its instance's state in
// `read()`; the base holds what every backend shares: failsafe detection, the
// internal-resistance estimate, consumption, the arming check and the log records.
class NV_BattMonitor_Backend {
public:
    NV_BattMonitor_Backend(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                           NV_BattMonitor_Params &params);
    virtual ~NV_BattMonitor_Backend() = default;
    NV_BattMonitor_Backend(const NV_BattMonitor_Backend &) = delete;
    NV_BattMonitor_Backend &operator=(const NV_BattMonitor_Backend &) = delete;

    virtual void init() {}
    // Main thread, 10 Hz: brings the instance's state up to date.
    virtual void read() = 0;
    virtual bool has_time_remaining() const { return false; }
    virtual bool has_consumed_energy() const { return false; }
    virtual bool has_current() const = 0;
    virtual bool has_cell_voltages() const { return false; }
    virtual bool has_temperature() const { return false; }
    virtual bool get_temperature(float &temperature) const;
    virtual bool capacity_remaining_pct(uint8_t &percentage) const;
    virtual bool get_cycle_count(uint16_t &cycles) const
    {
        (void)cycles;
        return false;
    }
    virtual void update_resistance_estimate();
    // The failsafe level the pack is at now; runs the voltage timers.
    virtual NV_BattMonitor::Failsafe update_failsafes();
    virtual bool reset_remaining(float percentage);
    virtual uint32_t get_mavlink_fault_bitmask() const { return 0; }
    virtual void mppt_set_powered_state(bool power_on) { (void)power_on; }

    // The larger of the voltage and the resting estimate.
    float voltage_resting_estimate() const;
    bool get_state_of_health_pct(uint8_t &percentage) const;
    void check_failsafe_types(bool &low_voltage, bool &low_capacity, bool &critical_voltage,
                              bool &critical_capacity) const;
    // Adds the charge and energy of `dt_us` at the state's current and voltage.
    static void update_consumed(NV_BattMonitor::BattMonitor_State &state, uint32_t dt_us);
    // False with the first failing condition's text in `buffer`.
    bool arming_checks(char *buffer, size_t buflen) const;
    void Log_Write_BAT(uint8_t instance, uint64_t time_us) const;
    void Log_Write_BCL(uint8_t instance, uint64_t time_us) const;

protected:
    NV_BattMonitor &_mon;
    NV_BattMonitor::BattMonitor_State &_state;
    NV_BattMonitor_Params &_params;

private:
    // The voltage the failsafes compare, and the capacity left.
    float failsafe_voltage() const;
    float remaining_mah() const;
    // Runs one voltage timer: true once the voltage has stayed low for LOW_TIMER.
    bool voltage_timer_expired(bool condition, uint32_t &start_ms, uint32_t now_ms) const;

    float _current_max_amps = 0.0f;
    float _current_filt_amps = 0.0f;
    float _voltage_filt = 0.0f;
    float _resistance_voltage_ref = 0.0f;
    float _resistance_current_ref = 0.0f;
    uint32_t _resistance_timer_ms = 0;
};
