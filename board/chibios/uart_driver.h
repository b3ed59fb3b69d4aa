#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/chibios/serial_dma_table.h"
#include "board/chibios/shared_dma.h"
#include "board/hal/ring_buffer.h"
#include "board/hal/uart_driver.h"
#include "platform/mcu/uart.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

// A serial port of the board: the USB device port or a USART. Writers and readers only
// touch two rings; one transmit thread per port feeds the hardware from the transmit
// ring, and one receive thread shared by all ports (or the receive DMA) fills the
// receive ring. Only the thread that last began the port may read it.
class UARTDriver : public NV_HAL::UARTDriver {
public:
    static constexpr uint32_t DEFAULT_BAUD = 57600;

    // Option bits.
    static constexpr uint16_t OPTION_RXINV = 1U << 0;
    static constexpr uint16_t OPTION_TXINV = 1U << 1;
    static constexpr uint16_t OPTION_HDPLEX = 1U << 2;
    static constexpr uint16_t OPTION_SWAP = 1U << 3;
    static constexpr uint16_t OPTION_PULLDOWN_RX = 1U << 4;
    static constexpr uint16_t OPTION_PULLUP_RX = 1U << 5;
    static constexpr uint16_t OPTION_PULLDOWN_TX = 1U << 6;
    static constexpr uint16_t OPTION_PULLUP_TX = 1U << 7;
    static constexpr uint16_t OPTION_NODMA_RX = 1U << 8;
    static constexpr uint16_t OPTION_NODMA_TX = 1U << 9;

    // Threads: working areas include the kernel's thread record.
    static constexpr uint32_t RX_THREAD_WORKING_AREA = 1264;
    static constexpr kernel::Priority RX_THREAD_PRIORITY = 60;
    static constexpr uint32_t TX_THREAD_WORKING_AREA = 816;
    static constexpr kernel::Priority TX_THREAD_PRIORITY = 60;
    static constexpr kernel::Priority TX_UNBUFFERED_PRIORITY_LIMIT = 181;

    static constexpr uint16_t DMA_BUFFER_SIZE = 64;
    static constexpr uint8_t DMA_IRQ_PRIORITY = 12;

    // Port `serial_num` of the board's table.
    explicit UARTDriver(uint8_t serial_num);
    // A port on a row of the caller's.
    UARTDriver(uint8_t serial_num, const SerialDef &row);
    ~UARTDriver();

    bool is_initialized() override { return tx_initialised && rx_initialised; }
    bool tx_pending() override { return !_writebuf.is_empty(); }
    uint32_t txspace() override;

    bool set_options(uint16_t options) override;
    void set_flow_control(flow_control mode) override;
    flow_control get_flow_control() override { return _flow_control; }
    void configure_parity(uint8_t type) override;
    void set_stop_bits(int n) override;
    bool set_unbuffered_writes(bool on) override;
    bool wait_timeout(uint16_t n, uint32_t timeout_ms) override;
    uint64_t receive_time_constraint_us(uint16_t nbytes) override;
    uint32_t bw_in_bytes_per_second() const override;
    uint32_t get_baud_rate() const override { return _baudrate; }
    bool is_dma_enabled() const override { return rx_dma_enabled && tx_dma_enabled; }
    void uart_info(ExpandingString &str) override;
    bool set_RTS_pin(bool high) override;
    bool set_CTS_pin(bool high) override;
    uint32_t get_usb_baud() const override;
    void disable_rxtx() const override;

    // The port with table index `i`, null when none was constructed.
    static UARTDriver *port(uint8_t i);
    // Whether the USB port has been seen in the configured state.
    static bool usb_connected() { return _usb_connected; }
    const char *thread_name() const { return thread_name_buf; }
    kernel::Thread *transmit_thread() const { return _tx_thread; }
    static kernel::Thread *receive_thread() { return _rx_thread; }

protected:
    void _begin(uint32_t baud, uint16_t rx_space, uint16_t tx_space) override;
    size_t _write(const uint8_t *data, size_t length) override;
    int32_t _read(uint8_t *buffer, uint16_t count) override;
    void _end() override;
    void _flush() override;
    uint32_t _available() override;
    bool _discard_input() override;

private:
    // Events of the transmit thread.
    static constexpr kernel::EventMask EVT_TRANSMIT_DMA_COMPLETE = 1U << 1;
    static constexpr kernel::EventMask EVT_TRANSMIT_DATA_READY = 1U << 2;
    static constexpr kernel::EventMask EVT_TRANSMIT_UNBUFFERED = 1U << 3;
    static constexpr kernel::EventMask EVT_DATA = 1U << 10;
    static constexpr kernel::EventMask EVT_TRANSMIT_END = 1U << 12;

