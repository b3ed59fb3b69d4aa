#pragma once

#include "board/hal/uart_driver.h"
#include "core/common/expanding_string.h"

namespace Empty {

// A serial port that is not there: it accepts every write and never has anything to read.
class UARTDriver : public NV_HAL::UARTDriver {
public:
    bool is_initialized() override { return false; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return 1; }
    void uart_info(ExpandingString &str) override { str.printf("EMPTY\n"); }

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *, size_t length) override { return length; }
    int32_t _read(uint8_t *, uint16_t) override { return 0; }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return 0; }
    bool _discard_input() override { return false; }
};

}  // namespace Empty
