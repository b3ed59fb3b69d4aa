/*
 * Reads a SUI pack in two alternating phases, so that one callback does not carry all transfers.
 * One phase takes the cells and derives the pack voltage, the other takes the current, capacities,
 * temperature and serial number. Each phase keeps its own timestamp, and timer() calls the pack
 * healthy only while both are recent.
 */
#include "sensors/battery/battery_monitor_smbus_sui.h"

namespace {

constexpr uint8_t BUS_DEFAULT = 0;
// With two phases, each kind of value is refreshed every 100 ms.
constexpr uint32_t TIMER_PERIOD_US = 50000;
constexpr uint8_t RETRIES = 2;

}  // namespace

NV_BattMonitor_SMBus_SUI::NV_BattMonitor_SMBus_SUI(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                                                   NV_BattMonitor_Params &params, uint8_t cell_count)
    : NV_BattMonitor_SMBus(mon, mon_state, params, BUS_DEFAULT), _cell_count(cell_count)
{
    // Settled here, since these packs send no packet error codes.
    _pec_supported = false;
    _pec_confirmed = true;
}

void NV_BattMonitor_SMBus_SUI::init()
{
    // Without the bus there is no device and no timer is started, so `_dev` is not used by the
    // callback.
    if (open_device()) {
        _dev->set_retries(RETRIES);
        start_timer(TIMER_PERIOD_US);
    }
}

void NV_BattMonitor_SMBus_SUI::read_cell_voltages(uint32_t now)
{
    uint8_t block[BLOCK_CELLS * 2];
    // Only a complete block of 8 bytes counts. Anything shorter leaves the cells, voltage and
    // `_last_cell_read_us` as they were, and repeated failures end in an unhealthy pack.
    if (read_block(CELL_VOLTAGES, block, sizeof(block)) != sizeof(block)) {
        return;
    }
    const uint8_t in_block = _cell_count < BLOCK_CELLS ? _cell_count : BLOCK_CELLS;
    uint32_t sum_mv = 0;
    for (uint8_t i = 0; i < in_block; i++) {
        // Low byte first: 0x68, 0x10 gives 0x1068 = 4200 mV.
        const uint16_t mv = uint16_t(block[2 * i] | (block[2 * i + 1] << 8));
        _work.cell_voltages.cells[i] = mv;
        sum_mv += mv;
    }
    uint32_t pack_mv = sum_mv;
    if (_cell_count > BLOCK_CELLS) {
        const uint8_t rest = uint8_t(_cell_count - BLOCK_CELLS);
        uint16_t reported_mv;
        uint32_t rest_cell_mv;
        if (read_word(VOLTAGE, reported_mv)) {
            // The larger value is kept so that the subtraction below cannot wrap. A report of
            // 25200 mV with 16800 mV in the block leaves 8400 mV, or 4200 mV for each of the two
            // remaining cells.
            pack_mv = reported_mv > sum_mv ? reported_mv : sum_mv;
            rest_cell_mv = (pack_mv - sum_mv) / rest;
        } else {
            // Without a pack voltage the remaining cells are taken as the mean of the block, and
            // the pack voltage is extended to match: 16800 mV in four cells gives 25200 mV for
            // six.
            rest_cell_mv = sum_mv / BLOCK_CELLS;
            pack_mv = sum_mv + rest_cell_mv * rest;
        }
        for (uint8_t i = BLOCK_CELLS; i < _cell_count; i++) {
            _work.cell_voltages.cells[i] = uint16_t(rest_cell_mv);
        }
    }
    _work.voltage = float(pack_mv) * 0.001f;
    _work_info.has_cell_voltages = true;
    _last_cell_read_us = now;
}

void NV_BattMonitor_SMBus_SUI::read_current_and_rest(uint32_t now)
{
    uint8_t raw[4];
    // Read straight from the device because the four bytes come without a length byte, which
    // read_block() is not made for.
    if (_dev->read_registers(CURRENT_WIDE, raw, sizeof(raw))) {
        const int32_t milliamps =
            int32_t(uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 | uint32_t(raw[3]) << 24);
        // The sign is turned: -10000 mA from the pack is stored as 10 A.
        _work.current_amps = -float(milliamps) * 0.001f;
        // Here this timestamp belongs to the current, not the voltage; the cells have
        // `_last_cell_read_us`.
        _work.last_time_micros = now;
    }
    read_full_charge_capacity();
    read_temp();
    read_serial_number();
    read_remaining_capacity();
}

void NV_BattMonitor_SMBus_SUI::timer()
{
    const uint32_t now = now_us();
    if (_phase_cells) {
        read_cell_voltages(now);
    } else {
        read_current_and_rest(now);
    }
    _phase_cells = !_phase_cells;
    _work.healthy = now - _last_cell_read_us < STALE_US && now - _work.last_time_micros <= STALE_US;
}
