/*
 * Runs up to nine battery monitors behind one interface. init creates a driver for each configured
 * instance and hands it that instance's state and parameters; the drivers fill the state and the
 * getters answer from it. The vehicle then calls read, which polls and logs the drivers before it
 * looks at failsafes and at packs about to switch off, so those checks see fresh values. Failsafe
 * levels and the highest-ranking action so far are remembered between reads until
 * reset_remaining_mask finds no battery in failsafe.
 */
#include "sensors/battery/battery_monitor.h"

#include <math.h>
#include <stdio.h>

#include "board/chibios/raw_console.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/logger/logger.h"
#include "gcs/gcs.h"
#include "io/notify/notify.h"
#include "sensors/battery/battery_monitor_analog.h"
#include "sensors/battery/battery_monitor_backend.h"
#include "sensors/battery/battery_monitor_dronecan.h"
#include "sensors/battery/battery_monitor_esc.h"
#include "sensors/battery/battery_monitor_links.h"
#include "sensors/battery/battery_monitor_smbus_generic.h"
#include "sensors/battery/battery_monitor_smbus_neodesign.h"
#include "sensors/battery/battery_monitor_smbus_sui.h"
#include "sensors/battery/battery_monitor_sum.h"
#include "sensors/battery/battery_monitor_synthetic_current.h"

NV_BattMonitor *NV_BattMonitor::_singleton;
// The parameter table points at these entries rather than at fixed tables, because which
// parameters a driver has is known only once init has created it.
const NV_Param::GroupInfo *NV_BattMonitor::backend_var_info[MAX_INSTANCES];

namespace {

// MAV_CMD_POWER_OFF_INITIATED: tells the other components that a pack is going off.
constexpr uint16_t MAV_CMD_POWER_OFF_INITIATED = 42000;
// Room for a backend's pre-arm text.
constexpr size_t ARMING_TEXT_SIZE = 51;

// Adds nothing to the base class; it exists so that links() can return a reference before anything
// is installed.
class AbsentLinks final : public NV_BattMonitor_Links {};
AbsentLinks absent_links;
NV_BattMonitor_Links *installed_links = &absent_links;

// The first instance's groups are BATT_, the others BATT2_ to BATT9_.
constexpr uint8_t PARAMS_GROUP_INDEX = 23;
// With nine instances the parameter groups take indexes 23 to 31 and the driver groups 41 to 49,
// so the two ranges do not meet.
constexpr uint8_t BACKEND_GROUP_INDEX = 41;

}  // namespace

// Each instance has two rows under one prefix: the first lies inside the _params array, the second
// is reached through the driver pointer and the table in backend_var_info. Both therefore show up
// as BATT_ or BATT2_ names, and a driver's parameter must not reuse a name from the common group.
PARAM_TABLES_BEGIN
#define BATT_INSTANCE_GROUPS(prefix, i)                                                                         \
    {prefix, int32_t(offsetof(NV_BattMonitor, _params) + (i) * sizeof(NV_BattMonitor_Params)),                 \
     NV_Param::group(NV_BattMonitor_Params::var_info), NV_Param::FLAG_NESTED_OFFSET,                           \
     uint8_t(PARAMS_GROUP_INDEX + (i)), nv_var_type::GROUP},                                                   \
    {prefix, int32_t(offsetof(NV_BattMonitor, drivers) + (i) * sizeof(NV_BattMonitor_Backend *)),              \
     NV_Param::group_pointer(&NV_BattMonitor::backend_var_info[i]),                                            \
     uint16_t(NV_Param::FLAG_POINTER | NV_Param::FLAG_INFO_POINTER), uint8_t(BACKEND_GROUP_INDEX + (i)),       \
     nv_var_type::GROUP}

const NV_Param::GroupInfo NV_BattMonitor::var_info[] = {
    BATT_INSTANCE_GROUPS("_", 0),  BATT_INSTANCE_GROUPS("2_", 1), BATT_INSTANCE_GROUPS("3_", 2),
    BATT_INSTANCE_GROUPS("4_", 3), BATT_INSTANCE_GROUPS("5_", 4), BATT_INSTANCE_GROUPS("6_", 5),
    BATT_INSTANCE_GROUPS("7_", 6), BATT_INSTANCE_GROUPS("8_", 7), BATT_INSTANCE_GROUPS("9_", 8),
    PARAM_TABLE_END,
};
#undef BATT_INSTANCE_GROUPS
PARAM_TABLES_FINISH

