// A board with the serial hardware models on simulated time, for the serial port tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "board/chibios/raw_console.h"
#include "board/chibios/shared_dma.h"
#include "board/common/memory.h"
#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/dma_model.h"
#include "platform/mcu/host/system_model.h"
#include "platform/mcu/host/uart_model.h"
#include "platform/mcu/host/usb_model.h"
#include "tests/platform/kernel/kernel_test_support.h"

// Starts each test from a freshly powered board: the constructor body resets the chip and
// peripheral models after the members are built, and SetUp then prepares the allocator and the
// shared DMA streams before the test body can create drivers.
class SerialBoard : public ::testing::Test {
protected:
    // Host stacks are exactly the working areas times 256, so they can be read back.
    static kernel::host::Config exact_stacks()
    {
        kernel::host::Config c;
        c.stack_factor = 256;
        // No lower limit, or a small working area would get more than its 256-fold size.
        c.min_stack = 0;
        return c;
    }

    SerialBoard()
    {
        static const uint8_t id[mcu::kUniqueIdLength] = {0x12, 0xAB, 0x00, 0x01, 0x02, 0x03,
                                                         0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
        mcu::host::power_on(chip, id);
        mcu::host::begin_boot(&chip);
        mcu::host::uart_reset();
        mcu::host::dma_reset();
        mcu::host::usb_reset();
        // The string is shared by all tests of the program, so text from an earlier one has to go.
        console.clear();
        set_raw_console_writer([](const uint8_t *d, size_t n) { console.append(reinterpret_cast<const char *>(d), n); });
    }
    void SetUp() override
    {
        malloc_init();
        ChibiOS::Shared_DMA::init();
    }

    // Static because the console writer is a lambda without captures and cannot reach a fixture
    // object.
    static std::string console;
    mcu::host::RetainedState chip{};
    kernel::host::Simulation sim{exact_stacks()};
    kernel::testing::Threads threads;
};

inline std::string SerialBoard::console;
