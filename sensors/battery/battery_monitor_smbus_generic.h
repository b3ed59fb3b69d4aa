#pragma once

#include "sensors/battery/battery_monitor_smbus.h"

// A gauge that follows the Smart Battery Data commands, with up to 12 cells at
// 0x3F (cell 1) down to 0x34 (cell 12). It finds out whether the pack sends packet
// error codes, and how many cells it has: all 12 are read until the pack has been
// healthy for 15 s, then only as many as answered.
class NV_BattMonitor_SMBus_Generic : public NV_BattMonitor_SMBus {
public:
    NV_BattMonitor_SMBus_Generic(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                                 NV_BattMonitor_Params &params);

protected:
    void timer() override;

private:
    // Decides once whether the pack sends packet error codes; false while it does not
    // answer.
    bool check_pec_support();
    void update_cell_count(uint32_t now);
    void read_cells(uint32_t now);

    uint8_t _cell_count = 0;
    bool _cell_count_fixed = false;
    uint32_t _cell_count_check_start_us = 0;
    uint32_t _last_cell_update_us[NV_BattMonitor::MAX_CELLS] = {};
};

// Maxell packs report their capacities halved, and their packet error codes cannot be
// trusted.
class NV_BattMonitor_SMBus_Maxell : public NV_BattMonitor_SMBus_Generic {
public:
    using NV_BattMonitor_SMBus_Generic::NV_BattMonitor_SMBus_Generic;

protected:
    uint8_t get_capacity_scaler() const override { return 2; }
};

// Rotoye packs have a second temperature sensor; the higher reading counts.
class NV_BattMonitor_SMBus_Rotoye : public NV_BattMonitor_SMBus_Generic {
public:
    static constexpr uint8_t TEMP_EXTERNAL = 0x48;

    using NV_BattMonitor_SMBus_Generic::NV_BattMonitor_SMBus_Generic;

protected:
    void read_temp() override;
};
