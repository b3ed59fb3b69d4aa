/*
 * Reads a standard smart battery gauge from the bus thread's timer() and fills the working copy
 * `_work` and `_work_info`. The first ticks only settle whether the pack sends packet error codes;
 * until that is answered nothing else is read. After that a tick reads the pack voltage first,
 * because the cell count and the staleness check both depend on the health it sets, then the
 * cells, and last the charge, temperature, serial number and cycles.
 */
#include "sensors/battery/battery_monitor_smbus_generic.h"

#include <string.h>

namespace {

// Passed to the base class as the usual bus for these packs.
constexpr uint8_t BUS_DEFAULT = 1;
// Healthy this long with the same cells and the cell count is taken as known.
constexpr uint32_t CELL_COUNT_STABLE_US = 15000000;
// Packs of this maker report a specification version with PEC but do not send it.
constexpr char PEC_LESS_MAKER[] = "Hitachi maxell";
// Compared with bits 4-7 of the specification word: 0x0031 gives (0x31 >> 4) & 0x0F = 3, which is
// enough for packet error codes.
constexpr uint8_t SPECIFICATION_VERSION_WITH_PEC = 3;

// Indexed by cell, so the commands run downwards: cell 1 is index 0 at 0x3F, cell 12 is index 11
// at 0x34.
constexpr uint8_t smbus_cell_ids[NV_BattMonitor::MAX_CELLS] = {0x3F, 0x3E, 0x3D, 0x3C, 0x3B, 0x3A,
                                                                0x39, 0x38, 0x37, 0x36, 0x35, 0x34};

// A cell position that is not fitted may still answer, so an answer of 0 or the unknown marker
// does not count as a cell and cannot raise the cell count.
bool cell_value_valid(uint16_t mv)
{
    return mv != 0 && mv != NV_BattMonitor::CELL_UNKNOWN;
}

}  // namespace

NV_BattMonitor_SMBus_Generic::NV_BattMonitor_SMBus_Generic(NV_BattMonitor &mon,
                                                           NV_BattMonitor::BattMonitor_State &mon_state,
                                                           NV_BattMonitor_Params &params)
    : NV_BattMonitor_SMBus(mon, mon_state, params, BUS_DEFAULT)
{
}

bool NV_BattMonitor_SMBus_Generic::check_pec_support()
{
    uint16_t info;
    if (!read_word(SPECIFICATION_INFO, info)) {
        return false;
    }
    const uint8_t version = uint8_t((info >> 4) & 0x0F);
    uint8_t name[BLOCK_MAX + 1] = {};
    const uint8_t length = read_block(MANUFACTURE_NAME, name, BLOCK_MAX);
    // The length is compared first, without the terminating zero, so a longer name that merely
    // begins with the maker's text does not match.
    const bool pec_less_maker = length == sizeof(PEC_LESS_MAKER) - 1 && memcmp(name, PEC_LESS_MAKER, length) == 0;
    _pec_supported = version >= SPECIFICATION_VERSION_WITH_PEC && !pec_less_maker;
    // Set only after the specification word was read; a silent pack leaves it false and the next
    // tick asks again.
    _pec_confirmed = true;
    return true;
}

void NV_BattMonitor_SMBus_Generic::update_cell_count(uint32_t now)
{
    if (_cell_count_fixed) {
        return;
    }
    // A drop in health restarts the wait, so the 15 s must be healthy without a break. A start
    // time of 0 means the wait has not begun.
    if (!_work.healthy) {
        _cell_count_check_start_us = 0;
        return;
    }
    if (_cell_count_check_start_us == 0) {
        _cell_count_check_start_us = now;
    } else if (now - _cell_count_check_start_us > CELL_COUNT_STABLE_US) {
        _cell_count_fixed = true;
    }
}

void NV_BattMonitor_SMBus_Generic::read_cells(uint32_t now)
{
    // Before the count is fixed all positions are tried, so a cell that answers late is still
    // found. With a 4-cell pack indexes 0 to 3 answer, `_cell_count` grows to 4, and once fixed
    // the other eight reads are dropped.
    const uint8_t count = _cell_count_fixed ? _cell_count : NV_BattMonitor::MAX_CELLS;
    for (uint8_t i = 0; i < count; i++) {
        uint16_t mv;
        if (read_word(smbus_cell_ids[i], mv) && cell_value_valid(mv)) {
            _work.cell_voltages.cells[i] = mv;
            _last_cell_update_us[i] = now;
            _work_info.has_cell_voltages = true;
            if (!_cell_count_fixed && i >= _cell_count) {
                // The count follows the highest index that answered, so a cell that missed its
                // read below it does not shorten the pack.
                _cell_count = uint8_t(i + 1);
            }
        } else if (now - _last_cell_update_us[i] > STALE_US) {
            // A missed read keeps the last value for up to STALE_US; only then is the cell marked
            // unknown. The unsigned difference stays right when the 32-bit microsecond counter
            // wraps.
            _work.cell_voltages.cells[i] = NV_BattMonitor::CELL_UNKNOWN;
        }
    }
}

void NV_BattMonitor_SMBus_Generic::timer()
{
    if (!_pec_confirmed && !check_pec_support()) {
        return;
    }
    const uint32_t now = now_us();
    uint16_t mv;
    if (read_word(VOLTAGE, mv)) {
        _work.voltage = float(mv) * 0.001f;
        _work.last_time_micros = now;
        _work.healthy = true;
    }
    update_cell_count(now);
    read_cells(now);
    // Without a recent voltage the pack counts as unhealthy, and the remaining reads are spared.
    if (voltage_stale(now)) {
        return;
    }
    read_charge_and_temperature();
    read_serial_number();
    read_cycle_count();
}

void NV_BattMonitor_SMBus_Rotoye::read_temp()
{
    float internal = 0.0f;
    float external = 0.0f;
    const bool internal_ok = read_temperature(TEMP, internal);
    const bool external_ok = read_temperature(TEMP_EXTERNAL, external);
    if (internal_ok && external_ok) {
        update_temperature(true, internal > external ? internal : external);
    } else {
        // With one sensor answering, its value is used alone. With neither, the first argument is
        // false and the temperature passed along is no reading.
        update_temperature(internal_ok || external_ok, internal_ok ? internal : external);
    }
}
