#include "sim/devices/test_chip.h"

namespace sim::devices {

TestChip::TestChip()
{
    set(REG_WHOAMI, WHOAMI);
    set_read_only(REG_WHOAMI);
    set_read_only(REG_SAMPLE_L);
    set_read_only(REG_SAMPLE_H);
}

// Reading the low byte latches a new sample into both bytes.
uint8_t TestChip::bus_read(uint8_t reg)
{
    if (reg == REG_SAMPLE_L) {
        sample_count++;
        set(REG_SAMPLE_L, uint8_t(sample_count));
        set(REG_SAMPLE_H, uint8_t(sample_count >> 8));
    }
    return RegisterFile::bus_read(reg);
}

}  // namespace sim::devices
