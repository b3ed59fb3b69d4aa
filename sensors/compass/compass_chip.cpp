/*
 * Holds the steps that drivers of bus compasses share: claiming a slot and labelling it, a reset
 * confirmed by reading the chip back, and a data read that goes ahead only when the chip reports a
 * sample.
 */
#include "sensors/compass/compass_chip.h"

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"

bool NV_Compass_Chip::register_chip(uint32_t bus_id)
{
    // The setters below work on _instance, so they run only once registration has granted a slot.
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

bool NV_Compass_Chip::soft_reset(NV_HAL::Device &dev, uint8_t reg, uint8_t reset_bit, uint8_t attempts,
                                 uint16_t wait_ms, uint16_t failed_write_wait_ms)
{
    for (uint8_t i = 0; i < attempts; i++) {
        if (!dev.write_register(reg, reset_bit)) {
            hal.scheduler->delay(failed_write_wait_ms);
            continue;
        }
        hal.scheduler->delay(wait_ms);
        uint8_t value = 0xFF;
        // A failed read counts like a bit still set: either uses up one attempt, and the reset is
        // written again.
        if (dev.read_registers(reg, &value, 1) && (value & reset_bit) == 0) {
            return true;
        }
    }
    return false;
}

bool NV_Compass_Chip::read_when_ready(NV_HAL::Device &dev, uint8_t status_reg, uint8_t ready_mask, uint8_t data_reg,
                                      uint8_t *data, uint32_t n)
{
    uint8_t status = 0;
    // The order matters: data registers are left untouched unless the status read succeeded and
    // showed a ready bit.
    return dev.read_registers(status_reg, &status, 1) && (status & ready_mask) != 0 &&
           dev.read_registers(data_reg, data, n);
}
