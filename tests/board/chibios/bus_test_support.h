// The host board's buses as the bus tests need them: a fresh simulation with the pins,
// controllers and DMA locks in their reset state, the chip selects set up as the
// board's pin setup leaves them, the I2C pins routed, the console captured, and
// firmware threads from lambdas.
#pragma once

#include <string.h>

#include <string>

#include "board/chibios/board_pin_table.h"
#include "board/chibios/bus_tables.h"
#include "board/chibios/gpio.h"
#include "board/chibios/raw_console.h"
#include "board/chibios/shared_dma.h"
#include "board/chibios/spi_device.h"
#include "core/internal_error/internal_error.h"
#include "platform/kernel/host/simulation.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/host/gpio_model.h"
#include "platform/mcu/host/i2c_model.h"
#include "platform/mcu/host/spi_model.h"
#include "tests/board/support/test_board_services.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace bus_test {

inline std::string &console()
{
    static std::string text;
    return text;
}

inline void capture_console(const uint8_t *data, size_t length)
{
    console().append(reinterpret_cast<const char *>(data), length);
}

// The chip-select line of the board's SPI device `name`.
inline mcu::Line chip_select(const char *name)
{
    for (const ChibiOS::SPIDesc &d : ChibiOS::SPIDeviceManager::device_table) {
        if (strcmp(d.name, name) == 0) {
            return d.chip_select;
        }
    }
    return mcu::kNoLine;
}

// Host stacks sized from the working areas alone, so that stack sizes can be checked.
inline kernel::host::Config small_stacks()
{
    kernel::host::Config config;
    config.min_stack = 0;
    return config;
}

class BusBoard {
public:
    BusBoard()
    {
        mcu::host::gpio_power_on();
        mcu::host::spi_reset();
        mcu::host::i2c_reset();
        ChibiOS::Shared_DMA::init();
        for (const ChibiOS::SPIDesc &d : ChibiOS::SPIDeviceManager::device_table) {
            mcu::line_write(d.chip_select, 1);
            mcu::line_set_mode(d.chip_select, mcu::MODE_OUTPUT);
        }
        for (uint8_t i = 0; i < ChibiOS::I2C_BUS_COUNT; i++) {
            const ChibiOS::I2CBusDesc &b = ChibiOS::i2c_bus_table[i];
            const mcu::Line scl = board_pins::wired_line(b.scl, hwdef::PERIPH_I2C_SCL, b.controller);
            const mcu::Line sda = board_pins::wired_line(b.sda, hwdef::PERIPH_I2C_SDA, b.controller);
            mcu::host::i2c_route(b.controller, scl, sda);
            mcu::line_set_mode(scl, mcu::mode_alternate(4) | mcu::MODE_OPEN_DRAIN);
            mcu::line_set_mode(sda, mcu::mode_alternate(4) | mcu::MODE_OPEN_DRAIN);
        }
        console().clear();
        set_raw_console_writer(capture_console);
        errors_before = NV::internalerror().count();
    }
    ~BusBoard() { set_raw_console_writer(nullptr); }

    // Internal errors raised since the fixture was made.
    uint32_t new_errors() const { return NV::internalerror().count() - errors_before; }

    // Runs `body` on a firmware thread and the simulation for `run_us`.
    void run(const std::function<void()> &body, uint64_t run_us, kernel::Priority priority = 100)
    {
        threads.spawn("test", priority, body, 4096);
        sim.run_for(run_us);
    }

    kernel::host::Simulation sim{small_stacks()};
    TestBoardServices services;
    kernel::testing::Threads threads;
    kernel::testing::Trace trace;

private:
    uint32_t errors_before = 0;
};

// I2C bus 1 has its pins only under alternate configuration 1, chosen for the span of
// this object.
struct AltConfig1 {
    AltConfig1()
    {
        gpio.set_links(ChibiOS::GPIO::Links{nullptr, [] { return uint8_t(1); }});
        gpio.init();
    }
    ~AltConfig1()
    {
        gpio.set_links(ChibiOS::GPIO::Links{});
        gpio.init();
    }
    ChibiOS::GPIO gpio;
};

}  // namespace bus_test