NV_BattMonitor::NV_BattMonitor(uint32_t log_battery_bit, FailsafeHandler battery_failsafe_handler_fn,
                               const int8_t *failsafe_priorities)
    : state{}, _log_battery_bit(log_battery_bit), _battery_failsafe_handler_fn(battery_failsafe_handler_fn),
      _failsafe_priorities(failsafe_priorities)
{
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_BattMonitor must be singleton");
    }
    _singleton = this;
}

void NV_BattMonitor::set_links(NV_BattMonitor_Links *links)
{
    // Null puts absent_links back, which keeps installed_links valid for links().
    installed_links = links != nullptr ? links : &absent_links;
}

NV_BattMonitor_Links &NV_BattMonitor::links()
{
    return *installed_links;
}

void NV_BattMonitor::init()
{
    // A repeated call must not create the drivers twice. If the first call found no battery, a
    // later one searches again.
    if (_num_instances != 0) {
        return;
    }
    _highest_failsafe_priority = NO_FAILSAFE_PRIORITY;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        // This is done for instances without a driver as well, since get_cell_voltages returns the
        // state without asking for one.
        for (uint16_t &cell : state[i].cell_voltages.cells) {
            cell = CELL_UNKNOWN;
        }
        state[i].instance = i;
        const Type type = get_type(i);
        // NONE is kept away from create_backend so that only a type it cannot serve is reported
        // below.
        drivers[i] = type == Type::NONE ? nullptr : create_backend(type, state[i], _params[i]);
        if (drivers[i] == nullptr) {
            if (type != Type::NONE) {
                console_printf("Battery %u: no monitor of type %d\n", unsigned(i + 1), int(type));
            }
            continue;
        }
        // A driver with parameters of its own leaves their table in the state while it is being
        // created. The table has to be registered before convert_dynamic_param_groups runs,
        // because that looks the parameters up by name.
        if (state[i].var_info != nullptr) {
            backend_var_info[i] = state[i].var_info;
            NV_Param::load_object_from_eeprom(drivers[i], backend_var_info[i]);
            // The driver's group adds parameters, so a count made earlier no longer holds.
            NV_Param::invalidate_count();
        }
        // Before the backend starts, so that a moved bus or pin is the one it opens.
        convert_dynamic_param_groups(i);
        drivers[i]->init();
        // This is the highest instance in use plus one, not the number of drivers. With batteries
        // 1 and 3 configured it is 3 and drivers[1] is null, which is why the loops over it test
        // the pointer.
        _num_instances = uint8_t(i + 1);
    }
}

// Returns null for a type without a case, and init then reports it and goes on to the next
// instance. s.instance must already be set, as the sum driver is given it here.
NV_BattMonitor_Backend *NV_BattMonitor::create_backend(Type type, BattMonitor_State &s, NV_BattMonitor_Params &p)
{
    switch (type) {
    case Type::ANALOG_VOLTAGE_ONLY:
    case Type::ANALOG_VOLTAGE_AND_CURRENT:
        return new NV_BattMonitor_Analog(*this, s, p);
    case Type::SYNTHETIC_CURRENT:
        return new NV_BattMonitor_Synthetic_Current(*this, s, p);
    case Type::SUM:
        return new NV_BattMonitor_Sum(*this, s, p, s.instance);
    case Type::ESC:
        return new NV_BattMonitor_ESC(*this, s, p);
    case Type::DRONECAN_BATTERY_INFO:
        return new NV_BattMonitor_DroneCAN(*this, s, p);
    case Type::SMBUS_GENERIC:
        return new NV_BattMonitor_SMBus_Generic(*this, s, p);
    case Type::SMBUS_MAXELL:
        return new NV_BattMonitor_SMBus_Maxell(*this, s, p);
    case Type::SMBUS_ROTOYE:
        return new NV_BattMonitor_SMBus_Rotoye(*this, s, p);
    case Type::SMBUS_NEODESIGN:
        return new NV_BattMonitor_SMBus_NeoDesign(*this, s, p);
    case Type::SMBUS_SUI3:
        return new NV_BattMonitor_SMBus_SUI(*this, s, p, 3);
    case Type::SMBUS_SUI6:
        return new NV_BattMonitor_SMBus_SUI(*this, s, p, 6);
    default:
        return nullptr;
    }
}

