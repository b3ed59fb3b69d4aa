#pragma once

#include "sensors/compass/compass_chip.h"

// The IST8310 on I2C: one conversion started at a time, read 10 ms later.
class NV_Compass_IST8310 : public NV_Compass_Chip {
public:
    static NV_Compass_Backend *probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation);

private:
    friend class NV_Compass_Chip;
    NV_Compass_IST8310(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation)
        : NV_Compass_Chip(force_external, rotation), _dev(std::move(dev))
    {
    }

    bool init();
    void start_conversion();
    void timer();

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
    NV_HAL::Device::PeriodicHandle _periodic_handle = nullptr;
    // The last start of a conversion failed: the next call only starts one.
    bool _ignore_next_sample = false;
};
