#pragma once

#include <stddef.h>
#include <stdint.h>

#include "board/hal/bound_function.h"
#include "core/param/param.h"
#include "sensors/battery/battery_monitor_params.h"

class NV_BattMonitor_Backend;
class NV_BattMonitor_Links;

// MAV_BATTERY_CHARGE_STATE values.
enum MAV_BATTERY_CHARGE_STATE : uint8_t {
    MAV_BATTERY_CHARGE_STATE_UNDEFINED = 0,
    MAV_BATTERY_CHARGE_STATE_OK = 1,
    MAV_BATTERY_CHARGE_STATE_LOW = 2,
    MAV_BATTERY_CHARGE_STATE_CRITICAL = 3,
    MAV_BATTERY_CHARGE_STATE_UNHEALTHY = 6,
};

// The battery monitors: up to nine instances, each configured by its BATTn_ group and
// read by the backend its MONITOR value chooses. The front end publishes each pack's
// voltage, current, consumption, cells, temperature and health, estimates its internal
// resistance and resting voltage, raises the low and critical failsafes through the
// vehicle's callback, checks the batteries before arming, logs them and announces a
// pack that is powering off.
//
// Queries take an instance index; an index out of range or an instance without backend
// answers false, 0 or nothing.
class NV_BattMonitor {
    friend class NV_BattMonitor_Backend;
    friend class NV_BattMonitor_DroneCAN;

public:
    static constexpr uint8_t MAX_INSTANCES = 9;
    static constexpr uint8_t MAX_CELLS = 12;
    // A cell whose voltage is not known.
    static constexpr uint16_t CELL_UNKNOWN = 0xFFFF;
    // The highest failsafe priority reached while none has been reached.
    static constexpr int8_t NO_FAILSAFE_PRIORITY = 127;
    // Where the vehicle's list of failsafe actions ends.
    static constexpr int8_t PRIORITY_LIST_END = -1;

    enum class Failsafe : uint8_t {
        None = 0,
        Low = 1,
        Critical = 2,
    };

    // BATTn_MONITOR values.
    enum class Type : int8_t {
        NONE = 0,
        ANALOG_VOLTAGE_ONLY = 3,
        ANALOG_VOLTAGE_AND_CURRENT = 4,
        SMBUS_GENERIC = 7,
        DRONECAN_BATTERY_INFO = 8,
        ESC = 9,
        SUM = 10,
        SMBUS_SUI3 = 13,
        SMBUS_SUI6 = 14,
        SMBUS_NEODESIGN = 15,
        SMBUS_MAXELL = 16,
        SMBUS_ROTOYE = 19,
        SYNTHETIC_CURRENT = 25,
    };

    // The vehicle's reaction to a failsafe: the failsafe's name ("low" or "critical")
    // and the action configured for it.
    using FailsafeHandler = BoundFunction<void(const char *type, int8_t action)>;

    struct Cells {
        uint16_t cells[MAX_CELLS];  // mV, CELL_UNKNOWN when not known
    };

    struct BattMonitor_State {
        Cells cell_voltages;
        float voltage;                       // V
        float current_amps;                  // A
        float consumed_mah;
        float consumed_wh;
        uint32_t last_time_micros;           // of the last current reading
        uint32_t low_voltage_start_ms;       // 0: not running
        uint32_t critical_voltage_start_ms;  // 0: not running
        float temperature;                   // degrees Celsius
        uint32_t temperature_time;           // ms
        float voltage_resting_estimate;      // V, without the sag under load
        float resistance;                    // Ohm
        Failsafe failsafe;
        bool healthy;
        bool is_powering_off;
        bool powerOffNotified;
        uint32_t time_remaining;             // s
        bool has_time_remaining;
        uint8_t state_of_health_pct;
        bool has_state_of_health_pct;
        uint8_t instance;
        const NV_Param::GroupInfo *var_info;  // the backend's parameters, null when none
    };

    // `failsafe_priorities` lists the vehicle's failsafe actions from the highest
    // priority down, ended by PRIORITY_LIST_END; it may be null.
    NV_BattMonitor(uint32_t log_battery_bit, FailsafeHandler battery_failsafe_handler_fn,
                   const int8_t *failsafe_priorities);
    virtual ~NV_BattMonitor() = default;
    NV_BattMonitor(const NV_BattMonitor &) = delete;
    NV_BattMonitor &operator=(const NV_BattMonitor &) = delete;

