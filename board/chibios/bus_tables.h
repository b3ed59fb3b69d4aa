#pragma once

// This board's SPI devices and controllers and its I2C buses. These tables belong in
// the board definition; they live here until its generator produces them.

#include <cstdint>

#include "board/hal/device.h"
#include "platform/mcu/gpio.h"

namespace ChibiOS {

// One SPI device: name, bus index (0-2 into the controller table), device number on its
// bus, chip-select line, SPI mode, low- and high-speed clocks, and the callbacks that
// devices created for it get.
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

// One SPI controller: MCU controller number, bus number of the bus ids, DMA streams
// (transmit, receive; 0-15 as DMA1 0-7 and DMA2 8-15) and its clock pin.
struct SPIBusDesc {
    uint8_t controller;
    uint8_t bus;
    uint8_t dma_tx;
    uint8_t dma_rx;
    mcu::Line sck;
};

// One I2C bus: MCU controller number, DMA streams (receive, transmit), clock and data pins.
struct I2CBusDesc {
    uint8_t controller;
    uint8_t dma_rx;
    uint8_t dma_tx;
    mcu::Line scl;
    mcu::Line sda;
};

constexpr uint8_t SPI_DEVICE_COUNT = 5;
constexpr uint8_t SPI_BUS_COUNT = 3;
constexpr uint8_t I2C_BUS_COUNT = 2;

// Bus masks: bus 0 is on the board, bus 1 leaves it.
constexpr uint32_t I2C_BUS_MASK = 3;
constexpr uint32_t I2C_BUS_MASK_INTERNAL = 1;
constexpr uint32_t I2C_BUS_MASK_EXTERNAL = 2;

extern const SPIBusDesc spi_bus_table[SPI_BUS_COUNT];
extern const I2CBusDesc i2c_bus_table[I2C_BUS_COUNT];

}  // namespace ChibiOS
