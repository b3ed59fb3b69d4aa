#include "board/common/board_init.h"

#include "board/chibios/raw_console.h"
#include "board/common/memory.h"
#include "board/common/usb_cdc_device.h"
#include "board/common/watchdog.h"
#include "board/hwdef.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/uart.h"

// Every port gets the board's default pin configuration; the port loads its registers
// with the mode last, so that a pad that becomes an output already drives its level.
void __early_init()
{
    for (uint8_t port = 0; port < hwdef::PORT_COUNT; port++) {
        const hwdef::PortDefaults &d = hwdef::PORT_DEFAULTS[port];
        mcu::port_init(port, mcu::PortConfig{d.moder, d.otyper, d.ospeedr, d.pupdr, d.odr, d.afrl, d.afrh});
    }
}

namespace {

// Without USB the raw console is serial port 0's USART, once its driver has started it.
void uart_raw_console_write(const uint8_t *data, size_t length)
{
    const uint8_t unit = hwdef::SERIAL_PORTS[0].hw_number;
    if (mcu::uart::started(unit)) {
        mcu::uart::write(unit, data, length);
    }
}

}  // namespace

// The kernel and the driver layer are running when this is called. The reset cause is
// recorded before the flags are cleared, so that the whole boot can ask for it. From
// here on, text of the raw console path (start-up messages, panic) goes to the console
// port.
void __late_init()
{
    stm32_watchdog_save_reason();
    stm32_watchdog_clear_reason();
    malloc_init();
    if (BOARD_HAS_USB) {
        setup_usb_strings();
        set_raw_console_writer(usb_raw_console_write);
    } else {
        set_raw_console_writer(uart_raw_console_write);
    }
}

void boardInit() {}