    static NV_BattMonitor *get_singleton() { return _singleton; }
    // What the monitor reads from libraries above it; null restores the absent ones.
    static void set_links(NV_BattMonitor_Links *links);
    static NV_BattMonitor_Links &links();

    // Creates the backends, once. A changed MONITOR takes effect after a reboot.
    void init();
    // 10 Hz, main thread: reads every pack, logs, then checks failsafes and power-off.
    void read();

    uint8_t num_instances() const { return _num_instances; }
    Type get_type(uint8_t instance) const;
    bool healthy(uint8_t instance) const;
    // Every configured instance is healthy.
    bool healthy() const;

    float voltage(uint8_t instance = 0) const;
    float voltage_resting_estimate(uint8_t instance = 0) const;
    // The voltage shown to the ground station: the resting estimate when OPTIONS asks.
    float gcs_voltage(uint8_t instance = 0) const;
    float get_resistance(uint8_t instance = 0) const;
    bool current_amps(float &current, uint8_t instance = 0) const;
    bool consumed_mah(float &mah, uint8_t instance = 0) const;
    bool consumed_wh(float &wh, uint8_t instance = 0) const;
    bool time_remaining(uint32_t &seconds, uint8_t instance = 0) const;
    int32_t pack_capacity_mah(uint8_t instance = 0) const;
    bool capacity_remaining_pct(uint8_t &percentage, uint8_t instance = 0) const;
    bool has_cell_voltages(uint8_t instance = 0) const;
    // The cells of the instance; those of instance 0 for an index out of range.
    const Cells &get_cell_voltages(uint8_t instance = 0) const;
    bool get_temperature(float &temperature, uint8_t instance = 0) const;
    bool get_cycle_count(uint16_t &cycles, uint8_t instance = 0) const;
    uint32_t get_mavlink_fault_bitmask(uint8_t instance) const;
    MAV_BATTERY_CHARGE_STATE get_mavlink_charge_state(uint8_t instance) const;
    Failsafe get_failsafe(uint8_t instance) const;

    bool has_failsafed() const { return _has_triggered_failsafe; }
    int8_t get_highest_failsafe_priority() const { return _highest_failsafe_priority; }

    // Pre-arm: the first failing instance as "Battery %d %s" in `buffer`, and false.
    bool arming_checks(size_t buflen, char *buffer) const;

    // Sets the remaining capacity of the instances in `mask` to `percent`; false when
    // one of them has no backend or refuses.
    bool reset_remaining_mask(uint16_t mask, float percent);

    void MPPT_set_powered_state(uint8_t instance, bool power_on);
    void MPPT_set_powered_state_to_all(bool power_on);

    static const NV_Param::GroupInfo var_info[];
    // The run-time tables of the backends' own parameters, one per instance.
    static const NV_Param::GroupInfo *backend_var_info[MAX_INSTANCES];

protected:
    // The backend for `type` on the instance of `mon_state`; null for a type that has
    // none.
    virtual NV_BattMonitor_Backend *create_backend(Type type, BattMonitor_State &mon_state,
                                                   NV_BattMonitor_Params &params);

private:
    NV_BattMonitor_Backend *backend(uint8_t instance) const;
    void convert_dynamic_param_groups(uint8_t instance);
    void check_failsafes();
    void checkPoweringOff();
    int8_t failsafe_priority(int8_t action) const;
    void announce_powering_off(uint8_t instance);

    NV_BattMonitor_Params _params[MAX_INSTANCES];
    BattMonitor_State state[MAX_INSTANCES];
    NV_BattMonitor_Backend *drivers[MAX_INSTANCES] = {};
    uint8_t _num_instances = 0;
    uint32_t _log_battery_bit;
    FailsafeHandler _battery_failsafe_handler_fn;
    const int8_t *_failsafe_priorities;
    int8_t _highest_failsafe_priority = NO_FAILSAFE_PRIORITY;
    bool _has_triggered_failsafe = false;

    static NV_BattMonitor *_singleton;
};

namespace NV {
NV_BattMonitor *battery();
}
