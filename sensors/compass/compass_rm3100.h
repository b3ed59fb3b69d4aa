#pragma once

#include "sensors/compass/compass_chip.h"

// The RM3100: continuous measurement of all three axes at 200 cycles, 24-bit results.
class NV_Compass_RM3100 : public NV_Compass_Chip {
public:
    static NV_Compass_Backend *probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation);

private:
    friend class NV_Compass_Chip;
    NV_Compass_RM3100(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation)
        : NV_Compass_Chip(force_external, rotation), _dev(std::move(dev))
    {
    }

    bool init();
    bool check_cycle_counts();
    bool configure();
    void timer();

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
};
