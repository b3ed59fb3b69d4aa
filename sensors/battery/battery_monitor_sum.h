#pragma once

#include "sensors/battery/battery_monitor_backend.h"

// The combination of other monitors: the mean voltage and the summed current of the
// healthy instances in SUM_MASK, or of every instance after this one when the mask is 0.
class NV_BattMonitor_Sum : public NV_BattMonitor_Backend {
public:
    NV_BattMonitor_Sum(NV_BattMonitor &mon, NV_BattMonitor::BattMonitor_State &mon_state,
                       NV_BattMonitor_Params &params, uint8_t instance);

    void read() override;
    bool has_current() const override { return _has_current; }
    bool has_consumed_energy() const override { return has_current(); }

    static const NV_Param::GroupInfo var_info[];

private:
    bool combines(uint8_t instance) const;

    NV_Int16 _sum_mask;  // SUM_MASK
    uint8_t _instance;
    bool _has_current = false;
};
