// What the tests of the output libraries and of the mixers start on the booted host board:
// the board's GPIO pins and outputs told which outputs are GPIOs by the servo functions,
// and the logger writing to memory with the servo functions' answers to it.
#pragma once

#include <stdint.h>

#include "board/chibios/gpio.h"
#include "board/chibios/rc_output_board_links.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "core/logger/logger.h"
#include "io/srv_channel/srv_channels.h"
#include "tests/core/logger/memory_backend.h"

namespace servo_board {

// The board's pin and output drivers ask the servo functions which outputs are GPIOs,
// and the pins `alt_config` for the alternate pin configuration (none: the default
// pins); then the pins start.
inline void link_outputs_to_servo_functions(uint8_t (*alt_config)() = nullptr)
{
    static_cast<ChibiOS::GPIO *>(hal.gpio)->set_links({SRV_Channels::is_GPIO, alt_config});
    ChibiOS::BoardRCOutputLinks::set_servo_links({SRV_Channels::is_GPIO, SRV_Channels::channel_function});
    hal.gpio->init();
}

// The servo outputs' answer to the logger.
struct LoggerLinks : NV_LoggerLinks {
    bool output_is_gpio(uint8_t chan) override
    {
        return (SRV_Channels::get_output_channel_mask(SRV_Channel::k_GPIO) & (1U << chan)) != 0;
    }
};

// The logger writes to memory from the first pass, also while disarmed; the backend
// keeps the log.
inline logtest::MemoryBackend *log_to_memory(NV_Logger &logger, const LogStructure *structures, uint8_t count)
{
    static LoggerLinks logger_links;
    NV_Logger::set_links(&logger_links);
    logtest::MemoryBackend *memory = new logtest::MemoryBackend(logger);
    logger.add_backend(memory);
    logger._params.backend_types.set(0);
    logger._params.log_disarmed.set(1);
    logger.Init(structures, count);
    return memory;
}

}  // namespace servo_board
