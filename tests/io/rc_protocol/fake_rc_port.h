// A serial port in memory for the RC protocols that talk back, in place of the UART that
// the serial-port manager hands the front end: the test puts the receiver's bytes in and
// says how long ago the last of them arrived; what the decoders write is kept with its time.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "board/hal/uart_driver.h"

namespace rc_test {

class FakeRcPort : public NV_HAL::UARTDriver {
public:
    struct Write {
        std::vector<uint8_t> bytes;
        uint64_t time_us;
    };

    bool is_initialized() override { return true; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return 1024; }
    void uart_info(ExpandingString &) override {}
    uint32_t get_baud_rate() const override { return baud; }
    // The last byte arrived `lateness_us` before now.
    uint64_t receive_time_constraint_us(uint16_t nbytes) override;

    void receive(const std::vector<uint8_t> &bytes, uint32_t lateness = 0);

    std::deque<uint8_t> rx;
    std::vector<Write> writes;
    uint32_t baud = 0;
    uint32_t lateness_us = 0;

protected:
    void _begin(uint32_t b, uint16_t, uint16_t) override;
    size_t _write(const uint8_t *data, size_t length) override;
    int32_t _read(uint8_t *buffer, uint16_t count) override;
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return uint32_t(rx.size()); }
    bool _discard_input() override
    {
        rx.clear();
        return true;
    }
};

}  // namespace rc_test
