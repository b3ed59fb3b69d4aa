#include "sim/board/host_board.h"

#include <stdio.h>

#include "board/chibios/board_pin_table.h"
#include "board/chibios/raw_console.h"
#include "board/common/board_init.h"
#include "board/common/usb_cdc_device.h"
#include "board/hwdef.h"
#include "platform/kernel/memory.h"
#include "platform/mcu/host/adc_model.h"
#include "platform/mcu/host/bxcan_model.h"
#include "platform/mcu/host/capture_model.h"
#include "platform/mcu/host/dma_model.h"
#include "platform/mcu/host/flash_model.h"
#include "platform/mcu/host/gpio_model.h"
#include "platform/mcu/host/i2c_model.h"
#include "platform/mcu/host/timer_model.h"
#include "sim/board/board_state_file.h"

namespace sim::board {

namespace {

// On the board the static constructors run after the start-up has made the heaps; in
// this process they run before any boot. Until a boot makes the board's RAM, the
// constructors' allocations (driver queues) come from a region of their own, which
// outlives every boot.
constexpr size_t kPreBootHeap = 16 * 1024;
alignas(8) uint8_t pre_boot_ram[kPreBootHeap];

struct PreBootHeap {
    PreBootHeap()
    {
        kernel::memory_init(kernel::MemoryRegion{pre_boot_ram, kPreBootHeap}, kernel::MemoryRegion{}, pre_boot_ram,
                            kPreBootHeap, 1);
    }
};
__attribute__((init_priority(101))) PreBootHeap pre_boot_heap;

ConsoleWriter console_copy;

// The raw console path as the board's start-up installs it, with the copy beside it.
void write_raw_console(const uint8_t *data, size_t length)
{
    usb_raw_console_write(data, length);
    if (console_copy != nullptr) {
        console_copy(data, length);
    }
}

// The peripherals whose state a power cycle clears (the USB and serial models keep
// only the PC's side, which outlives the board).
void power_on_peripherals()
{
    mcu::host::gpio_power_on();
    mcu::host::adc_power_on();
    mcu::host::capture_power_on();
    mcu::host::bxcan_power_on();
    mcu::host::timers_reset();
    mcu::host::dma_reset();
    // The I2C buses' wiring and pull-ups, which the pads' power-on forgets; a bus whose
    // pins come only through an alternate configuration is wired to those pads.
    for (uint8_t i = 0; i < hwdef::I2C_BUS_COUNT; i++) {
        const hwdef::I2cBus &bus = hwdef::I2C_BUSES[i];
        mcu::host::i2c_route(bus.controller, board_pins::wired_line(bus.scl, hwdef::PERIPH_I2C_SCL, bus.controller),
                             board_pins::wired_line(bus.sda, hwdef::PERIPH_I2C_SDA, bus.controller));
    }
}

}  // namespace

void write_console_to_stdout(const uint8_t *data, size_t length)
{
    fwrite(data, 1, length, stdout);
    fflush(stdout);
}

Boot::Boot(BoardStateFile &state, FirmwareMain main, const BootConfig &config)
{
    mcu::host::begin_boot(&state.retained());
    mcu::host::flash_attach(state.flash());
    power_on_peripherals();
    console_copy = config.console;
    kernel = std::make_unique<kernel::host::Simulation>(config.kernel);
    kernel->start(reset_vector, reinterpret_cast<void *>(main));
}

Boot::~Boot()
{
    kernel.reset();
    mcu::host::flash_attach(nullptr);
}

// The first thread: the board's start-up, then the program's main function.
void Boot::reset_vector(void *main)
{
    __early_init();
    __late_init();
    set_raw_console_writer(write_raw_console);
    reinterpret_cast<FirmwareMain>(main)();
}

bool Boot::run_for(uint64_t us)
{
    run_until([] { return false; }, us);
    return reset() == mcu::host::ResetCause::none;
}

bool Boot::run_until(const std::function<bool()> &done, uint64_t max_us)
{
    if (reset() != mcu::host::ResetCause::none) {
        return false;
    }
    bool finished = false;
    kernel->run_until(
        [&] {
            finished = done();
            return finished || reset() != mcu::host::ResetCause::none;
        },
        max_us);
    return finished;
}

mcu::host::ResetCause Boot::reset() const
{
    return mcu::host::reset_requested();
}

}  // namespace sim::board
