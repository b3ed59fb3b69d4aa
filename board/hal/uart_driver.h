#pragma once

#include <atomic>
#include <cstdint>

#include "board/hal/better_stream.h"

class ExpandingString;

namespace NV_HAL {

// One serial port as every protocol sees it. The public operations apply the port lock and
// forward to the driver's protected operations (the leading-underscore names).
//
// The lock lets one user (a passthrough) take a port from the protocol that normally owns
// it: a write key guards writes, begin, end and flush; a read key guards reads. The lock
// does not wait: while it is held the owning protocol just sees a silent port.
class UARTDriver : public BetterStream {
public:
    enum flow_control {
        FLOW_CONTROL_DISABLE = 0,
        FLOW_CONTROL_ENABLE = 1,
        // Enabled if the other side proves to honour it.
        FLOW_CONTROL_AUTO = 2,
    };

    // Sizes 0 give the driver's default buffers; baud 0 keeps the current rate.
    void begin(uint32_t baud);
    void begin(uint32_t baud, uint16_t rx_space, uint16_t tx_space);
    void begin_locked(uint32_t baud, uint16_t rx_space, uint16_t tx_space, uint32_t key);
    void end();
    void flush();

    // Takes or keeps (the same key again) or releases (0) each side of the lock. Fails,
    // changing nothing, when a side asked for is held by a different key.
    bool lock_port(uint32_t write_key, uint32_t read_key);

    size_t write(uint8_t byte) override;
    size_t write(const uint8_t *data, size_t length) override;
    size_t write(const char *text) override;
    size_t write_locked(const uint8_t *data, size_t length, uint32_t key);

    using BetterStream::read;
    // The bytes read (at most `count`); a negative result is a driver failure.
    int32_t read(uint8_t *buffer, uint16_t count) override;
    int32_t read_locked(uint8_t *buffer, uint16_t count, uint32_t key);
    bool read(uint8_t &byte) override;

    uint32_t available() override;
    bool discard_input() override;

    virtual bool is_initialized() = 0;
    virtual bool tx_pending() = 0;

    // The option bits (meaning in the driver); the interface accepts only 0.
    virtual bool set_options(uint16_t options);
    virtual uint16_t get_options() const { return options; }
    virtual void set_flow_control(flow_control) {}
    virtual flow_control get_flow_control() { return FLOW_CONTROL_DISABLE; }
    virtual void configure_parity(uint8_t) {}
    virtual void set_stop_bits(int) {}
    virtual bool set_unbuffered_writes(bool) { return false; }
    // Waits up to `timeout_ms` for `n` bytes to be available.
    virtual bool wait_timeout(uint16_t, uint32_t) { return false; }
    virtual void _timer_tick() {}
    // The time in microseconds at which the last of `nbytes` received bytes arrived.
    virtual uint64_t receive_time_constraint_us(uint16_t nbytes);
    virtual uint32_t bw_in_bytes_per_second() const { return 5760; }
    virtual uint32_t get_baud_rate() const { return 0; }
    virtual bool is_dma_enabled() const { return false; }
    // Appends the port's line of the serial-port information page.
    virtual void uart_info(ExpandingString &str) = 0;
    virtual bool set_RTS_pin(bool) { return false; }
    virtual bool set_CTS_pin(bool) { return false; }
    virtual uint32_t get_usb_baud() const { return 0; }
    virtual void disable_rxtx() const {}

protected:
    ~UARTDriver() = default;

    virtual void _begin(uint32_t baud, uint16_t rx_space, uint16_t tx_space) = 0;
    virtual size_t _write(const uint8_t *data, size_t length) = 0;
    virtual int32_t _read(uint8_t *buffer, uint16_t count) = 0;
    virtual void _end() = 0;
    virtual void _flush() = 0;
    virtual uint32_t _available() = 0;
    virtual bool _discard_input() = 0;

    // Keys are written by the lock owner and read by the protocol's thread.
    std::atomic<uint32_t> lock_write_key{0};
    std::atomic<uint32_t> lock_read_key{0};
    uint16_t options = 0;

private:
    static bool may_take(uint32_t held, uint32_t asked) { return asked == 0 || held == 0 || held == asked; }
    bool unlocked_or(const std::atomic<uint32_t> &held, uint32_t key) const
    {
        const uint32_t k = held.load();
        return k == 0 || k == key;
    }
};

}  // namespace NV_HAL
