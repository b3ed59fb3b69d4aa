#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "can/manager/dronecan_transfer.h"
#include "dronecan/dronecan_msgs.h"
#include "sensors/battery/battery_monitor_backend.h"

// Batteries and MPPT solar chargers reporting over DroneCAN (MONITOR 8). An instance is
// bound to the first node (and battery id, when SERIAL_NUM names one) that reports for
// it; the handlers run on the DroneCAN node's thread and fill an interim state under the
// backend's semaphore, which `read()` copies into the instance's state on the main
// thread. An MPPT's output is switched with the OutputEnable service at boot, at arming,
// at disarming and on demand, the request repeated until the charger confirms it.
class NV_BattMonitor_DroneCAN : public NV_BattMonitor_Backend {
public:
    // Without a message for this long the instance is unhealthy.
    static constexpr uint32_t HEALTH_TIMEOUT_US = 5000000;
    static constexpr uint32_t TEMPERATURE_TIMEOUT_MS = 5000;
    static constexpr uint32_t MPPT_RETRY_MS = 1000;
    static constexpr uint8_t UNKNOWN_PCT = 127;

    // mppt.Stream fault flags.
    enum MpptFault : uint8_t {
        MPPT_OVER_VOLTAGE = 0x01,
        MPPT_UNDER_VOLTAGE = 0x02,
        MPPT_OVER_CURRENT = 0x04,
        MPPT_OVER_TEMPERATURE = 0x08,
    };
    // The ground station's battery fault bits they map to.
    static constexpr uint32_t FAULT_OVER_CURRENT = 8;
    static constexpr uint32_t FAULT_OVER_TEMPERATURE = 16;
    static constexpr uint32_t FAULT_INCOMPATIBLE_VOLTAGE = 64;

    NV_BattMonitor_DroneCAN(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                            NV_BattMonitor_Params &params);

    // Subscribes the handlers on a DroneCAN driver (the node does, for each of its drivers,
    // at its start); nothing for a null driver. The name of the subscription that could
    // not be allocated, for the node's allocation error; null when none.
    static const char *subscribe_msgs(NV_DroneCAN *driver);
    // The node's handlers (CAN thread).
    static void handle_battery_info(const NV_DroneCAN_Transfer &transfer, const uavcan_equipment_power_BatteryInfo &msg);
    static void handle_battery_info_aux(const NV_DroneCAN_Transfer &transfer,
                                        const norvane_equipment_power_BatteryInfoAux &msg);
    static void handle_mppt_stream(const NV_DroneCAN_Transfer &transfer, const mppt_Stream &msg);
    static void handle_output_enable_response(NV_DroneCAN &driver, uint8_t node_id, const mppt_OutputEnableResponse &msg);
    // The backend bound to (driver, node) whose SERIAL_NUM takes `battery_id`, or else the
    // first free one that does, bound now; null when there is none.
    static NV_BattMonitor_DroneCAN *get_dronecan_backend(NV_DroneCAN *driver, uint8_t node_id, uint8_t battery_id);

    void read() override;
    bool has_current() const override { return true; }
    bool has_consumed_energy() const override { return true; }
    bool has_cell_voltages() const override { return _has_cell_voltages; }
    bool has_time_remaining() const override { return _has_time_remaining; }
    bool has_temperature() const override { return _has_temperature; }
    bool capacity_remaining_pct(uint8_t &percentage) const override;
    bool reset_remaining(float percentage) override;
    bool get_cycle_count(uint16_t &cycles) const override;
    uint32_t get_mavlink_fault_bitmask() const override;
    void mppt_set_powered_state(bool power_on) override;

    static const NV_Param::GroupInfo var_info[];

private:
    static bool is_dronecan(const NV_BattMonitor &mon, uint8_t instance);
    // SERIAL_NUM takes any id when negative, else only its own.
    static bool takes_id(const NV_BattMonitor &mon, uint8_t instance, uint8_t battery_id);
    static NV_BattMonitor_DroneCAN *backend_of(const NV_BattMonitor &mon, uint8_t instance);

    void update_interim_state(float voltage, float current, float temperature_k, uint8_t soc, uint8_t soh);
    void handle_info(const uavcan_equipment_power_BatteryInfo &msg);
    void handle_info_aux(const norvane_equipment_power_BatteryInfoAux &msg);
    void handle_mppt(const mppt_Stream &msg);
    // The charge the battery reports is used, not the integrated one. The caller holds
    // the semaphore.
    bool use_can_soc() const;
    void mppt_check_powered_state();

    NV_Float _curr_mult;

    mutable HAL_Semaphore _sem;
    NV_BattMonitor::BattMonitor_State _interim_state{};
    NV_DroneCAN *_driver = nullptr;
    uint8_t _node_id = 0;
    uint8_t _instance = 0;
    float _remaining_wh = 0.0f;
    float _full_charge_wh = 0.0f;
    uint8_t _soc = UNKNOWN_PCT;
    uint16_t _cycle_count = 0;
    bool _has_temperature = false;
    bool _has_cell_voltages = false;
    bool _has_time_remaining = false;
    bool _has_battery_info_aux = false;

    struct {
        bool is_detected;
        bool powered_state;
        bool vehicle_armed_last;
        uint32_t powered_state_changed_ms;  // 0: no request outstanding
        uint8_t fault_flags;
    } _mppt{};
};