// Values of older firmware kept in the instance's group (VOLT_PIN, CURR_PIN, ...) move
// into the backend's group under the same names, unless those are stored already.
void NV_BattMonitor::convert_dynamic_param_groups(uint8_t instance)
{
    struct Moved {
        uint8_t old_index;
        nv_var_type type;
        const char *name;
    };
    static const Moved moved[] = {
        {2, nv_var_type::INT8, "VOLT_PIN"},    {3, nv_var_type::INT8, "CURR_PIN"},
        {4, nv_var_type::FLOAT, "VOLT_MULT"},  {5, nv_var_type::FLOAT, "AMP_PERVLT"},
        {6, nv_var_type::FLOAT, "AMP_OFFSET"}, {20, nv_var_type::INT8, "I2C_BUS"},
    };
    // Exactly fits "BATT", one digit and the terminator. The highest instance, 8, prints as 9, so
    // one digit is enough.
    char prefix[6];
    if (instance == 0) {
        NV_HAL::snprintf(prefix, sizeof(prefix), "BATT");
    } else {
        NV_HAL::snprintf(prefix, sizeof(prefix), "BATT%X", unsigned(instance + 1));
    }
    char name[NV_Param::MAX_NAME_SIZE + 1];
    // MONITOR is looked up only as an anchor: its key and element number locate the instance's
    // group, from which the places of the old values are worked out.
    NV_HAL::snprintf(name, sizeof(name), "%s_%s", prefix, "MONITOR");
    nv_var_type type;
    const NV_Param *monitor = NV_Param::find(name, &type);
    if (monitor == nullptr) {
        return;
    }
    uint32_t monitor_element;
    const NV_Param::GroupInfo *ginfo;
    NV_Param::GroupNesting nesting{};
    uint8_t idx;
    const NV_Param::Info *info = monitor->find_var_info(&monitor_element, ginfo, nesting, &idx);
    if (info == nullptr) {
        return;
    }
    for (const Moved &m : moved) {
        NV_HAL::snprintf(name, sizeof(name), "%s_%s", prefix, m.name);
        // A driver that has no parameter of this name has nowhere to put the old value, so it is
        // left alone.
        if (NV_Param::find(name, &type) == nullptr) {
            continue;
        }
        // One index step within the group is worth 64 in the element number, and MONITOR counts as
        // index 1. VOLT_MULT, old index 4, therefore lies 3 * 64 = 192 above it.
        const NV_Param::ConversionInfo conversion = {info->key, monitor_element + uint32_t(m.old_index - 1) * 64,
                                                     m.type, name};
        NV_Param::convert_old_parameter(&conversion, 1.0f);
    }
}

void NV_BattMonitor::read()
{
    NV_Logger *logger = NV::logger();
    const bool logging = logger != nullptr && logger->should_log(_log_battery_bit);
    if (logging) {
        logger->Write_Power();
    }
    // Taken once so that the records of all batteries from one pass carry the same time.
    const uint64_t time_us = NV_HAL::micros64();
    for (uint8_t i = 0; i < _num_instances; i++) {
        NV_BattMonitor_Backend *b = backend(i);
        if (b == nullptr) {
            continue;
        }
        b->read();
        // Follows the driver's read so that the estimate works on the new sample, and comes before
        // logging so that the record includes it.
        b->update_resistance_estimate();
        if (logging) {
            b->Log_Write_BAT(i, time_us);
            b->Log_Write_BCL(i, time_us);
        }
    }
    check_failsafes();
    // Kept apart from check_failsafes, which returns early while disarmed; a pack can be switched
    // off then too.
    checkPoweringOff();
}

