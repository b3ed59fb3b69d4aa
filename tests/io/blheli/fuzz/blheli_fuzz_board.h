// The fuzz target's board: just enough of the system around the passthrough, with a
// motor output driver that records writes and a port in memory.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "board/hal/rc_output.h"
#include "board/hal/uart_driver.h"
#include "io/blheli/blheli.h"

namespace blheli_fuzz {

class Port : public NV_HAL::UARTDriver {
public:
    bool is_initialized() override { return true; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return 4096; }
    void uart_info(ExpandingString &) override {}

    std::vector<uint8_t> tx;

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *data, size_t length) override
    {
        tx.insert(tx.end(), data, data + length);
        return length;
    }
    int32_t _read(uint8_t *, uint16_t) override { return 0; }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return 0; }
    bool _discard_input() override { return true; }
};

class Output : public NV_HAL::RCOutput {
public:
    void init() override {}
    void set_freq(uint32_t, uint16_t) override {}
    uint16_t get_freq(uint8_t) override { return 50; }
    void enable_ch(uint8_t) override {}
    void disable_ch(uint8_t) override {}
    void write(uint8_t chan, uint16_t period_us) override;
    void cork() override {}
    void push() override {}
    uint16_t read(uint8_t chan) override { return chan < 16 ? values[chan] : 0; }
    void read(uint16_t *period_us, uint8_t len) override
    {
        for (uint8_t i = 0; i < len; i++) {
            period_us[i] = read(i);
        }
    }
    // A wire with nothing on it: serial output starts, nothing answers.
    bool serial_setup_output(uint8_t, uint32_t, uint32_t) override { return true; }
    bool serial_write_bytes(const uint8_t *, uint16_t) override { return true; }
    // Each read waits for the driver's byte time-out and gets nothing.
    uint16_t serial_read_bytes(uint8_t *buf, uint16_t len) override;

    uint16_t values[16] = {};
    uint32_t writes = 0;
};

struct Board {
    Board();
    // Back to a passthrough that has seen nothing.
    void reset();
    // Every byte written since the last check forms whole, valid replies.
    void check_replies();

    Output output;
    Port port;
    NV_BLHeli &blheli;
    size_t checked = 0;
};

Board &board();

}  // namespace blheli_fuzz
