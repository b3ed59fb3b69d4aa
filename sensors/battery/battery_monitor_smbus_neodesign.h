#pragma once

#include "sensors/battery/battery_monitor_smbus.h"

// A NeoDesign pack: always with packet error codes, its cell count at 0x5C (at most
// 10) and its cells from 0x30; the pack voltage is the sum of the cells when all of
// them answered.
class NV_BattMonitor_SMBus_NeoDesign : public NV_BattMonitor_SMBus {
public:
    static constexpr uint8_t CELL_COUNT = 0x5C;
    static constexpr uint8_t CELL_FIRST = 0x30;
    static constexpr uint8_t MAX_CELLS = 10;

    NV_BattMonitor_SMBus_NeoDesign(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                                   NV_BattMonitor_Params &params);

protected:
    void timer() override;

private:
    // The pack voltage from the cells; false unless every cell answered.
    bool read_cells(float &voltage);

    uint8_t _cell_count = 0;
};
