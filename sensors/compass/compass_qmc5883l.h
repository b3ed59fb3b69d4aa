/*
 * Declares a driver that is created through probe: its constructor and init are private but open
 * to NV_Compass_Chip by friendship, and init puts timer on the device's periodic callback.
 */
#pragma once

#include "sensors/compass/compass_chip.h"

// The QMC5883L, converting continuously at 100 Hz in its +-8 gauss range.
class NV_Compass_QMC5883L : public NV_Compass_Chip {
public:
    static NV_Compass_Backend *probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation);

private:
    friend class NV_Compass_Chip;
    NV_Compass_QMC5883L(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation)
        : NV_Compass_Chip(force_external, rotation), _dev(std::move(dev))
    {
    }

    bool init();
    bool check_whoami();
    bool configure();
    void timer();

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
};
