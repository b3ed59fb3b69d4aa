/*
 * Constructs the board's drivers as static objects, ties them into one HAL object and carries the
 * main thread from USB start-up into the vehicle's loop. Control enters at run, which brings the
 * drivers up in a fixed order, passes through enter_setup for the vehicle's setup, and ends in
 * main_loop, which does not return. The accessors at the end give board code the same static
 * objects under their ChibiOS types, so both views share one set of driver state.
 */
#include "board/chibios/hal_chibios_class.h"

#include "board/chibios/analog_in.h"
#include "board/chibios/board_hooks.h"
#include "board/chibios/board_options.h"
#include "board/chibios/flash.h"
#include "board/chibios/gpio.h"
#include "board/chibios/i2c_device.h"
#include "board/chibios/rc_input.h"
#include "board/chibios/rc_output.h"
#include "board/chibios/rc_output_board_links.h"
#include "board/chibios/scheduler.h"
#include "board/chibios/shared_dma.h"
#include "board/chibios/spi_device.h"
#include "board/chibios/storage.h"
#include "board/chibios/uart_driver.h"
#include "board/chibios/util.h"
#include "board/common/usb_cdc_device.h"
#include "board/common/watchdog.h"
#include "board/hal/empty_optical_flow.h"
#include "board/hal/empty_uart_driver.h"
#include "board/hal/uart_driver.h"
#include "core/internal_error/internal_error.h"

namespace {

constexpr uint32_t CONSOLE_BAUD = 115200;
constexpr uint16_t LOOP_SLEEP_US = 50;

// Built in this order; no constructor opens a device.
// Serial ports 0-3 are the board's (0 the USB port and console); 4-9 stand empty.
ChibiOS::UARTDriver serial0(0);
ChibiOS::UARTDriver serial1(1);
ChibiOS::UARTDriver serial2(2);
ChibiOS::UARTDriver serial3(3);
// Indexed by port number: the drivers table takes elements 4 to 9 from here and the board's own
// objects for ports 0 to 3.
Empty::UARTDriver serial_ports[NV_HAL::HAL::num_serial];
ChibiOS::I2CDeviceManager i2c_manager;
ChibiOS::SPIDeviceManager spi_manager;
ChibiOS::AnalogIn analog_in;
ChibiOS::Storage storage_driver;
ChibiOS::GPIO gpio_driver;
ChibiOS::RCInput rcin_driver;
ChibiOS::BoardRCOutputLinks rcout_links;
// Holds a reference to rcout_links, which is therefore defined first and constructed before it.
ChibiOS::RCOutput rcout_driver(rcout_links);
ChibiOS::Scheduler board_scheduler;
ChibiOS::Util board_util;
Empty::OpticalFlow optical_flow;
ChibiOS::Flash flash_driver;
ChibiOS::BoardHooks board_hooks;

kernel::Thread *main_thread;

// Entries are matched by position, so a new driver has to go in at the place the Drivers type
// gives it.
constexpr NV_HAL::HAL::Drivers drivers = {
    {&serial0, &serial1, &serial2, &serial3, &serial_ports[4],
     &serial_ports[5], &serial_ports[6], &serial_ports[7], &serial_ports[8], &serial_ports[9]},
    &i2c_manager,
    &spi_manager,
    &analog_in,
    &storage_driver,
    &serial0,  // console: the USB port
    &gpio_driver,
    &rcin_driver,
    &rcout_driver,
    &board_scheduler,
    &board_util,
    &optical_flow,
    &flash_driver,
};

// Constant-initialised: usable from any static initialiser, before dynamic
// initialisation has reached this file.
HAL_ChibiOS hal_chibios(drivers);

void enter_setup(NV_HAL::HAL::Callbacks *callbacks)
{
    hal_chibios_set_priority(ChibiOS::Scheduler::SETUP_PRIORITY);
    // After a watchdog reset the saved data comes back before setup runs, so that setup can
    // already use it and the error record continues from the last boot.
    if (stm32_was_watchdog_reset()) {
        board_util.restore_persistent_data();
        board_hooks.continue_errors_from(board_util.last_persistent_data);
    }
    board_scheduler.hal_initialized_set();
    callbacks->setup();
}

[[noreturn]] void main_loop(NV_HAL::HAL::Callbacks *callbacks)
{
    kernel::set_thread_name("Skelvar");
    hal_chibios_set_priority(ChibiOS::Scheduler::MAIN_PRIORITY);
    for (;;) {
        callbacks->loop();
        // An iteration for which check_called_boost returns false ends with a 50 us delay.
        if (!board_scheduler.check_called_boost()) {
            board_scheduler.delay_microseconds(LOOP_SLEEP_US);
        }
        // Patted once per iteration, so a loop call that hangs stops the patting.
        board_scheduler.watchdog_pat();
    }
}

}  // namespace

const NV_HAL::HAL &hal = hal_chibios;

const NV_HAL::HAL &NV_HAL::get_HAL()
{
    return hal_chibios;
}

NV_HAL::HAL &NV_HAL::get_HAL_mutable()
{
    return hal_chibios;
}

void HAL_ChibiOS::run(int, char *const[], Callbacks *callbacks) const
{
    usb_initialise();
    // Recorded before the scheduler starts, so that get_main_thread is valid for whatever runs
    // from there on.
    main_thread = kernel::self();
    board_hooks.install();
    hal_chibios_set_priority(ChibiOS::Scheduler::MAIN_PRIORITY);
    ChibiOS::Shared_DMA::init();
    serial(0)->begin(CONSOLE_BAUD);
    analogin->init();
    scheduler->init();

    enter_setup(callbacks);

    // The watchdog starts after setup, so a long setup cannot trip it.
    if (ChibiOS::board_watchdog_option()) {
        stm32_watchdog_init();
    }
    if (stm32_was_watchdog_reset()) {
        NV::internalerror().error(NV_InternalError::error_t::watchdog_rst, __LINE__);
    }
    // Makes the time since the last pat count from here and not from before setup.
    board_scheduler.watchdog_pat();
    board_scheduler.set_system_initialized();
    main_loop(callbacks);
}

kernel::Thread *get_main_thread()
{
    return main_thread;
}

void hal_chibios_set_priority(uint8_t priority)
{
    kernel::set_base_priority(priority);
}

ChibiOS::Scheduler &hal_chibios_scheduler()
{
    return board_scheduler;
}

ChibiOS::Util &hal_chibios_util()
{
    return board_util;
}

ChibiOS::AnalogIn &hal_chibios_analogin()
{
    return analog_in;
}

ChibiOS::RCInput &hal_chibios_rcin()
{
    return rcin_driver;
}

ChibiOS::RCOutput &hal_chibios_rcout()
{
    return rcout_driver;
}
