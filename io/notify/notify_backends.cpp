// The devices of the notification front end, created at start-up from the NTF_
// parameters. They live with the device drivers, which need the servo outputs.
#include "board/hal/hal.h"
#include "board/hal/i2c_device.h"
#include "io/notify/buzzer.h"
#include "io/notify/dronecan_rgb_led.h"
#include "io/notify/dshot_led.h"
#include "io/notify/is31fl3195.h"
#include "io/notify/lp5562.h"
#include "io/notify/notify.h"
#include "io/notify/pca9685_led_i2c.h"
#include "io/notify/serial_led_strings.h"
#include "io/notify/tone_alarm.h"
#include "io/notify/toshiba_led_i2c.h"

namespace {

// NTF_LED_TYPES bits.
enum LedType : uint8_t {
    // These are bit positions, not masks: a type is asked for by 1 << value.
    TOSHIBA_BUS0 = 1,
    TOSHIBA_BUS1 = 2,
    PCA9685 = 3,
    DRONECAN = 5,
    NEOPIXEL_GRB = 8,
    PROFILED = 9,
    DSHOT = 11,
    LP5562_EXTERNAL = 13,
    LP5562_INTERNAL = 14,
    IS31FL3195_EXTERNAL = 15,
    IS31FL3195_INTERNAL = 16,
    NEOPIXEL_RGB = 18,
};

// Devices of one chip, one per bus of `bus_mask` in bus order, while there is room.
template <typename Chip>
void add_on_buses(NV_Notify &notify, uint32_t bus_mask)
{
    // The room is checked before each bus, so no driver is built that could not be kept. A chip
    // that fails to start takes no slot, and the search goes on with the next bus.
    for (uint8_t bus = 0; bus < 32 && notify.num_devices() < NV_Notify::MAX_DEVICES; bus++) {
        if ((bus_mask & (1UL << bus)) != 0) {
            // add_device takes ownership and deletes the driver if it does not initialise.
            notify.add_device(new Chip(bus));
        }
    }
}

}  // namespace

void NV_Notify::init()
{
    add_backends();
}

void NV_Notify::add_backends()
{
    // A repeated call must not add the same devices twice. If no device was kept the first time,
    // the count is still 0 and a new call tries again.
    if (_num_devices != 0) {
        return;
    }
    const uint32_t types = uint32_t(_led_type.get());
    // Lower bits get their slots first. The default 0x1E007 has bits 0, 1, 2 and 13 to 16 set; bit
    // 0 lies below the loop's start and creates nothing.
    for (uint8_t bit = TOSHIBA_BUS0; bit <= NEOPIXEL_RGB && _num_devices < MAX_DEVICES; bit++) {
        if ((types & (1UL << bit)) == 0) {
            continue;
        }
        switch (bit) {
        case TOSHIBA_BUS0:
            add_device(new ToshibaLED_I2C(0));
            break;
        case TOSHIBA_BUS1:
            add_device(new ToshibaLED_I2C(1));
            break;
        case PCA9685:
            add_device(new PCA9685LED_I2C());
            break;
        case DRONECAN:
            add_device(new DroneCAN_RGB_LED());
            break;
        // Both bits create the same driver class, so setting both adds two devices.
        case NEOPIXEL_GRB:
        case NEOPIXEL_RGB:
            add_device(new NeoPixel());
            break;
        case PROFILED:
            add_device(new ProfiLED());
            break;
        case DSHOT:
            add_device(new DShotLED());
            break;
        case LP5562_EXTERNAL:
            add_on_buses<LP5562>(*this, hal.i2c->get_bus_mask_external());
            break;
        case LP5562_INTERNAL:
            add_on_buses<LP5562>(*this, hal.i2c->get_bus_mask_internal());
            break;
        case IS31FL3195_EXTERNAL:
            add_on_buses<IS31FL3195>(*this, hal.i2c->get_bus_mask_external());
            break;
        case IS31FL3195_INTERNAL:
            add_on_buses<IS31FL3195>(*this, hal.i2c->get_bus_mask_internal());
            break;
        default:
            break;  // other bits create nothing
        }
    }
    // The sound devices come last: LED drivers that fill every slot leave none for them, and the
    // buzzer may take the last one before the tone alarm.
    if (_num_devices < MAX_DEVICES) {
        add_device(new Buzzer());
    }
    if (_num_devices < MAX_DEVICES) {
        add_device(new NV_ToneAlarm());
    }
}