    bool is_usb() const { return sdef.kind == SerialDef::Kind::usb; }
    bool is_usart() const { return sdef.kind == SerialDef::Kind::usart; }
    bool usb_active() const;
    bool reader_is_caller() const { return _rx_tid == kernel::self(); }
    uint32_t effective_baud(uint32_t baud) const { return baud != 0 ? baud : _baudrate; }

    static void rx_thread_main(void *);
    static void tx_thread_main(void *self);
    void tx_loop();
    void rx_timer_tick();
    void tx_timer_tick();
    void create_tx_thread();
    void apply_tx_priority();

    void start_hardware(bool first_start);
    mcu::uart::Config hardware_config() const;
    void restart_hardware(const mcu::uart::Config &config);
    static void line_event(void *self, uint32_t events);

    void read_bytes_nodma();
    void write_pending_bytes();
    void write_pending_bytes_NODMA(uint32_t n);
    void write_pending_bytes_DMA(uint32_t n);
    void check_dma_tx_completion_flow();
    void update_flow_control_auto();
    void update_rts_line();
    void wake_reader_waiting(bool from_isr);
    void note_receive(uint32_t n);

    void dma_rx_enable();
    void dma_rx_take_and_restart();
    static void rx_dma_irq(void *self, uint32_t causes);
    static void tx_dma_irq(void *self, uint32_t causes);
    void dma_tx_allocate(Shared_DMA *ctx);
    void dma_tx_deallocate(Shared_DMA *ctx);

    // The TX and RX lines that the alternate pin configuration leaves to this port
    // (0: none, the port then touches no pin).
    mcu::Line tx_line() const;
    mcu::Line rx_line() const;

    void half_duplex_setup_tx();
    void half_duplex_finish_tx();

    bool wait_events_us(kernel::EventMask mask, uint32_t us, kernel::EventMask *got);

    const SerialDef &sdef;
    uint8_t serial_num;
    char thread_name_buf[7];
    uint32_t _baudrate = DEFAULT_BAUD;

    ByteBuffer _readbuf{0};
    ByteBuffer _writebuf{0};
    Semaphore _write_mutex;

    volatile bool rx_initialised = false;
    volatile bool tx_initialised = false;
    bool hw_started = false;
    bool rx_dma_enabled = false;
    bool tx_dma_enabled = false;
    bool half_duplex = false;
    bool unbuffered_writes = false;
    bool parity_enabled = false;
    volatile bool parity_error_seen = false;
    volatile bool _in_rx_timer = false;
    volatile bool rx_ring_resizing = false;
    volatile bool _in_tx_timer = false;

    uint8_t *rx_bounce_buf[2] = {};
    uint8_t *tx_bounce_buf = nullptr;
    uint8_t rx_bounce_idx = 0;
    bool rx_dma_allocated = false;
    bool tx_dma_allocated = false;
    Shared_DMA *dma_handle = nullptr;
    uint16_t tx_len = 0;
    volatile uint64_t last_dma_complete_us = 0;

    kernel::Thread *_rx_tid = nullptr;
    kernel::Thread *_tx_thread = nullptr;
    kernel::Thread *volatile _wait_thread = nullptr;
    volatile uint16_t _wait_n = 0;

    volatile uint64_t _receive_timestamp[2] = {};
    volatile uint8_t _receive_timestamp_idx = 0;

    flow_control _flow_control = FLOW_CONTROL_DISABLE;
    bool _rts_is_active = false;
    uint64_t _first_write_started_us = 0;
    uint32_t _total_written = 0;
    uint32_t _written_since_first = 0;
    uint64_t _last_write_completed_us = 0;
    bool _dma_completed_since_first = false;

    uint16_t contention_counter = 0;

    uint32_t _tx_stats_bytes = 0;
    uint32_t _rx_stats_bytes = 0;
    uint32_t _last_stats_ms = 0;

    // Half duplex and stop bits are kept here and applied by every _begin.
    uint32_t _cr1_options = 0;
    uint32_t _cr2_options = 0;
    uint32_t _cr3_options = 0;
    mcu::uart::Config running{};

    bool hd_tx_active = false;
    volatile bool hd_tx_empty = false;
    volatile bool hd_tx_end = false;

    static UARTDriver *uart_drivers[NUM_SERIAL_PORTS];
    static kernel::Thread *_rx_thread;
    static bool _usb_connected;
};

}  // namespace ChibiOS
