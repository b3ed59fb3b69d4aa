/*
 * Reads a smart battery over I2C from a periodic callback and passes the results to the main
 * thread. A tick takes in the capacity setting, runs timer() on a working state without the lock,
 * then publishes a copy under the semaphore. read() moves the published copy into the instance's
 * state and writes the pack's serial number and full capacity into the parameters. The capacity
 * setting travels back to the callback the same way, to turn remaining charge into consumed
 * charge.
 */
#include "sensors/battery/battery_monitor_smbus.h"

#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "core/crc/crc.h"

namespace {

constexpr uint32_t BUS_CLOCK_HZ = 100000;
constexpr uint32_t TRANSFER_TIMEOUT_MS = 20;
constexpr uint32_t TIMER_PERIOD_US = 100000;
// Kelvin at 0 degrees Celsius.
constexpr float KELVIN_OFFSET = 273.15f;

void mark_cells_unknown(NV_BattMonitor::BattMonitor_State &s)
{
    for (uint16_t &cell : s.cell_voltages.cells) {
        cell = NV_BattMonitor::CELL_UNKNOWN;
    }
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_BattMonitor_SMBus::var_info[] = {
    PARAM_ROW("I2C_BUS", 10, NV_BattMonitor_SMBus, _bus, 0),
    PARAM_ROW("I2C_ADDR", 11, NV_BattMonitor_SMBus, _address, DEFAULT_ADDRESS),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_BattMonitor_SMBus::NV_BattMonitor_SMBus(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                                           NV_BattMonitor_Params &params, uint8_t bus_default)
    : NV_BattMonitor_Backend(mon, mon_state, params)
{
    NV_Param::setup_object_defaults(this, var_info);
    // Has to follow setup_object_defaults(), which would otherwise put the table's bus 0 over the
    // caller's default.
    _bus.set_default(int8_t(bus_default));
    _state.var_info = var_info;
    // Filled from the pack.
    _params._serial_number.set(-1);
    // Zero also holds back read_remaining_capacity(), which works out no consumption until a
    // capacity is known.
    _params._pack_capacity.set(0);
    // Both copies are marked, since read() may copy the published one before the first tick has
    // replaced it.
    mark_cells_unknown(_work);
    mark_cells_unknown(_published);
}

bool NV_BattMonitor_SMBus::open_device()
{
    if (hal.i2c == nullptr) {
        return false;
    }
    _dev = hal.i2c->get_device(uint8_t(_bus.get()), uint8_t(_address.get()), BUS_CLOCK_HZ, true, TRANSFER_TIMEOUT_MS);
    return _dev != nullptr;
}

// Needs a successful open_device() first, as _dev is used without a null check.
void NV_BattMonitor_SMBus::start_timer(uint32_t period_us)
{
    _dev->register_periodic_callback(period_us, Functor::bind<NV_BattMonitor_SMBus, &NV_BattMonitor_SMBus::timer_tick>(this));
}

// A pack that never answers leaves the instance unhealthy.
void NV_BattMonitor_SMBus::init()
{
    if (open_device()) {
        start_timer(TIMER_PERIOD_US);
    }
}

// The semaphore is held for the copies but not during timer(), whose bus transfers may take up to
// 20 ms each to time out and would stall read() for that long.
void NV_BattMonitor_SMBus::timer_tick()
{
    {
        WITH_SEMAPHORE(_sem);
        _capacity_mah = _shared_capacity_mah;
    }
    timer();
    WITH_SEMAPHORE(_sem);
    _published = _work;
    _published_info = _work_info;
}

// The pack's serial number and full capacity become its BATTn_SERIAL_NUM and
// BATTn_CAPACITY, announced to the ground station but not saved.
void NV_BattMonitor_SMBus::read()
{
    {
        WITH_SEMAPHORE(_sem);
        _state.cell_voltages = _published.cell_voltages;
        _state.voltage = _published.voltage;
        _state.current_amps = _published.current_amps;
        _state.consumed_mah = _published.consumed_mah;
        _state.last_time_micros = _published.last_time_micros;
        _state.temperature = _published.temperature;
        _state.temperature_time = _published.temperature_time;
        _state.healthy = _published.healthy;
        _info = _published_info;
        // Handed over before the update below, so a capacity learned in this call reaches the
        // callback after the next read().
        _shared_capacity_mah = _params._pack_capacity.get();
    }
    // -1 means not read yet. Comparing first avoids a notification on each call; a different value
    // set by hand is overwritten by the pack's.
    if (_info.serial_number != -1 && _info.serial_number != _params._serial_number.get()) {
        _params._serial_number.set_and_notify(_info.serial_number);
    }
    if (_info.full_charge_capacity != 0 && int32_t(_info.full_charge_capacity) != _params._pack_capacity.get()) {
        _params._pack_capacity.set_and_notify(_info.full_charge_capacity);
    }
}

bool NV_BattMonitor_SMBus::get_cycle_count(uint16_t &cycles) const
{
    if (!_info.has_cycle_count) {
        return false;
    }
    cycles = _info.cycle_count;
    return true;
}

// The checksum covers the bytes as they appear on the bus, including the address byte with its
// read/write bit: address 0x0B enters as 0x16 and, for a read, again as 0x17 after the command.
uint8_t NV_BattMonitor_SMBus::get_PEC(uint8_t address, uint8_t command, bool reading, const uint8_t *data,
                                      uint8_t length)
{
    uint8_t crc = 0;
    crc = crc8_dvb(crc, uint8_t(address << 1), 0x07);
    crc = crc8_dvb(crc, command, 0x07);
    if (reading) {
        crc = crc8_dvb(crc, uint8_t((address << 1) | 1), 0x07);
    }
    for (uint8_t i = 0; i < length; i++) {
        crc = crc8_dvb(crc, data[i], 0x07);
    }
    return crc;
}

// Words arrive low byte first, so 0x34 0x12 gives 0x1234. On a failed transfer or checksum the
// caller's value is left untouched.
bool NV_BattMonitor_SMBus::read_word(uint8_t command, uint16_t &value) const
{
    uint8_t buffer[3];
    const uint8_t length = _pec_supported ? 3 : 2;
    if (!_dev->read_registers(command, buffer, length)) {
        return false;
    }
    if (_pec_supported && get_PEC(uint8_t(_address.get()), command, true, buffer, 2) != buffer[2]) {
        return false;
    }
    value = uint16_t(buffer[0] | (buffer[1] << 8));
    return true;
}

// The length byte is read alone first, so that the whole block is read in one transfer
// of the right size; a pack that changes the length between the two is not believed.
uint8_t NV_BattMonitor_SMBus::read_block(uint8_t command, uint8_t *data, uint8_t max_length) const
{
    uint8_t length;
    if (max_length > BLOCK_MAX || !_dev->read_registers(command, &length, 1) || length == 0 || length > max_length) {
        return 0;
    }
    // Room for the length byte, the data and the checksum; a 4-byte block with a checksum is a
    // 6-byte transfer.
    uint8_t buffer[BLOCK_MAX + 2];
    const uint8_t transfer_length = uint8_t(length + 1 + (_pec_supported ? 1 : 0));
    if (!_dev->read_registers(command, buffer, transfer_length) || buffer[0] != length) {
        return 0;
    }
    // The length byte is part of the checksummed data, hence length + 1.
    if (_pec_supported && get_PEC(uint8_t(_address.get()), command, true, buffer, uint8_t(length + 1)) !=
                              buffer[length + 1]) {
        return 0;
    }
    memcpy(data, &buffer[1], length);
    return length;
}

// The 32-bit value wraps after about 71.6 minutes, so times from it are to be compared by unsigned
// difference, as voltage_stale() does.
uint32_t NV_BattMonitor_SMBus::now_us()
{
    return uint32_t(NV_HAL::micros64());
}

// Clears the health flag once the last voltage is older than STALE_US, but never sets it again.
bool NV_BattMonitor_SMBus::voltage_stale(uint32_t now)
{
    if (now - _work.last_time_micros > STALE_US) {
        _work.healthy = false;
        return true;
    }
    return false;
}

// The pack reports tenths of a kelvin: 2982 is 298.2 K, or 25.05 degrees Celsius.
bool NV_BattMonitor_SMBus::read_temperature(uint8_t command, float &celsius) const
{
    uint16_t value;
    if (!read_word(command, value)) {
        return false;
    }
    celsius = float(value) * 0.1f - KELVIN_OFFSET;
    return true;
}

// A failed read keeps the last temperature and its flag until that value is older than STALE_US,
// so a single bus error does not make the temperature vanish.
void NV_BattMonitor_SMBus::update_temperature(bool ok, float celsius)
{
    const uint32_t now_ms = NV_HAL::millis();
    if (ok) {
        _work.temperature = celsius;
        _work.temperature_time = now_ms;
        _work_info.has_temperature = true;
    } else if (now_ms - _work.temperature_time > STALE_US / 1000U) {
        _work_info.has_temperature = false;
    }
}

void NV_BattMonitor_SMBus::read_temp()
{
    float celsius = 0.0f;
    const bool ok = read_temperature(TEMP, celsius);
    update_temperature(ok, celsius);
}

// The word is signed milliamps, negative while discharging, whereas the state counts discharge as
// positive: 0xFA24 is -1500 mA and becomes 1.5 A. The int16_t cast is what preserves the sign.
void NV_BattMonitor_SMBus::read_current()
{
    uint16_t value;
    if (read_word(CURRENT, value)) {
        _work.current_amps = -float(int16_t(value)) * 0.001f;
    }
}

// A full capacity first read here does not affect the remaining charge in the same tick; it has to
// pass through read() and the parameter first.
void NV_BattMonitor_SMBus::read_charge_and_temperature()
{
    read_current();
    read_full_charge_capacity();
    read_remaining_capacity();
    read_temp();
}

// Zero doubles as not read yet, so a pack that answers 0 is asked again on the next call.
void NV_BattMonitor_SMBus::read_full_charge_capacity()
{
    uint16_t value;
    if (_work_info.full_charge_capacity == 0 && read_word(FULL_CHARGE_CAPACITY, value)) {
        _work_info.full_charge_capacity = uint16_t(value * get_capacity_scaler());
    }
}

// The gauge's own remaining capacity gives the charge used out of BATTn_CAPACITY.
void NV_BattMonitor_SMBus::read_remaining_capacity()
{
    uint16_t value;
    if (_capacity_mah > 0 && read_word(REMAINING_CAPACITY, value)) {
        const float remaining = float(value) * float(get_capacity_scaler());
        const float consumed = float(_capacity_mah) - remaining;
        // With a capacity of 5000 mAh and 3200 remaining, 1800 is consumed; a gauge reading above
        // the capacity gives 0, not a negative charge.
        _work.consumed_mah = consumed > 0.0f ? consumed : 0.0f;
    }
}

void NV_BattMonitor_SMBus::read_serial_number()
{
    uint16_t value;
    if (_work_info.serial_number == -1 && read_word(SERIAL, value)) {
        _work_info.serial_number = value;
    }
}

// Has its own flag because 0 is a valid count for a new pack and could not mark a missing one.
void NV_BattMonitor_SMBus::read_cycle_count()
{
    uint16_t value;
    if (!_work_info.has_cycle_count && read_word(CYCLE_COUNT, value)) {
        _work_info.cycle_count = value;
        _work_info.has_cycle_count = true;
    }
}
