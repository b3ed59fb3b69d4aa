/*
 * Hands colours from the caller to an I2C LED chip through a periodic bus callback. hw_set_rgb
 * only stores the colour and sets a flag; write_if_changed later picks it up and calls
 * write_colour. init must succeed first, as it obtains the device that the register helpers use.
 */
#include "io/notify/i2c_rgb_led.h"

#include "board/hal/hal.h"

namespace {
// The bus's own retries once the chip has started.
constexpr uint8_t RUNNING_RETRIES = 2;
}  // namespace

I2CRGBLed::I2CRGBLed(const Levels &levels, uint8_t bus, uint8_t address, uint8_t startup_retries)
    : RGBLed(levels), bus(bus), address(address), startup_retries(startup_retries)
{
}

bool I2CRGBLed::init()
{
    dev = hal.i2c->get_device(bus, address, BUS_CLOCK);
    if (!dev) {
        return false;
    }
    // Must precede start_chip, which runs with the start-up retry count; the running count
    // replaces it afterwards.
    dev->set_retries(startup_retries);
    if (!start_chip()) {
        return false;
    }
    dev->set_retries(RUNNING_RETRIES);
    return dev->register_periodic_callback(WRITE_PERIOD_US, FUNCTOR_BIND_MEMBER(&I2CRGBLed::write_if_changed, I2CRGBLed)) !=
           nullptr;
}

bool I2CRGBLed::write_register(uint8_t reg, uint8_t value)
{
    WITH_SEMAPHORE(dev->get_semaphore());
    return dev->write_register(reg, value);
}

bool I2CRGBLed::read_register(uint8_t reg, uint8_t &value)
{
    WITH_SEMAPHORE(dev->get_semaphore());
    return dev->read_registers(reg, &value, 1);
}

bool I2CRGBLed::write_block(const uint8_t *bytes, uint32_t length)
{
    WITH_SEMAPHORE(dev->get_semaphore());
    return dev->transfer(bytes, length, nullptr, 0);
}

bool I2CRGBLed::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    WITH_SEMAPHORE(colour_sem);
    red = r;
    green = g;
    blue = b;
    changed = true;
    return true;
}

void I2CRGBLed::write_if_changed()
{
    uint8_t r, g, b;
    {
        // Copies the colour under the lock and releases it before writing, so hw_set_rgb does not
        // wait for write_colour.
        WITH_SEMAPHORE(colour_sem);
        if (!changed) {
            return;
        }
        r = red;
        g = green;
        b = blue;
        changed = false;
    }
    if (!write_colour(r, g, b)) {
        WITH_SEMAPHORE(colour_sem);
        // Marks the colour again so the next callback retries, with whatever colour is newest by
        // then.
        changed = true;
    }
}
