#include "sensors/compass/compass_chip.h"

#include "board/chibios/raw_console.h"

bool NV_Compass_Chip::register_chip(uint32_t bus_id)
{
    if (!register_compass(int32_t(bus_id), _instance)) {
        return false;
    }
    set_dev_id(_instance, bus_id);
    set_rotation(_instance, _rotation);
    if (_force_external) {
        set_external(_instance, true);
    }
    return true;
}

void NV_Compass_Chip::announce_found(const char *name, const NV_HAL::Device &dev)
{
    console_printf("%s found on bus %u id %u address 0x%02x\n", name, unsigned(dev.bus_num()),
                   unsigned(dev.get_bus_id()), unsigned(dev.get_bus_address()));
}
