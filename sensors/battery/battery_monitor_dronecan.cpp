/*
 * Reads packs and solar chargers that report over DroneCAN. Messages arrive on the CAN thread,
 * where a handler checks the subscription, finds or binds the backend for the sending node and
 * stores the values in an interim state under a semaphore. The main thread's read() copies that
 * state into the published one and marks it unhealthy when messages stop. For chargers it also
 * drives the output: a power request stays outstanding, and is sent again, until a response
 * confirms the wanted state.
 */
#include "sensors/battery/battery_monitor_dronecan.h"

#include <math.h>

#include "board/hal/can_iface.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "can/manager/dronecan.h"
#include "can/manager/dronecan_subscriptions.h"
#include "gcs/gcs.h"

namespace {

constexpr float KELVIN_OFFSET = 273.15f;
// Below this the current counts as zero when the remaining time is computed, which avoids a
// division by zero.
constexpr float MIN_CURRENT_A = 1.1920929e-7f;
constexpr uint8_t LOG_LEVEL_INFO = 3;
constexpr const char *LOG_TAG = "BattMon";

// Each message type records the drivers it was subscribed on; the handlers drop transfers from
// drivers not listed here.
NV_DroneCAN_Subscriptions battery_info_subscriptions;
NV_DroneCAN_Subscriptions battery_info_aux_subscriptions;
NV_DroneCAN_Subscriptions mppt_stream_subscriptions;

// The DroneCAN backend of each instance, so that a MONITOR changed since the start
// (which takes effect only after a reboot) never makes another backend look like one.
NV_BattMonitor_DroneCAN *instance_backends[NV_BattMonitor::MAX_INSTANCES];

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_BattMonitor_DroneCAN::var_info[] = {
    PARAM_ROW("CURR_MULT", 30, NV_BattMonitor_DroneCAN, _curr_mult, 1.0f),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_BattMonitor_DroneCAN::NV_BattMonitor_DroneCAN(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                                                 NV_BattMonitor_Params &params)
    : NV_BattMonitor_Backend(mon, mon_state, params)
{
    NV_Param::setup_object_defaults(this, var_info);
    _state.var_info = var_info;
    // Nothing has been received yet, so the instance must not read as healthy before its first
    // message.
    _interim_state.healthy = false;
    if (mon_state.instance < NV_BattMonitor::MAX_INSTANCES) {
        instance_backends[mon_state.instance] = this;
    }
}

// Returns null on success, otherwise a short name for the subscription that failed. It stops at
// the first failure, and the subscriptions added before it stay in place.
const char *NV_BattMonitor_DroneCAN::subscribe_msgs(NV_DroneCAN *driver)
{
    if (!battery_info_subscriptions.add(driver)) {
        return "battinfo_sub";
    }
    if (!battery_info_aux_subscriptions.add(driver)) {
        return "battinfo_aux_sub";
    }
    if (!mppt_stream_subscriptions.add(driver)) {
        return "mppt_stream_sub";
    }
    return nullptr;
}

// --- Binding --------------------------------------------------------------------------

bool NV_BattMonitor_DroneCAN::is_dronecan(const NV_BattMonitor &mon, uint8_t instance)
{
    return mon._params[instance]._type.get() == int8_t(NV_BattMonitor::Type::DRONECAN_BATTERY_INFO) &&
           backend_of(mon, instance) != nullptr;
}

// The registered pointer counts only while the front end's slot holds the same backend. The
// instance has to be below MAX_INSTANCES, since the table is indexed unchecked.
NV_BattMonitor_DroneCAN *NV_BattMonitor_DroneCAN::backend_of(const NV_BattMonitor &mon, uint8_t instance)
{
    NV_BattMonitor_DroneCAN *b = instance_backends[instance];
    return b != nullptr && mon.drivers[instance] == b ? b : nullptr;
}

// A negative serial number accepts any battery id. A serial number of 42 accepts only id 42, and
// one above 255 matches nothing because the id has eight bits.
bool NV_BattMonitor_DroneCAN::takes_id(const NV_BattMonitor &mon, uint8_t instance, uint8_t battery_id)
{
    const int32_t serial = mon._params[instance]._serial_number.get();
    return serial < 0 || serial == int32_t(battery_id);
}

// Two passes: a node that is already bound is looked up first, and only then does a free instance
// get claimed. In a single pass, a node bound to a later instance could also take a free earlier
// one. Null means that no instance accepts the sender, and the callers then drop the message.
NV_BattMonitor_DroneCAN *NV_BattMonitor_DroneCAN::get_dronecan_backend(NV_DroneCAN *driver, uint8_t node_id,
                                                                       uint8_t battery_id)
{
    const NV_BattMonitor *mon = NV_BattMonitor::get_singleton();
    if (mon == nullptr || driver == nullptr) {
        return nullptr;
    }
    for (uint8_t i = 0; i < mon->num_instances(); i++) {
        NV_BattMonitor_DroneCAN *b = backend_of(*mon, i);
        // is_dronecan() has to come before any use of b, because it is what rules out a null
        // backend.
        if (is_dronecan(*mon, i) && b->_driver == driver && b->_node_id == node_id && takes_id(*mon, i, battery_id)) {
            return b;
        }
    }
    for (uint8_t i = 0; i < mon->num_instances(); i++) {
        NV_BattMonitor_DroneCAN *b = backend_of(*mon, i);
        if (is_dronecan(*mon, i) && takes_id(*mon, i, battery_id) && b->_driver == nullptr) {
            // Nothing in these functions undoes the binding, so the instance stays with this node
            // on this bus. Two nodes with the same id on different buses are told apart by the
            // driver.
            b->_driver = driver;
            b->_node_id = node_id;
            b->_instance = i;
            b->init();
            NV_HAL::can_log_text(LOG_LEVEL_INFO, LOG_TAG, "Registered BattMonitor Node %d on Bus %d\n", int(node_id),
                                 int(driver->get_driver_index()));
            return b;
        }
    }
    return nullptr;
}

// --- Messages (CAN thread) ----------------------------------------------------------

void NV_BattMonitor_DroneCAN::update_interim_state(float voltage, float current, float temperature_k, uint8_t soc,
                                                   uint8_t soh)
{
    // The interim state is shared with read() on the main thread, so the whole update happens
    // under the lock and a reader sees one consistent sample.
    WITH_SEMAPHORE(_sem);
    _interim_state.voltage = voltage;
    _interim_state.current_amps = _curr_mult.get() * current;
    _soc = soc;
    // An invalid temperature keeps the previous value and its old time stamp, so read() lets it
    // expire. A valid 298.15 K is stored as 25 degrees.
    if (!isnan(temperature_k) && temperature_k > 0.0f) {
        _interim_state.temperature = temperature_k - KELVIN_OFFSET;
        _interim_state.temperature_time = NV_HAL::millis();
    }
    const uint32_t now_us = NV_HAL::micros();
    // Once auxiliary messages supply the consumption and the reported charge is in use,
    // integrating the current as well would overwrite their figure with a drifting one.
    if (!(_has_battery_info_aux && use_can_soc())) {
        update_consumed(_interim_state, now_us - _interim_state.last_time_micros);
    }
    // An unknown state of health leaves the last known one standing.
    if (soh != UNKNOWN_PCT) {
        _interim_state.state_of_health_pct = soh;
        _interim_state.has_state_of_health_pct = true;
    }
    // The stamp moves only after the integration, which measures its interval from the previous
    // message. It is also what read() uses to detect that the messages have stopped.
    _interim_state.last_time_micros = now_us;
    _interim_state.healthy = true;
}

void NV_BattMonitor_DroneCAN::handle_battery_info(const NV_DroneCAN_Transfer &transfer,
                                                  const uavcan_equipment_power_BatteryInfo &msg)
{
    if (!battery_info_subscriptions.contains(transfer.driver)) {
        return;
    }
    NV_BattMonitor_DroneCAN *b = get_dronecan_backend(transfer.driver, transfer.source_node_id, msg.battery_id);
    if (b != nullptr) {
        b->handle_info(msg);
    }
}

// The energy figures are only stored here; the auxiliary message carries the nominal voltage
// needed to turn them into charge and remaining time.
void NV_BattMonitor_DroneCAN::handle_info(const uavcan_equipment_power_BatteryInfo &msg)
{
    update_interim_state(msg.voltage, msg.current, msg.temperature, msg.state_of_charge_pct, msg.state_of_health_pct);
    WITH_SEMAPHORE(_sem);
    _remaining_wh = msg.remaining_capacity_wh;
    _full_charge_wh = msg.full_charge_capacity_wh;
}

void NV_BattMonitor_DroneCAN::handle_battery_info_aux(const NV_DroneCAN_Transfer &transfer,
                                                      const norvane_equipment_power_BatteryInfoAux &msg)
{
    if (!battery_info_aux_subscriptions.contains(transfer.driver)) {
        return;
    }
    const NV_BattMonitor *mon = NV_BattMonitor::get_singleton();
    if (mon == nullptr) {
        return;
    }
    // With OPTIONS bit 7 the auxiliary information names its pack by serial number,
    // whichever node sends it; a pack not bound yet drops it.
    for (uint8_t i = 0; i < mon->num_instances(); i++) {
        // The serial number has to equal the id here, so a negative one, which accepts any id when
        // binding, does not match.
        if (is_dronecan(*mon, i) && mon->_params[i].option_is_set(NV_BattMonitor_Params::Options::Allow_Split_Aux_Info) &&
            mon->_params[i]._serial_number.get() == int32_t(msg.battery_id)) {
            NV_BattMonitor_DroneCAN *b = backend_of(*mon, i);
            if (b->_driver != nullptr) {
                b->handle_info_aux(msg);
            }
            return;
        }
    }
    NV_BattMonitor_DroneCAN *b = get_dronecan_backend(transfer.driver, transfer.source_node_id, msg.battery_id);
    if (b != nullptr) {
        b->handle_info_aux(msg);
    }
}

void NV_BattMonitor_DroneCAN::handle_info_aux(const norvane_equipment_power_BatteryInfoAux &msg)
{
    WITH_SEMAPHORE(_sem);
    _cycle_count = msg.cycle_count;
    // A message with more cells than the state can hold is cut to MAX_CELLS. With fewer cells, the
    // entries beyond its length keep their earlier values.
    const uint8_t cells = msg.voltage_cell.len < NV_BattMonitor::MAX_CELLS ? msg.voltage_cell.len
                                                                           : NV_BattMonitor::MAX_CELLS;
    for (uint8_t i = 0; i < cells; i++) {
        const float mv = msg.voltage_cell.data[i] * 1000.0f;
        // A cell that is no number or out of the field's range reads as unknown.
        _interim_state.cell_voltages.cells[i] =
            (mv >= 0.0f && mv < float(NV_BattMonitor::CELL_UNKNOWN)) ? uint16_t(mv) : NV_BattMonitor::CELL_UNKNOWN;
    }
    _interim_state.is_powering_off = msg.is_powering_off;
    const float nominal = msg.nominal_voltage;
    if (!isnan(nominal) && nominal > 0.0f) {
        // With 100 Wh full, 75 Wh remaining and 20 V nominal, this is (5 - 3.75) * 1000 = 1250 mAh
        // used, and 25 Wh on the next line.
        _interim_state.consumed_mah = (_full_charge_wh / nominal - _remaining_wh / nominal) * 1000.0f;
        _interim_state.consumed_wh = _full_charge_wh - _remaining_wh;
        const float current = _interim_state.current_amps;
        // 75 Wh at 20 V is 3.75 Ah, which lasts 2700 s at 5 A. A negative current gives a negative
        // time, which becomes 0 below.
        const float seconds = fabsf(current) < MIN_CURRENT_A ? 0.0f : _remaining_wh / nominal / current * 3600.0f;
        // The range is checked before the cast because converting a float outside the uint32_t
        // range is undefined. NaN fails both comparisons and also gives 0.
        _interim_state.time_remaining = seconds > 0.0f && seconds < float(UINT32_MAX) ? uint32_t(seconds) : 0;
        _interim_state.has_time_remaining = true;
        _has_time_remaining = true;
    }
    _has_cell_voltages = true;
    _has_battery_info_aux = true;
}

void NV_BattMonitor_DroneCAN::handle_mppt_stream(const NV_DroneCAN_Transfer &transfer, const mppt_Stream &msg)
{
    if (!mppt_stream_subscriptions.contains(transfer.driver)) {
        return;
    }
    // A charger has no battery id: its node id serves.
    NV_BattMonitor_DroneCAN *b = get_dronecan_backend(transfer.driver, transfer.source_node_id, transfer.source_node_id);
    if (b != nullptr) {
        b->handle_mppt(msg);
    }
}

void NV_BattMonitor_DroneCAN::handle_mppt(const mppt_Stream &msg)
{
    const bool use_input = _params.option_is_set(NV_BattMonitor_Params::Options::MPPT_Use_Input_Value);
    const float voltage = use_input ? msg.input_voltage : msg.output_voltage;
    const float current = use_input ? msg.input_current : msg.output_current;
    // A charger reports neither charge nor health, so both go in as unknown; its consumption
    // therefore comes from integrating the current. The temperature is converted to Kelvin because
    // the shared update expects it.
    update_interim_state(voltage, current, float(msg.temperature) + KELVIN_OFFSET, UNKNOWN_PCT, UNKNOWN_PCT);
    bool first = false;
    {
        WITH_SEMAPHORE(_sem);
        // Detection is recorded before any power request, since mppt_set_powered_state() ignores a
        // charger not yet detected. The boot options act once, on the first message, and after the
        // lock is released because the request sends text and CAN traffic.
        first = !_mppt.is_detected;
        _mppt.is_detected = true;
        _mppt.fault_flags = msg.fault_flags;
    }
    if (!first) {
        return;
    }
    // If both boot options are set, switching on wins.
    if (_params.option_is_set(NV_BattMonitor_Params::Options::MPPT_Power_On_At_Boot)) {
        mppt_set_powered_state(true);
    } else if (_params.option_is_set(NV_BattMonitor_Params::Options::MPPT_Power_Off_At_Boot)) {
        mppt_set_powered_state(false);
    }
}

void NV_BattMonitor_DroneCAN::handle_output_enable_response(NV_DroneCAN &driver, uint8_t node_id,
                                                            const mppt_OutputEnableResponse &msg)
{
    const NV_BattMonitor *mon = NV_BattMonitor::get_singleton();
    if (mon == nullptr) {
        return;
    }
    // All instances bound to this node are visited, so the loop does not stop at the first match.
    for (uint8_t i = 0; i < mon->num_instances(); i++) {
        NV_BattMonitor_DroneCAN *b = backend_of(*mon, i);
        if (b == nullptr || b->_driver != &driver || b->_node_id != node_id) {
            continue;
        }
        WITH_SEMAPHORE(b->_sem);
        // Only a response reporting the wanted state ends the request. Any other leaves the stamp
        // standing, so the request is repeated after MPPT_RETRY_MS.
        if (msg.enabled == b->_mppt.powered_state) {
            b->_mppt.powered_state_changed_ms = 0;
        }
    }
}

// --- Main thread ----------------------------------------------------------------------

void NV_BattMonitor_DroneCAN::read()
{
    bool mppt_detected = false;
    {
        WITH_SEMAPHORE(_sem);
        // The unsigned difference holds across a wrap of the microsecond counter. The flag is
        // cleared in the interim state and stays so until the next message sets it again.
        if (NV_HAL::micros() - _interim_state.last_time_micros > HEALTH_TIMEOUT_US) {
            _interim_state.healthy = false;
        }
        // The fields are copied one by one because the published state also holds values the
        // interim one does not maintain, such as the failsafe timers and the resistance; assigning
        // the whole struct would wipe them.
        _state.voltage = _interim_state.voltage;
        _state.current_amps = _interim_state.current_amps;
        _state.consumed_mah = _interim_state.consumed_mah;
        _state.consumed_wh = _interim_state.consumed_wh;
        _state.last_time_micros = _interim_state.last_time_micros;
        _state.temperature = _interim_state.temperature;
        _state.temperature_time = _interim_state.temperature_time;
        _state.healthy = _interim_state.healthy;
        _state.time_remaining = _interim_state.time_remaining;
        _state.has_time_remaining = _interim_state.has_time_remaining;
        _state.is_powering_off = _interim_state.is_powering_off;
        _state.state_of_health_pct = _interim_state.state_of_health_pct;
        _state.has_state_of_health_pct = _interim_state.has_state_of_health_pct;
        _state.cell_voltages = _interim_state.cell_voltages;
        // A time stamp of 0 means no temperature has been received. Otherwise the last one counts
        // until TEMPERATURE_TIMEOUT_MS has passed.
        _has_temperature = _interim_state.temperature_time != 0 &&
                           NV_HAL::millis() - _interim_state.temperature_time <= TEMPERATURE_TIMEOUT_MS;
        mppt_detected = _mppt.is_detected;
    }
    // Runs after the lock is released, because it may send a request.
    if (mppt_detected) {
        mppt_check_powered_state();
    }
}

// Reads values that the CAN thread writes, so the callers hold the semaphore. Chargers never use a
// reported charge, even if one was stored.
bool NV_BattMonitor_DroneCAN::use_can_soc() const
{
    return !_params.option_is_set(NV_BattMonitor_Params::Options::Ignore_DroneCAN_SoC) && !_mppt.is_detected &&
           _soc != UNKNOWN_PCT;
}

bool NV_BattMonitor_DroneCAN::capacity_remaining_pct(uint8_t &percentage) const
{
    {
        // The lock covers only the choice and the reported charge; the base calculation that
        // follows uses the main thread's published state.
        WITH_SEMAPHORE(_sem);
        if (use_can_soc()) {
            if (!_state.healthy) {
                return false;
            }
            percentage = _soc;
            return true;
        }
    }
    return NV_BattMonitor_Backend::capacity_remaining_pct(percentage);
}

bool NV_BattMonitor_DroneCAN::reset_remaining(float percentage)
{
    WITH_SEMAPHORE(_sem);
    // A charge reported by the battery cannot be overridden, so the reset is refused.
    if (use_can_soc()) {
        return false;
    }
    if (!NV_BattMonitor_Backend::reset_remaining(percentage)) {
        return false;
    }
    // Without this copy the next read() would bring the old consumption back, and further
    // integration would continue from it. Holding the lock throughout keeps a message from
    // changing the interim figures in between.
    _interim_state.consumed_mah = _state.consumed_mah;
    _interim_state.consumed_wh = _state.consumed_wh;
    return true;
}

bool NV_BattMonitor_DroneCAN::get_cycle_count(uint16_t &cycles) const
{
    WITH_SEMAPHORE(_sem);
    // The count arrives only in auxiliary messages, so before the first one there is none to give.
    if (!_has_battery_info_aux) {
        return false;
    }
    cycles = _cycle_count;
    return true;
}

uint32_t NV_BattMonitor_DroneCAN::get_mavlink_fault_bitmask() const
{
    WITH_SEMAPHORE(_sem);
    if (!_mppt.is_detected) {
        return 0;
    }
    uint32_t bits = 0;
    // Over-voltage and under-voltage share one bit in the result, so the two cannot be told apart
    // there.
    if ((_mppt.fault_flags & (MPPT_OVER_VOLTAGE | MPPT_UNDER_VOLTAGE)) != 0) {
        bits |= FAULT_INCOMPATIBLE_VOLTAGE;
    }
    if ((_mppt.fault_flags & MPPT_OVER_CURRENT) != 0) {
        bits |= FAULT_OVER_CURRENT;
    }
    if ((_mppt.fault_flags & MPPT_OVER_TEMPERATURE) != 0) {
        bits |= FAULT_OVER_TEMPERATURE;
    }
    return bits;
}

void NV_BattMonitor_DroneCAN::mppt_set_powered_state(bool power_on)
{
    NV_DroneCAN *driver = nullptr;
    bool retry = false;
    {
        WITH_SEMAPHORE(_sem);
        if (_driver == nullptr || !_mppt.is_detected) {
            return;
        }
        driver = _driver;
        // A request still outstanding marks this one as a retry in the text, whether it repeats
        // the same state or asks for the opposite one.
        retry = _mppt.powered_state_changed_ms != 0;
        _mppt.powered_state = power_on;
        // Both the wanted state and the time are recorded before sending, so that a quick response
        // already finds the state it has to confirm.
        _mppt.powered_state_changed_ms = NV_HAL::millis();
        if (_mppt.powered_state_changed_ms == 0) {
            // 0 means no request outstanding.
            _mppt.powered_state_changed_ms = 1;
        }
    }
    gcs().send_text(MAV_SEVERITY_INFO, "Battery %u: powering %s%s", unsigned(_instance + 1), power_on ? "ON" : "OFF",
                    retry ? " Retry" : "");
    mppt_OutputEnableRequest req{};
    req.enable = power_on;
    req.disable = !power_on;
    // Sent with the driver pointer taken under the lock but after releasing it, so message
    // handling is not blocked meanwhile.
    driver->request_output_enable(_node_id, req);
}

void NV_BattMonitor_DroneCAN::mppt_check_powered_state()
{
    bool resend = false;
    bool requested = false;
    {
        WITH_SEMAPHORE(_sem);
        // Sending again renews the stamp, so an unanswered request repeats about once per
        // MPPT_RETRY_MS, with no limit on the number of attempts.
        resend = _mppt.powered_state_changed_ms != 0 &&
                 NV_HAL::millis() - _mppt.powered_state_changed_ms > MPPT_RETRY_MS;
        requested = _mppt.powered_state;
    }
    if (resend) {
        mppt_set_powered_state(requested);
    }
    const bool armed = hal.util->get_soft_armed();
    // Acts on the change of the arming state, not on the state itself, so each arming or disarming
    // sends at most one new request. It comes after the retry, so when both fall into one call the
    // arming request is the one left outstanding.
    if (armed != _mppt.vehicle_armed_last) {
        if (armed && _params.option_is_set(NV_BattMonitor_Params::Options::MPPT_Power_On_At_Arm)) {
            mppt_set_powered_state(true);
        } else if (!armed && _params.option_is_set(NV_BattMonitor_Params::Options::MPPT_Power_Off_At_Disarm)) {
            mppt_set_powered_state(false);
        }
    }
    _mppt.vehicle_armed_last = armed;
}
