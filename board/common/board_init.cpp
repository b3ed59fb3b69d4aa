#include "board/common/board_init.h"

#include "board/common/memory.h"
#include "board/common/usb_cdc_device.h"
#include "board/common/watchdog.h"

// The kernel and the driver layer are running when this is called. The reset cause is
// recorded before the flags are cleared, so that the whole boot can ask for it.
void __late_init()
{
    stm32_watchdog_save_reason();
    stm32_watchdog_clear_reason();
    malloc_init();
    setup_usb_strings();
}

void boardInit() {}