// Failsafes only rise, and only while armed: each new level is announced, and the
// vehicle is called when the level's action ranks at least as high as any before.
void NV_BattMonitor::check_failsafes()
{
    if (!hal.util->get_soft_armed()) {
        return;
    }
    for (uint8_t i = 0; i < _num_instances; i++) {
        if (drivers[i] == nullptr) {
            continue;
        }
        const Failsafe type = drivers[i]->update_failsafes();
        // Relies on the levels being ordered None, Low, Critical. A battery that has been
        // announced as low is passed over until it becomes critical, even if its voltage recovers
        // in between.
        if (type <= state[i].failsafe) {
            continue;
        }
        const bool critical = type == Failsafe::Critical;
        const char *type_str = critical ? "critical" : "low";
        const int8_t action =
            critical ? _params[i]._failsafe_critical_action.get() : _params[i]._failsafe_low_action.get();
        gcs().send_text(MAV_SEVERITY_WARNING, "Battery %d is %s %.2fV used %.0f mAh", i + 1, type_str,
                        double(state[i].voltage), double(state[i].consumed_mah));
        // The flags are set for each new level, whether or not the action below outranks an
        // earlier one.
        _has_triggered_failsafe = true;
        NV_Notify::flags.battery_failsafe = true;
        state[i].failsafe = type;
        const int8_t priority = failsafe_priority(action);
        // A lower number ranks higher. If the list is {4, 2, 0, end}, action 2 ranks 1; a later
        // action 0 ranks 2 and is not passed on, while action 4 ranks 0 and is. Equal ranks do
        // call, so a second battery with the same action still reaches the vehicle.
        if (priority <= _highest_failsafe_priority) {
            if (_battery_failsafe_handler_fn) {
                _battery_failsafe_handler_fn(type_str, action);
            }
            _highest_failsafe_priority = priority;
        }
    }
}

// The position of `action` in the vehicle's priority list (first = highest); an action
// not listed ranks at the end marker.
int8_t NV_BattMonitor::failsafe_priority(int8_t action) const
{
    // With no list all actions rank alike, so each new level reaches the handler.
    if (_failsafe_priorities == nullptr) {
        return 0;
    }
    int8_t i = 0;
    // The list must finish with PRIORITY_LIST_END, the only thing that stops the search for an
    // unlisted action.
    while (_failsafe_priorities[i] != PRIORITY_LIST_END && _failsafe_priorities[i] != action) {
        i++;
    }
    return i;
}

void NV_BattMonitor::checkPoweringOff()
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        // powerOffNotified limits the announcement to one per battery, where the driver's flag may
        // stay set over many reads.
        if (state[i].is_powering_off && !state[i].powerOffNotified) {
            announce_powering_off(i);
            state[i].powerOffNotified = true;
        }
    }
}

void NV_BattMonitor::announce_powering_off(uint8_t instance)
{
    NV_Notify::flags.power_off_pending = true;
    // The target fields stay zero, which in MAVLink addresses every system and component.
    mavlink_command_long_t cmd{};
    cmd.command = MAV_CMD_POWER_OFF_INITIATED;
    // Batteries are numbered from 1 for people and other components, from 0 in the code.
    cmd.param1 = float(instance + 1);
    uint8_t payload[MAVLINK_MSG_ID_COMMAND_LONG_LEN];
    mavlink_pack_struct(mavlink_msg_command_long_entry(), &cmd, payload);
    GCS_MAVLINK::send_to_components(MAVLINK_MSG_ID_COMMAND_LONG, payload, sizeof(payload));
    gcs().send_text(MAV_SEVERITY_WARNING, "Vehicle %d battery %d is powering off", int(mavlink_system.sysid),
                    instance + 1);
}

NV_BattMonitor_Backend *NV_BattMonitor::backend(uint8_t instance) const
{
    // The type is read from the parameter at each call, so setting it to NONE hides the battery
    // from the getters at once. The reverse does not work: an instance enabled after init has no
    // driver and still gives null.
    if (instance >= _num_instances || get_type(instance) == Type::NONE) {
        return nullptr;
    }
    return drivers[instance];
}

