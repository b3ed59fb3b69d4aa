/*
 * Looks for a flow chip under the known SPI device names, identifies it and reports the result on
 * the console. detect settles on the first name that yields a device, and probe reaches the chip
 * through reg_write and reg_read, which drive chip select by hand around their transfers.
 */
#include "sensors/optical_flow/optical_flow_pixart.h"

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"

namespace {

constexpr const char *DEVICE_NAMES[] = {"pixartflow", "pixartPC15"};
constexpr uint8_t REG_PRODUCT_ID = 0x00;
constexpr uint8_t REG_RESET = 0x3A;
constexpr uint8_t RESET_VALUE = 0x5A;
constexpr uint8_t REG_ID2_3900 = 0x3F;
constexpr uint8_t REG_ID2_3901 = 0x5F;
constexpr uint8_t ID1_3900 = 0x3F;
constexpr uint8_t ID2_3900 = 0xC0;
constexpr uint8_t ID1_3901 = 0x49;
constexpr uint8_t ID2_3901 = 0xB6;
constexpr uint32_t RESET_WAIT_MS = 50;

}  // namespace

NV_OpticalFlow_Pixart *NV_OpticalFlow_Pixart::detect(NV_OpticalFlow &frontend)
{
    (void)frontend;
    if (hal.spi == nullptr) {
        return nullptr;
    }
    for (const char *name : DEVICE_NAMES) {
        NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = hal.spi->get_device(name);
        if (!dev) {
            continue;
        }
        const char *chip = probe(*dev);
        if (chip == nullptr) {
            console_printf("Not a recognised device\n");
        } else {
            console_printf("Pixart %s: no firmware image and register tables\n", chip);
        }
        // Ends the search whatever the probe said; the second name is tried only when the first
        // yields no device.
        return nullptr;
    }
    return nullptr;
}

const char *NV_OpticalFlow_Pixart::probe(NV_HAL::SPIDevice &dev)
{
    // Held across the reset, the wait and both reads, so no other user of the semaphore comes
    // between them.
    WITH_SEMAPHORE(dev.get_semaphore());
    reg_write(dev, REG_RESET, RESET_VALUE);
    hal.scheduler->delay(RESET_WAIT_MS);
    const uint8_t id1 = reg_read(dev, REG_PRODUCT_ID);
    // The second identity register depends on the first answer: 0x3F leads to REG_ID2_3900, and
    // any other value to REG_ID2_3901.
    const uint8_t id2 = reg_read(dev, id1 == ID1_3900 ? REG_ID2_3900 : REG_ID2_3901);
    // On both known chips the second identity is the complement of the first (0x3F and 0xC0, 0x49
    // and 0xB6), so the last two numbers printed match.
    console_printf("id1=0x%02x id2=0x%02x ~id1=0x%02x\n", unsigned(id1), unsigned(id2), unsigned(uint8_t(~id1)));
    if (id1 == ID1_3900 && id2 == ID2_3900) {
        return "3900";
    }
    if (id1 == ID1_3901 && id2 == ID2_3901) {
        return "3901";
    }
    return nullptr;
}

void NV_OpticalFlow_Pixart::reg_write(NV_HAL::SPIDevice &dev, uint8_t reg, uint8_t value)
{
    dev.set_chip_select(true);
    // The top bit marks a write: register 0x3A goes out as 0xBA, while reg_read sends the address
    // unchanged.
    const uint8_t address = uint8_t(reg | 0x80);
    dev.transfer(&address, 1, nullptr, 0);
    hal.scheduler->delay_microseconds(300);
    dev.transfer(&value, 1, nullptr, 0);
    dev.set_chip_select(false);
    hal.scheduler->delay_microseconds(120);
}

uint8_t NV_OpticalFlow_Pixart::reg_read(NV_HAL::SPIDevice &dev, uint8_t reg)
{
    uint8_t value = 0;
    dev.set_chip_select(true);
    dev.transfer(&reg, 1, nullptr, 0);
    hal.scheduler->delay_microseconds(35);
    dev.transfer(nullptr, 0, &value, 1);
    dev.set_chip_select(false);
    hal.scheduler->delay_microseconds(200);
    return value;
}
