#pragma once

#include "sensors/compass/compass_chip.h"

// The BMM150 in normal mode at 30 Hz. Its raw readings are compensated with the trim
// values stored in the chip, by the maker's integer formula.
class NV_Compass_BMM150 : public NV_Compass_Chip {
public:
    static NV_Compass_Backend *probe(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation);

    // The chip's trim values.
    struct Trims {
        int8_t x1, y1, x2, y2;
        int16_t z2, z3, z4;
        uint16_t z1, xyz1;
        int8_t xy2;
        uint8_t xy1;
    };

private:
    friend class NV_Compass_Chip;
    NV_Compass_BMM150(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external, Rotation rotation)
        : NV_Compass_Chip(force_external, rotation), _dev(std::move(dev))
    {
    }

    bool init();
    bool power_up_and_check_id();
    bool load_trims();
    bool reset();
    void timer();

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
    Trims _trims{};
    uint32_t _last_read_ms = 0;
};