NV_BattMonitor::Type NV_BattMonitor::get_type(uint8_t instance) const
{
    // Bounded by MAX_INSTANCES and not by _num_instances, because init asks for types before it
    // has counted the instances.
    return instance < MAX_INSTANCES ? Type(_params[instance]._type.get()) : Type::NONE;
}

bool NV_BattMonitor::healthy(uint8_t instance) const
{
    return backend(instance) != nullptr && state[instance].healthy;
}

bool NV_BattMonitor::healthy() const
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        // A configured instance below _num_instances whose driver could not be created counts as
        // unhealthy. With no instances at all the result is true.
        if (get_type(i) != Type::NONE && !healthy(i)) {
            return false;
        }
    }
    return true;
}

float NV_BattMonitor::voltage(uint8_t instance) const
{
    return backend(instance) != nullptr ? state[instance].voltage : 0.0f;
}

float NV_BattMonitor::voltage_resting_estimate(uint8_t instance) const
{
    const NV_BattMonitor_Backend *b = backend(instance);
    return b != nullptr ? b->voltage_resting_estimate() : 0.0f;
}

float NV_BattMonitor::gcs_voltage(uint8_t instance) const
{
    // The range is tested here because _params is indexed before backend() gets to check the
    // instance.
    if (instance < MAX_INSTANCES &&
        _params[instance].option_is_set(NV_BattMonitor_Params::Options::GCS_Resting_Voltage)) {
        return voltage_resting_estimate(instance);
    }
    return voltage(instance);
}

float NV_BattMonitor::get_resistance(uint8_t instance) const
{
    return backend(instance) != nullptr ? state[instance].resistance : 0.0f;
}

bool NV_BattMonitor::current_amps(float &current, uint8_t instance) const
{
    const NV_BattMonitor_Backend *b = backend(instance);
    // On false the caller's variable is left as it was, so the return value must be tested before
    // using it. The other getters that fill a reference from the state work the same way.
    if (b == nullptr || !b->has_current()) {
        return false;
    }
    current = state[instance].current_amps;
    return true;
}

bool NV_BattMonitor::consumed_mah(float &mah, uint8_t instance) const
{
    const NV_BattMonitor_Backend *b = backend(instance);
    // A driver can measure current and still have no known total, which it marks with NaN; that is
    // reported as unavailable rather than passed on.
    if (b == nullptr || !b->has_current() || isnan(state[instance].consumed_mah)) {
        return false;
    }
    mah = state[instance].consumed_mah;
    return true;
}

bool NV_BattMonitor::consumed_wh(float &wh, uint8_t instance) const
{
    const NV_BattMonitor_Backend *b = backend(instance);
    if (b == nullptr || !b->has_consumed_energy()) {
        return false;
    }
    wh = state[instance].consumed_wh;
    return true;
}

bool NV_BattMonitor::time_remaining(uint32_t &seconds, uint8_t instance) const
{
    if (backend(instance) == nullptr || !state[instance].has_time_remaining) {
        return false;
    }
    seconds = state[instance].time_remaining;
    return true;
}

int32_t NV_BattMonitor::pack_capacity_mah(uint8_t instance) const
{
    // Comes from the parameter alone, so it answers for an instance without a driver too.
    return instance < MAX_INSTANCES ? _params[instance]._pack_capacity.get() : 0;
}

bool NV_BattMonitor::capacity_remaining_pct(uint8_t &percentage, uint8_t instance) const
{
    const NV_BattMonitor_Backend *b = backend(instance);
    return b != nullptr && b->capacity_remaining_pct(percentage);
}

bool NV_BattMonitor::has_cell_voltages(uint8_t instance) const
{
    const NV_BattMonitor_Backend *b = backend(instance);
    return b != nullptr && b->has_cell_voltages();
}

const NV_BattMonitor::Cells &NV_BattMonitor::get_cell_voltages(uint8_t instance) const
{
    // A reference cannot report failure, so an instance out of range gets the cells of the first
    // battery. Callers should ask has_cell_voltages first.
    return state[instance < MAX_INSTANCES ? instance : 0].cell_voltages;
}

