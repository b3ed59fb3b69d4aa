/*
 * Declares the IST8308 driver; its constructor is private, so a caller gets one through probe(),
 * while the befriended NV_Compass_Chip can reach the constructor and init().
 */
#pragma once

#include "sensors/compass/compass_chip.h"

// The IST8308, converting continuously at 100 Hz.
class NV_Compass_IST8308 : public NV_Compass_Chip {
public:
    static NV_Compass_Backend *probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation);

private:
    friend class NV_Compass_Chip;
    NV_Compass_IST8308(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation)
        : NV_Compass_Chip(force_external, rotation), _dev(std::move(dev))
    {
    }

    bool init();
    bool configure();
    void timer();

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
};
