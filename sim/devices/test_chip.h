// A small register chip for showing and testing the bus framework end to end: an
// identity register, a configuration register the driver keeps, and a 16-bit sample
// counter that advances on every read of its low byte.
#pragma once

#include <stdint.h>

#include "sim/devices/register_file.h"

namespace sim::devices {

class TestChip : public RegisterFile {
public:
    static constexpr uint8_t REG_WHOAMI = 0x0F;
    static constexpr uint8_t REG_CONFIG = 0x10;
    static constexpr uint8_t REG_SAMPLE_L = 0x20;
    static constexpr uint8_t REG_SAMPLE_H = 0x21;
    static constexpr uint8_t WHOAMI = 0x5A;

    TestChip();

    uint8_t bus_read(uint8_t reg) override;

    // The chip loses its configuration (a brown-out, say), behind the driver's back.
    void reset_config(uint8_t value) { set(REG_CONFIG, value); }
    uint16_t samples() const { return sample_count; }

private:
    uint16_t sample_count = 0;
};

}  // namespace sim::devices
