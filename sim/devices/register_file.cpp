#include "sim/devices/register_file.h"

namespace sim::devices {

uint8_t RegisterFile::bus_read(uint8_t reg)
{
    read_count[reg]++;
    return regs[reg];
}

void RegisterFile::bus_write(uint8_t reg, uint8_t value)
{
    write_count[reg]++;
    if (read_only[reg]) {
        return;
    }
    regs[reg] = value;
    on_write(reg, value);
}

}  // namespace sim::devices
