#pragma once

// This board's SPI controllers and devices and its I2C buses, from the board definition.

#include <array>
#include <cstdint>

#include "board/hal/device.h"
#include "board/hwdef.h"
#include "platform/mcu/gpio.h"

namespace ChibiOS {

// One SPI device: name, bus index (into the controller table), device number on its bus,
// chip-select line, SPI mode, low- and high-speed clocks, and the callbacks that devices
// created for it get.
struct SPIDesc {
    const char *name;
    uint8_t bus;
    uint8_t device;
    mcu::Line chip_select;
    uint8_t mode;
    uint32_t lowspeed;
    uint32_t highspeed;
    NV_HAL::Device::BankSelectCb bank_select_cb;
    NV_HAL::Device::RegisterRWCb register_rw_cb;
};

// One SPI controller: controller number (also the bus number of bus ids), DMA streams
// (transmit, receive; 0-15 as DMA1 0-7 and DMA2 8-15) and its clock pin.
using SPIBusDesc = hwdef::SpiBus;
// One I2C bus: controller number, DMA streams (receive, transmit), clock and data pins.
using I2CBusDesc = hwdef::I2cBus;

constexpr uint8_t SPI_DEVICE_COUNT = hwdef::SPI_DEVICE_COUNT;
constexpr uint8_t SPI_BUS_COUNT = hwdef::SPI_BUS_COUNT;
constexpr uint8_t I2C_BUS_COUNT = hwdef::I2C_BUS_COUNT;

extern const std::array<SPIBusDesc, SPI_BUS_COUNT> spi_bus_table;
extern const std::array<I2CBusDesc, I2C_BUS_COUNT> i2c_bus_table;

// Bus masks: the board definition says which buses stay on the board.
constexpr uint32_t I2C_BUS_MASK = (1u << I2C_BUS_COUNT) - 1;
constexpr uint32_t I2C_BUS_MASK_INTERNAL = hwdef::I2C_BUS_MASK_INTERNAL;
constexpr uint32_t I2C_BUS_MASK_EXTERNAL = I2C_BUS_MASK & ~I2C_BUS_MASK_INTERNAL;

}  // namespace ChibiOS
