/*
 * Reads a NeoDesign pack from the bus thread's timer() into the working copy. Each tick reads the
 * cells and takes their sum as the pack voltage, and asks for the pack's own voltage word only
 * when a cell or the cell count is missing. Either source refreshes the timestamp and health, on
 * which the later reads of charge and temperature depend.
 */
#include "sensors/battery/battery_monitor_smbus_neodesign.h"

namespace {

constexpr uint8_t BUS_DEFAULT = 0;

}  // namespace

NV_BattMonitor_SMBus_NeoDesign::NV_BattMonitor_SMBus_NeoDesign(NV_BattMonitor &mon,
                                                               NV_BattMonitor::BattMonitor_State &mon_state,
                                                               NV_BattMonitor_Params &params)
    : NV_BattMonitor_SMBus(mon, mon_state, params, BUS_DEFAULT)
{
    // Both flags are set up front, so no tick is spent finding out about packet error codes.
    _pec_supported = true;
    _pec_confirmed = true;
}

bool NV_BattMonitor_SMBus_NeoDesign::read_cells(float &voltage)
{
    // The count is asked for until it is nonzero and then kept. While it is 0, read_cells()
    // reports failure and timer() falls back to the voltage word.
    if (_cell_count == 0) {
        uint16_t count;
        if (!read_word(CELL_COUNT, count)) {
            return false;
        }
        // The limit is applied before narrowing to 8 bits: a reported 260 becomes 10, where a bare
        // cast would give 4.
        _cell_count = uint8_t(count < MAX_CELLS ? count : MAX_CELLS);
    }
    bool all_read = _cell_count > 0;
    uint32_t sum_mv = 0;
    for (uint8_t i = 0; i < _cell_count; i++) {
        uint16_t mv;
        if (read_word(uint8_t(CELL_FIRST + i), mv)) {
            _work.cell_voltages.cells[i] = mv;
            _work_info.has_cell_voltages = true;
            sum_mv += mv;
        } else {
            // A failed cell keeps its earlier value, but the sum is then too low to serve as the
            // pack voltage.
            all_read = false;
        }
    }
    voltage = float(sum_mv) * 0.001f;
    return all_read;
}

void NV_BattMonitor_SMBus_NeoDesign::timer()
{
    const uint32_t now = now_us();
    float voltage;
    bool voltage_ok = read_cells(voltage);
    uint16_t mv;
    if (!voltage_ok && read_word(VOLTAGE, mv)) {
        // Replaces a partial sum, or the value read_cells() left unset when it returned early.
        voltage = float(mv) * 0.001f;
        voltage_ok = true;
    }
    if (voltage_ok) {
        _work.voltage = voltage;
        _work.last_time_micros = now;
        _work.healthy = true;
    }
    if (voltage_stale(now)) {
        return;
    }
    read_charge_and_temperature();
}
