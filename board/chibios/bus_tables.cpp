#include "board/chibios/bus_tables.h"

#include "board/chibios/spi_device.h"

namespace ChibiOS {

namespace {

constexpr uint32_t MHZ = 1000000;
constexpr uint32_t KHZ = 1000;

constexpr uint8_t dma1(uint8_t stream)
{
    return stream;
}
constexpr uint8_t dma2(uint8_t stream)
{
    return uint8_t(8 + stream);
}

}  // namespace

SPIDesc SPIDeviceManager::device_table[SPI_DEVICE_COUNT] = {
    {"bmi270", 0, 1, mcu::line(mcu::PORT_B, 4), 3, 10 * MHZ, 10 * MHZ, {}, {}},
    {"icm42688", 1, 1, mcu::line(mcu::PORT_C, 3), 3, 2 * MHZ, 16 * MHZ, {}, {}},
    {"bmp280", 1, 2, mcu::line(mcu::PORT_B, 12), 3, 1 * MHZ, 8 * MHZ, {}, {}},
    {"lps22h", 0, 2, mcu::line(mcu::PORT_A, 4), 3, 1 * MHZ, 10 * MHZ, {}, {}},
    {"sdcard", 2, 1, mcu::line(mcu::PORT_C, 13), 0, 400 * KHZ, 25 * MHZ, {}, {}},
};

const SPIBusDesc spi_bus_table[SPI_BUS_COUNT] = {
    {1, 1, dma2(3), dma2(0), mcu::line(mcu::PORT_A, 5)},
    {2, 2, dma1(4), dma1(3), mcu::line(mcu::PORT_B, 13)},
    {3, 3, dma1(5), dma1(2), mcu::line(mcu::PORT_C, 10)},
};

const I2CBusDesc i2c_bus_table[I2C_BUS_COUNT] = {
    {1, dma1(0), dma1(6), mcu::line(mcu::PORT_B, 6), mcu::line(mcu::PORT_B, 7)},
    {2, dma1(3), dma1(7), mcu::line(mcu::PORT_B, 10), mcu::line(mcu::PORT_B, 11)},
};

}  // namespace ChibiOS
