#pragma once

#include "sensors/battery/battery_monitor_smbus.h"

// A SUI pack of 3 or 6 cells, without packet error codes. Its callback runs every
// 50 ms and alternates: the cells (a block of four cells at 0x28; the fifth and sixth
// of a 6-cell pack share what the pack voltage leaves), then the current (four bytes
// at 0x2A without a length byte) and the rest.
class NV_BattMonitor_SMBus_SUI : public NV_BattMonitor_SMBus {
public:
    static constexpr uint8_t CELL_VOLTAGES = 0x28;
    static constexpr uint8_t CURRENT_WIDE = 0x2A;
    static constexpr uint8_t BLOCK_CELLS = 4;

    NV_BattMonitor_SMBus_SUI(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                             NV_BattMonitor_Params &params, uint8_t cell_count);

    void init() override;

protected:
    void timer() override;

private:
    void read_cell_voltages(uint32_t now);
    void read_current_and_rest(uint32_t now);

    const uint8_t _cell_count;
    bool _phase_cells = true;
    uint32_t _last_cell_read_us = 0;
};