bool NV_BattMonitor::get_temperature(float &temperature, uint8_t instance) const
{
    const NV_BattMonitor_Backend *b = backend(instance);
    return b != nullptr && b->get_temperature(temperature);
}

bool NV_BattMonitor::get_cycle_count(uint16_t &cycles, uint8_t instance) const
{
    const NV_BattMonitor_Backend *b = backend(instance);
    return b != nullptr && b->get_cycle_count(cycles);
}

uint32_t NV_BattMonitor::get_mavlink_fault_bitmask(uint8_t instance) const
{
    const NV_BattMonitor_Backend *b = backend(instance);
    return b != nullptr ? b->get_mavlink_fault_bitmask() : 0;
}

MAV_BATTERY_CHARGE_STATE NV_BattMonitor::get_mavlink_charge_state(uint8_t instance) const
{
    if (instance >= _num_instances) {
        return MAV_BATTERY_CHARGE_STATE_UNDEFINED;
    }
    // A failsafe level takes precedence over health: a battery that is both low and faulty is
    // reported as low. Only None goes on to the fault and health tests.
    switch (state[instance].failsafe) {
    case Failsafe::Low:
        return MAV_BATTERY_CHARGE_STATE_LOW;
    case Failsafe::Critical:
        return MAV_BATTERY_CHARGE_STATE_CRITICAL;
    case Failsafe::None:
        break;
    }
    if (get_mavlink_fault_bitmask(instance) != 0 || !healthy()) {
        return MAV_BATTERY_CHARGE_STATE_UNHEALTHY;
    }
    return MAV_BATTERY_CHARGE_STATE_OK;
}

NV_BattMonitor::Failsafe NV_BattMonitor::get_failsafe(uint8_t instance) const
{
    return instance < _num_instances ? state[instance].failsafe : Failsafe::None;
}

bool NV_BattMonitor::arming_checks(size_t buflen, char *buffer) const
{
    char text[ARMING_TEXT_SIZE];
    for (uint8_t i = 0; i < _num_instances; i++) {
        // The first battery to fail ends the check, and its text is prefixed with its number. The
        // caller's buffer is not written when all pass.
        if (drivers[i] != nullptr && !drivers[i]->arming_checks(text, sizeof(text))) {
            NV_HAL::snprintf(buffer, buflen, "Battery %d %s", i + 1, text);
            return false;
        }
    }
    return true;
}

// Once no instance is in failsafe any more, the failsafe is over: its priority, its
// flag and the notification go back to none.
bool NV_BattMonitor::reset_remaining_mask(uint16_t mask, float percent)
{
    bool ok = true;
    bool any_failsafe = false;
    for (uint8_t i = 0; i < _num_instances; i++) {
        if ((mask & (1U << i)) != 0) {
            // The reset stands before "&& ok" so that one failure does not skip the batteries
            // after it. A mask of 5 resets batteries 1 and 3; a selected instance with no driver
            // makes the result false, and bits beyond _num_instances are ignored.
            ok = (drivers[i] != nullptr && drivers[i]->reset_remaining(percent)) && ok;
        }
        // Read after the reset, so that a level it has lowered counts as lowered. Batteries
        // outside the mask are included, since one of them still in failsafe must keep the flags
        // and the priority.
        any_failsafe = any_failsafe || state[i].failsafe != Failsafe::None;
    }
    if (!any_failsafe) {
        _highest_failsafe_priority = NO_FAILSAFE_PRIORITY;
        _has_triggered_failsafe = false;
        NV_Notify::flags.battery_failsafe = false;
    }
    return ok;
}

void NV_BattMonitor::MPPT_set_powered_state(uint8_t instance, bool power_on)
{
    // Tested here so that the loop over all instances can pass through gaps without a driver.
    if (instance < _num_instances && drivers[instance] != nullptr) {
        drivers[instance]->mppt_set_powered_state(power_on);
    }
}

void NV_BattMonitor::MPPT_set_powered_state_to_all(bool power_on)
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        MPPT_set_powered_state(i, power_on);
    }
}

namespace NV {

NV_BattMonitor *battery()
{
    return NV_BattMonitor::get_singleton();
}

}  // namespace NV
