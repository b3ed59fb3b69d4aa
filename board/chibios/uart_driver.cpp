/*
 * Runs the board's serial ports, hardware UARTs and USB alike, on a receive ring and a transmit
 * ring per port. Writers fill the transmit ring, and the port's own thread empties it by DMA or
 * through the lower driver's queue. Received bytes reach the other ring from the DMA interrupt, or
 * from a thread shared by the ports that polls every millisecond; a half-duplex port is polled by
 * its transmit thread instead. _begin sets up rings, DMA, hardware and threads and may be called
 * again to change them; the initialised flags and the in-timer flags keep it and _end apart from
 * the ticks.
 */
#include "board/chibios/uart_driver.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "board/chibios/board_pin_table.h"
#include "board/chibios/gpio.h"
#include "board/chibios/raw_console.h"
#include "board/common/memory.h"
#include "board/common/usb_cdc_device.h"
#include "board/hal/system.h"
#include "board/hal/semaphores.h"
#include "core/common/expanding_string.h"
#include "core/internal_error/internal_error.h"
#include "platform/mcu/dma.h"
#include "platform/mcu/uart.h"
#include "platform/mcu/usb.h"

namespace ChibiOS {

// Filled in by the constructors and walked by the receive thread, so an entry stays null for a
// port number that has no driver object.
UARTDriver *UARTDriver::uart_drivers[NUM_SERIAL_PORTS];
// One thread serves the receive side of all ports; the first _begin creates it.
kernel::Thread *UARTDriver::_rx_thread;
bool UARTDriver::_usb_connected;

namespace {

constexpr uint32_t MIN_RX_BUFFER = 512;
constexpr uint32_t USB_TX_BUFFER = 1024;
constexpr uint32_t UART_TX_BUFFER = 512;
constexpr uint32_t LOW_BAUD_LIMIT = 115200;
constexpr uint16_t CONTENTION_LIMIT = 1000;
constexpr uint32_t FLOW_CONTROL_PROOF_US = 500000;
constexpr uint32_t MAX_DMA_WAIT_US = 100000;
constexpr uint16_t TICK_US = 1000;

// Gives a TX or RX line the board's mode for it with `pull` (mcu::PULL_*); nothing
// for no line.
void set_serial_line(mcu::Line line, uint8_t pull)
{
    if (line != mcu::kNoLine) {
        const uint32_t mode = board_pins::default_mode(line) & ~mcu::MODE_PULL_MASK;
        mcu::line_set_mode(line, mode | (uint32_t(pull) << mcu::MODE_PULL_SHIFT));
    }
}

// The console's printf goes through port 0 once it has a transmit ring.
UARTDriver *console_port;
// console_port is set before this function is installed as the hook, so it is not null here.
void console_vprintf(const char *fmt, va_list args)
{
    console_port->vprintf(fmt, args);
}

}  // namespace

// A port number the board has no serial port for: the driver opens nothing.
constexpr SerialDef NO_SERIAL_PORT{SerialDef::Kind::none, 0, mcu::dma::kNoStream, 0, mcu::dma::kNoStream, 0,
                                   false, false, false, false, 0, 0};

// The range check picks the empty row for a bad number instead of reading past the end of the port
// table.
UARTDriver::UARTDriver(uint8_t num) : UARTDriver(num, num < NUM_SERIAL_PORTS ? BOARD_SERIAL_PORTS[num] : NO_SERIAL_PORT)
{
}

UARTDriver::UARTDriver(uint8_t num, const SerialDef &row) : sdef(row), serial_num(num)
{
    // The name is kept in the object because the transmit thread is created with it later.
    snprintf(thread_name_buf, sizeof(thread_name_buf), is_usb() ? "OTG%1u" : "UART%1u", unsigned(sdef.hw_number));
    if (num < NUM_SERIAL_PORTS) {
        uart_drivers[num] = this;
    }
}

UARTDriver::~UARTDriver()
{
    delete dma_handle;
}

UARTDriver *UARTDriver::port(uint8_t i)
{
    return i < NUM_SERIAL_PORTS ? uart_drivers[i] : nullptr;
}

bool UARTDriver::usb_active() const
{
    return mcu::usb::state() == mcu::usb::State::active;
}

// ---------------------------------------------------------------------------------
// Threads

void UARTDriver::rx_thread_main(void *)
{
    for (;;) {
        kernel::sleep(TICK_US);
        for (UARTDriver *d : uart_drivers) {
            // Half-duplex ports are left out: their transmit thread does the reading too, so that
            // one thread alone turns the line round.
            if (d != nullptr && d->rx_initialised && !d->half_duplex) {
                d->rx_timer_tick();
            }
        }
    }
}

void UARTDriver::tx_thread_main(void *self)
{
    static_cast<UARTDriver *>(self)->tx_loop();
}

void UARTDriver::tx_loop()
{
    uint64_t last_tick_us = 0;
    for (;;) {
        // The wait lasts at most one tick, so bytes written without a signal still go out within
        // about a millisecond. EVT_TRANSMIT_DMA_COMPLETE is not in the mask, as
        // write_pending_bytes_DMA waits for it itself.
        const kernel::EventMask mask = kernel::wait_any_events(
            EVT_TRANSMIT_DATA_READY | EVT_TRANSMIT_UNBUFFERED | EVT_TRANSMIT_END, TICK_US);
        if (mask & EVT_TRANSMIT_UNBUFFERED) {
            apply_tx_priority();
        }
        const uint64_t now = kernel::now_us();
        // Measured on the clock and not by the wait running out, so frequent events cannot put off
        // the periodic tick.
        const bool periodic = now - last_tick_us >= TICK_US;
        const bool line_event = half_duplex && (mask & EVT_TRANSMIT_END);
        if (tx_initialised && ((mask & EVT_TRANSMIT_DATA_READY) || periodic || line_event)) {
            if (periodic) {
                last_tick_us = now;
            }
            tx_timer_tick();
        }
    }
}

// With unbuffered writes the sender runs one step above the thread that last began the port, up to
// a limit, so that it can send as soon as that thread has written. It runs on the transmit thread,
// called from tx_loop.
void UARTDriver::apply_tx_priority()
{
    kernel::Priority prio = TX_THREAD_PRIORITY;
    if (unbuffered_writes && _rx_tid != nullptr) {
        const unsigned above = kernel::base_priority(_rx_tid) + 1U;
        prio = above > TX_UNBUFFERED_PRIORITY_LIMIT ? TX_UNBUFFERED_PRIORITY_LIMIT : kernel::Priority(above);
    }
    kernel::set_base_priority(prio);
}

void UARTDriver::create_tx_thread()
{
    // _end leaves the thread alive, so a later _begin finds it here and uses it again.
    if (_tx_thread != nullptr) {
        return;
    }
    const kernel::Priority prio = unbuffered_writes ? TX_UNBUFFERED_PRIORITY_LIMIT : TX_THREAD_PRIORITY;
    _tx_thread = thread_create_alloc(TX_THREAD_WORKING_AREA, thread_name_buf, prio, tx_thread_main, this);
    if (_tx_thread == nullptr) {
        NV_HAL::panic("Could not create UART TX thread\n");
    }
}

// ---------------------------------------------------------------------------------
// Begin and end

void UARTDriver::_begin(uint32_t b, uint16_t rx_space, uint16_t tx_space)
{
    // A begin with all zeros on a running port only hands the reading side to the calling thread;
    // rate, rings and hardware stay untouched.
    if (b == 0 && rx_space == 0 && tx_space == 0 && is_initialized()) {
        _rx_tid = kernel::self();
        return;
    }
    if (_rx_thread == nullptr) {
        _rx_thread = thread_create_alloc(RX_THREAD_WORKING_AREA, "UART_RX", RX_THREAD_PRIORITY, rx_thread_main,
                                         nullptr);
        if (_rx_thread == nullptr) {
            NV_HAL::panic("Could not create UART RX thread\n");
        }
    }
    if (sdef.kind == SerialDef::Kind::none) {
        return;
    }

    const uint32_t baud = effective_baud(b);
    // At ten bits a byte, baud / 400 is what arrives in 25 ms: 921600 baud gives 2304 bytes, while
    // 115200 gives 288 and is raised to 512. A larger request by the caller wins.
    uint16_t rx_size = uint16_t(baud / 400 > MIN_RX_BUFFER ? baud / 400 : MIN_RX_BUFFER);
    if (rx_space > rx_size) {
        rx_size = rx_space;
    }
    const uint32_t tx_default = is_usb() ? USB_TX_BUFFER : UART_TX_BUFFER;
    const uint32_t tx_size = tx_space > tx_default ? tx_space : tx_default;

    // The receive tick may be using the ring; it is waited out before the ring is reallocated.
    while (_in_rx_timer) {
        kernel::sleep(1000);
    }
    if (rx_size != _readbuf.get_size()) {
        // Keeps the receive thread and the readers off the ring; the flag goes up again near the
        // end, once the ring has a size.
        rx_initialised = false;
        // The receive DMA interrupt drops what comes while the ring is reallocated.
        rx_ring_resizing = true;
        _readbuf.set_size_best(rx_size);
        rx_ring_resizing = false;
    }

    bool clear_buffers = false;
    // A rate of 0 means keep the current one. On a real change the bytes queued at the old rate
    // are dropped; the transmit ring is cleared further down, under its mutex.
    if (b != 0 && b != _baudrate) {
        _baudrate = b;
        if (serial_num != 0) {  // the console keeps its text across a rate change
            _readbuf.clear();
            clear_buffers = true;
        }
    }

    if (!half_duplex && !(options & OPTION_NODMA_RX) && sdef.rx_dma_stream != mcu::dma::kNoStream) {
        // Two buffers, so that one can fill while the other is copied out. They are allocated once
        // and kept over later begins; if either allocation fails, the test below falls back to
        // receiving without DMA.
        for (uint8_t *&buf : rx_bounce_buf) {
            if (buf == nullptr) {
                buf = static_cast<uint8_t *>(malloc_dma(DMA_BUFFER_SIZE));
            }
        }
    }
    if (!(options & OPTION_NODMA_TX) && sdef.tx_dma_stream != mcu::dma::kNoStream && tx_bounce_buf == nullptr) {
        tx_bounce_buf = static_cast<uint8_t *>(malloc_dma(DMA_BUFFER_SIZE));
    }
    // Half duplex moves its bytes through the lower driver's queues in both directions, so neither
    // stream is used.
    if (half_duplex) {
        rx_dma_enabled = tx_dma_enabled = false;
    } else {
        rx_dma_enabled = rx_bounce_buf[0] != nullptr && rx_bounce_buf[1] != nullptr && !(options & OPTION_NODMA_RX);
        tx_dma_enabled = tx_bounce_buf != nullptr && !(options & OPTION_NODMA_TX);
    }
    // At low rates a shared or much contended stream costs more than it saves.
    if (_baudrate <= LOW_BAUD_LIMIT && tx_dma_enabled &&
        (contention_counter > CONTENTION_LIMIT || Shared_DMA::is_shared(sdef.tx_dma_stream))) {
        tx_dma_enabled = false;
    }

    // The transmit tick could be in the middle of a DMA transfer, whose bytes are removed from the
    // ring only when it ends.
    while (_in_tx_timer) {
        kernel::sleep(1000);
    }
    {
        // A writer on another thread may be inside the ring.
        WITH_SEMAPHORE(_write_mutex);
        if (tx_size != _writebuf.get_size()) {
            tx_initialised = false;
            _writebuf.set_size_best(tx_size);
        }
        if (clear_buffers) {
            _writebuf.clear();
        }
    }

    if (is_usb()) {
        usb_initialise();
        hw_started = true;
    } else if (_baudrate != 0) {
        // A UART that has not been given a rate yet keeps its rings but is not started. The
        // argument is true on the first start and on the first one after _end.
        start_hardware(!hw_started);
    }

    if (_writebuf.get_size() != 0) {
        tx_initialised = true;
    }
    if (_readbuf.get_size() != 0) {
        rx_initialised = true;
    }
    _rx_tid = kernel::self();
    create_tx_thread();
    // Has to come after the start and the initialised flags, because set_flow_control merely
    // stores the mode without them. This is where a mode chosen before the first begin reaches the
    // hardware.
    set_flow_control(_flow_control);

    if (serial_num == 0 && _writebuf.get_size() != 0) {
        // The port goes in before the hook, as a printf on another thread may call the hook the
        // moment it is set.
        console_port = this;
        vprintf_console_hook = console_vprintf;
    }
}

mcu::uart::Config UARTDriver::hardware_config() const
{
    mcu::uart::Config c{_baudrate, _cr1_options, _cr2_options, _cr3_options};
    c.polled_tx = !hwdef::FEATURE_UART_TX_INTERRUPT;
    if (rx_dma_enabled) {
        // The idle-line interrupt ends a receive transfer early; without it a message shorter than
        // the bounce buffer would wait there until later bytes filled it.
        c.cr1 |= mcu::uart::CR1_IDLEIE;
        c.cr3 |= mcu::uart::CR3_DMAR;
    }
    if (tx_dma_enabled) {
        c.cr3 |= mcu::uart::CR3_DMAT;
    }
    return c;
}

// Starts the kernel serial driver on `config`; with receive DMA the per-byte receive
// interrupt goes off again.
void UARTDriver::restart_hardware(const mcu::uart::Config &config)
{
    mcu::uart::start(sdef.hw_number, config, line_event, this);
    // `running` mirrors the control registers as started. Later changes edit this copy and write
    // it back, so it has to be refreshed on each restart.
    running = mcu::uart::running_config(sdef.hw_number);
    if (rx_dma_enabled) {
        // Otherwise the interrupt handler would read bytes out of the data register before the DMA
        // stream could fetch them.
        running.cr1 &= ~mcu::uart::CR1_RXNEIE;
        mcu::uart::write_control(sdef.hw_number, running.cr1, running.cr2, running.cr3);
    }
}

// Streams are claimed before the configuration is built, because a failed claim clears the DMA
// flag that hardware_config reads. The port then starts without DMA in that direction.
void UARTDriver::start_hardware(bool first_start)
{
    if (rx_dma_enabled && !rx_dma_allocated) {
        rx_dma_allocated = mcu::dma::allocate(sdef.rx_dma_stream, DMA_IRQ_PRIORITY, rx_dma_irq, this);
        rx_dma_enabled = rx_dma_allocated;
    }
    if (tx_dma_enabled && dma_handle == nullptr) {
        // Created once and kept until the destructor. The transmit stream itself is claimed
        // through the two callbacks, so that several users can take turns on it.
        dma_handle = new Shared_DMA(sdef.tx_dma_stream, Shared_DMA::SHARED_DMA_NONE,
                                    DmaFunctor::bind<UARTDriver, &UARTDriver::dma_tx_allocate>(this),
                                    DmaFunctor::bind<UARTDriver, &UARTDriver::dma_tx_deallocate>(this));
        if (dma_handle == nullptr) {
            tx_dma_enabled = false;
        }
    }
    restart_hardware(hardware_config());
    // On a later begin a receive transfer still under way is left alone; restarting it would lose
    // the bytes already in its buffer.
    if (rx_dma_enabled && (first_start || !mcu::dma::enabled(sdef.rx_dma_stream))) {
        kernel::SysLock lock;
        dma_rx_enable();
    }
    hw_started = true;
}

void UARTDriver::_end()
{
    // Both ticks touch the rings that are freed below, so they are waited out first.
    while (_in_rx_timer || _in_tx_timer) {
        kernel::sleep(1000);
    }
    rx_initialised = false;
    tx_initialised = false;
    if (is_usb()) {
        mcu::usb_serial::stop();
    } else if (hw_started) {
        if (rx_dma_allocated) {
            mcu::dma::release(sdef.rx_dma_stream);
            rx_dma_allocated = false;
        }
        mcu::uart::stop(sdef.hw_number);
    }
    // Makes the next _begin count as a first start, which sets the receive stream going again.
    hw_started = false;
    _readbuf.set_size(0);
    WITH_SEMAPHORE(_write_mutex);
    _writebuf.set_size(0);
}

// ---------------------------------------------------------------------------------
// Readers and writers

size_t UARTDriver::_write(const uint8_t *data, size_t length)
{
    // Returns the number of bytes stored, which is less than asked when the ring is nearly full
    // and 0 before _begin; it does not wait for room.
    if (!tx_initialised) {
        return 0;
    }
    size_t stored;
    {
        WITH_SEMAPHORE(_write_mutex);
        stored = _writebuf.write(data, uint32_t(length));
    }
    // Signalled after the mutex is released, so the woken thread does not run straight into it.
    // Without unbuffered writes the bytes wait for the next tick.
    if (unbuffered_writes && _tx_thread != nullptr) {
        kernel::signal_events(_tx_thread, EVT_TRANSMIT_DATA_READY);
    }
    return stored;
}

// Returns -1 when the caller may not read or the port is not open, as distinct from 0 for an empty
// ring.
int32_t UARTDriver::_read(uint8_t *buffer, uint16_t count)
{
    if (!reader_is_caller() || !rx_initialised) {
        return -1;
    }
    const uint32_t got = _readbuf.read(buffer, count);
    // Reading only frees space, so the line needs a look just when the peer is being held off.
    if (!_rts_is_active) {
        update_rts_line();
    }
    return int32_t(got);
}

uint32_t UARTDriver::_available()
{
    if (!reader_is_caller() || !rx_initialised || (is_usb() && !usb_active())) {
        return 0;
    }
    return _readbuf.available();
}

bool UARTDriver::_discard_input()
{
    if (!reader_is_caller() || !rx_initialised) {
        return false;
    }
    _readbuf.clear();
    update_rts_line();
    return true;
}

uint32_t UARTDriver::txspace()
{
    return tx_initialised ? _writebuf.space() : 0;
}

// Does not wait for the bytes to leave: on a UART it only wakes the transmit thread ahead of its
// tick.
void UARTDriver::_flush()
{
    if (is_usb()) {
        mcu::usb_serial::flush();
    } else if (_tx_thread != nullptr) {
        kernel::signal_events(_tx_thread, EVT_TRANSMIT_DATA_READY);
    }
}

// The transmit thread changes its own priority when it gets this event; if it does not exist yet,
// create_tx_thread looks at the flag.
bool UARTDriver::set_unbuffered_writes(bool on)
{
    unbuffered_writes = on;
    if (_tx_thread != nullptr) {
        kernel::signal_events(_tx_thread, EVT_TRANSMIT_UNBUFFERED);
    }
    return true;
}

// Waits in pieces, as a kernel wait is at most 65 ms.
bool UARTDriver::wait_events_us(kernel::EventMask mask, uint32_t us, kernel::EventMask *got)
{
    // A wait of 0 returns false without touching *got, so the callers set that to 0 beforehand.
    while (us > 0) {
        const kernel::Interval step = kernel::Interval(us > kernel::kLongestWait ? kernel::kLongestWait : us);
        *got = kernel::wait_any_events(mask, step);
        if (*got != 0) {
            return true;
        }
        us -= step;
    }
    return false;
}

bool UARTDriver::wait_timeout(uint16_t n, uint32_t timeout_ms)
{
    if (_available() >= n) {
        return true;
    }
    // Removes a signal left over from an earlier wait, which would end this one too soon.
    kernel::take_events(EVT_DATA);
    // The count is set before the thread, since wake_reader_waiting takes a non-null thread as the
    // sign that the count is valid.
    _wait_n = n;
    _wait_thread = kernel::self();
    kernel::EventMask got = 0;
    // Asked again because bytes may have come between the first test and the registration above,
    // when nobody would have been signalled.
    if (_available() < n) {
        wait_events_us(EVT_DATA, timeout_ms * 1000U, &got);
    }
    _wait_thread = nullptr;
    return _available() >= n;
}

// Signals the waiting reader once its count is reached. The registration is cleared first, so that
// one wait gets one signal however many ticks or interrupts follow.
void UARTDriver::wake_reader_waiting(bool from_isr)
{
    kernel::Thread *waiter = _wait_thread;
    if (waiter == nullptr || _readbuf.available() < _wait_n) {
        return;
    }
    _wait_thread = nullptr;
    if (from_isr) {
        kernel::signal_events_from_isr(waiter, EVT_DATA);
    } else {
        kernel::signal_events(waiter, EVT_DATA);
    }
}

void UARTDriver::note_receive(uint32_t n)
{
    _rx_stats_bytes += n;
    // The slot not in use is written first and the index turned afterwards: a 64-bit store takes
    // more than one step on this processor, and a reader must not pick up half of it.
    const uint8_t next = _receive_timestamp_idx ^ 1;
    _receive_timestamp[next] = kernel::now_us();
    _receive_timestamp_idx = next;
}

uint64_t UARTDriver::receive_time_constraint_us(uint16_t nbytes)
{
    uint64_t last = _receive_timestamp[_receive_timestamp_idx];
    if (is_usart() && _baudrate > 0) {
        // Ten bits a byte, in whole microseconds: 115200 baud gives 86. A message of 20 bytes with
        // none queued behind it is dated 1720 us before the last reception; bytes still in the
        // ring came later and push it further back.
        const uint64_t per_byte_us = 10000000ULL / _baudrate;
        last -= per_byte_us * (nbytes + _readbuf.available());
    }
    return last;
}

uint32_t UARTDriver::bw_in_bytes_per_second() const
{
    return is_usb() ? 204800 : _baudrate / 10;
}

uint32_t UARTDriver::get_usb_baud() const
{
    // The leading :: selects the free function, which this member would otherwise hide by its
    // name.
    return is_usb() ? ::get_usb_baud(0) : 0;
}

// ---------------------------------------------------------------------------------
// Receive

void UARTDriver::read_bytes_nodma()
{
    // Bytes are read straight into the ring's free space, which is two pieces when it wraps past
    // the end. They become visible to the reader only with the commit.
    ByteBuffer::IoVec vec[2];
    const uint8_t regions = _readbuf.reserve(vec, _readbuf.space());
    for (uint8_t i = 0; i < regions; i++) {
        const size_t got = is_usb() ? mcu::usb_serial::read(vec[i].data, vec[i].len)
                                    : mcu::uart::read(sdef.hw_number, vec[i].data, vec[i].len);
        if (got == 0) {
            break;
        }
        if (parity_enabled && parity_error_seen) {
            parity_error_seen = false;
            continue;  // a chunk read while the driver saw a parity error is dropped
        }
        _readbuf.commit(uint32_t(got));
        note_receive(uint32_t(got));
        // The source had less than was asked for, so it is empty and the second piece need not be
        // tried.
        if (got < vec[i].len) {
            break;
        }
    }
}

void UARTDriver::rx_timer_tick()
{
    // _begin and _end wait on this flag, so each way out of this function has to clear it.
    _in_rx_timer = true;
    if (rx_dma_enabled && rx_dma_allocated) {
        kernel::SysLock lock;
        // Catches a receive stream that stands still with no completion handled, and sets it going
        // again. The lock keeps the interrupt from doing the same at that moment.
        if (!mcu::dma::enabled(sdef.rx_dma_stream)) {
            dma_rx_take_and_restart();
        }
    }
    if (is_usb()) {
        if (!usb_active()) {
            _in_rx_timer = false;
            return;
        }
        _usb_connected = true;
    }
    // With receive DMA the bytes are already in the ring, put there by dma_rx_take_and_restart.
    if (!rx_dma_enabled) {
        read_bytes_nodma();
    }
    wake_reader_waiting(false);
    update_rts_line();
    _in_rx_timer = false;
}

// Starts a receive transfer into the bounce buffer in turn. System lock held.
void UARTDriver::dma_rx_enable()
{
    const mcu::dma::Transfer t{sdef.rx_dma_channel, mcu::dma::Direction::peripheral_to_memory,
                               rx_bounce_buf[rx_bounce_idx], DMA_BUFFER_SIZE, true, true};
    mcu::dma::start(sdef.rx_dma_stream, t);
}

// The receive stream has stopped (full buffer or idle line): restart it on the other
// buffer at once, then take the bytes of this one.
void UARTDriver::dma_rx_take_and_restart()
{
    mcu::dma::stop(sdef.rx_dma_stream);
    mcu::dma::clear_flags(sdef.rx_dma_stream);
    // Has to be read before the restart, which loads the counter anew. A stream stopped with 10
    // bytes still to come has filled all but the last 10 of the buffer.
    const uint16_t len = uint16_t(DMA_BUFFER_SIZE - mcu::dma::remaining(sdef.rx_dma_stream));
    const uint8_t *filled = rx_bounce_buf[rx_bounce_idx];
    // Turned before dma_rx_enable, which always fills the buffer the index points at; `filled`
    // still holds the old one.
    rx_bounce_idx ^= 1;
    dma_rx_enable();
    if (len > 0 && !rx_ring_resizing) {
        _readbuf.write(filled, len);
        note_receive(len);
        // The interrupt form serves both callers: the DMA interrupt, and rx_timer_tick while it
        // holds the system lock.
        wake_reader_waiting(true);
        // New bytes only take space away, so here the line can only need to go to hold-off, never
        // back.
        if (_rts_is_active) {
            update_rts_line();
        }
    }
}

void UARTDriver::rx_dma_irq(void *self, uint32_t)
{
    UARTDriver *d = static_cast<UARTDriver *>(self);
    // With receive DMA switched off, as for half duplex, the stream must not be started again.
    if (!d->rx_dma_enabled) {
        return;
    }
    d->dma_rx_take_and_restart();
}

// Runs in the interrupt of the UART, so it only sets flags, stops the stream or signals the
// transmit thread; the work is done by the ticks and by the DMA completion.
void UARTDriver::line_event(void *self, uint32_t events)
{
    UARTDriver *d = static_cast<UARTDriver *>(self);
    if (events & mcu::uart::EVENT_IDLE) {
        mcu::uart::clear_idle(d->sdef.hw_number);
        if (d->rx_dma_enabled) {
            mcu::dma::stop(d->sdef.rx_dma_stream);  // raises the completion with what has come
        }
    }
    if ((events & mcu::uart::EVENT_PARITY) && d->parity_enabled) {
        d->parity_error_seen = true;
    }
    // The two transmit events may come in separate calls, so each is remembered until
    // half_duplex_finish_tx has seen both.
    if (d->half_duplex && (events & (mcu::uart::EVENT_TX_EMPTY | mcu::uart::EVENT_TX_END))) {
        if (events & mcu::uart::EVENT_TX_EMPTY) {
            d->hd_tx_empty = true;
        }
        if (events & mcu::uart::EVENT_TX_END) {
            d->hd_tx_end = true;
        }
        if (d->_tx_thread != nullptr) {
            kernel::signal_events_from_isr(d->_tx_thread, EVT_TRANSMIT_END);
        }
    }
}

// ---------------------------------------------------------------------------------
// Transmit

void UARTDriver::tx_timer_tick()
{
    _in_tx_timer = true;
    // Comes first, so that a finished transmission has turned the line back to receiving before
    // this tick reads and sends.
    if (hd_tx_active) {
        half_duplex_finish_tx();
    }
    if (is_usb()) {
        if (!usb_active()) {
            _in_tx_timer = false;
            return;
        }
        _usb_connected = true;
    }
    if (half_duplex) {
        read_bytes_nodma();
        wake_reader_waiting(false);
    }
    write_pending_bytes();
    _in_tx_timer = false;
}

void UARTDriver::write_pending_bytes()
{
    const uint32_t n = _writebuf.available();
    // Starts the clock for automatic flow control at the first tick that has something to send, so
    // an idle port is not judged.
    if (n > 0 && _flow_control == FLOW_CONTROL_AUTO && _first_write_started_us == 0) {
        _first_write_started_us = kernel::now_us();
    }
    if (n > 0) {
        if (tx_dma_enabled && is_usart()) {
            write_pending_bytes_DMA(n);
        } else {
            write_pending_bytes_NODMA(n);
        }
    }
    update_flow_control_auto();
}

void UARTDriver::write_pending_bytes_NODMA(uint32_t n)
{
    WITH_SEMAPHORE(_write_mutex);
    // A single pending byte goes out without the switch to sending mode.
    if (half_duplex && n > 1) {
        half_duplex_setup_tx();
    }
    ByteBuffer::IoVec vec[2];
    const uint8_t regions = _writebuf.peekiovec(vec, n);
    for (uint8_t i = 0; i < regions; i++) {
        const size_t put = is_usb() ? mcu::usb_serial::write(vec[i].data, vec[i].len)
                                    : mcu::uart::write(sdef.hw_number, vec[i].data, vec[i].len);
        if (put > 0) {
            _last_write_completed_us = kernel::now_us();
            _total_written += uint32_t(put);
            _written_since_first += uint32_t(put);
            _tx_stats_bytes += uint32_t(put);
            // Only bytes the driver accepted leave the ring; the rest stay at its front for the
            // next tick.
            _writebuf.advance(uint32_t(put));
        }
        if (put < vec[i].len) {
            break;
        }
    }
}

// Copies a block from the ring to the bounce buffer, sends it, and removes it from the ring only
// afterwards by the count really sent, so an interrupted transfer loses nothing. The mutex is held
// for the two ring accesses and not during the transfer, which lets writers go on meanwhile.
void UARTDriver::write_pending_bytes_DMA(uint32_t n)
{
    while (n > 0) {
        if (_flow_control != FLOW_CONTROL_DISABLE && sdef.has_cts &&
            mcu::uart::read_pin(sdef.hw_number, mcu::uart::Pin::cts)) {
            return;  // the peer is not ready
        }
        {
            WITH_SEMAPHORE(_write_mutex);
            tx_len = uint16_t(_writebuf.peekbytes(tx_bounce_buf, DMA_BUFFER_SIZE));
        }
        if (tx_len == 0) {
            return;
        }
        dma_handle->lock();
        // A late completion of a transfer that had timed out would otherwise be taken for the end
        // of the new one.
        kernel::take_events(EVT_TRANSMIT_DMA_COMPLETE);
        if (dma_handle->has_contention()) {
            if (_baudrate <= LOW_BAUD_LIMIT) {
                // Each contended block adds 3 and each free one takes 1 away, so the limit is
                // passed when well over a quarter of the blocks meet contention: from 0, by the
                // 334th in a row (1002).
                contention_counter += 3;
                if (contention_counter > CONTENTION_LIMIT) {
                    // Sustained contention at a low rate: send the cheaper way from now on.
                    tx_dma_enabled = false;
                    dma_handle->unlock(false);
                    return;
                }
            }
            // A quarter millisecond of line time, plus one byte.
            const uint32_t max_tx = _baudrate * 250U / 1000000U + 1U;
            // At 115200 baud the cap is 28 + 1 = 29 bytes. What is cut off stays in the ring and
            // is copied again in the next round of the loop.
            if (tx_len > max_tx) {
                tx_len = uint16_t(max_tx);
            }
        } else if (contention_counter > 0) {
            contention_counter--;
        }

        const mcu::dma::Transfer t{sdef.tx_dma_channel, mcu::dma::Direction::memory_to_peripheral, tx_bounce_buf,
                                   tx_len, true, true};
        mcu::dma::start(sdef.tx_dma_stream, t);
        // Line time at ten bits a byte for the block and two bytes more, plus 500 us of margin:
        // 100 bytes at 115200 baud give 8854 + 500 = 9354 us. The product is taken in 64 bits, as
        // it passes 32 bits from 428 bytes on.
        uint64_t wait_us = (uint64_t(tx_len) + 2U) * 10000000ULL / _baudrate + 500U;
        if (wait_us > MAX_DMA_WAIT_US) {
            wait_us = MAX_DMA_WAIT_US;
        }
        kernel::EventMask got = 0;
        const bool completed = wait_events_us(EVT_TRANSMIT_DMA_COMPLETE, uint32_t(wait_us), &got);
        uint16_t sent = tx_len;
        // On a timeout, for example when the peer holds CTS, the stream is stopped and its
        // remaining count tells how much did go out.
        if (!completed) {
            mcu::dma::stop(sdef.tx_dma_stream);
            sent = uint16_t(tx_len - mcu::dma::remaining(sdef.tx_dma_stream));
            if (sent > 0) {
                _last_write_completed_us = kernel::now_us();
            }
        } else {
            _dma_completed_since_first = true;
        }
        // Given back before the ring is advanced, so another user of the stream need not wait for
        // a writer that holds the mutex.
        dma_handle->unlock(completed);
        {
            WITH_SEMAPHORE(_write_mutex);
            _writebuf.advance(sent);
        }
        _total_written += sent;
        _written_since_first += sent;
        _tx_stats_bytes += sent;
        n = n > sent ? n - sent : 0;
        if (!completed) {
            return;  // the rest goes later
        }
    }
}

void UARTDriver::tx_dma_irq(void *self, uint32_t causes)
{
    UARTDriver *d = static_cast<UARTDriver *>(self);
    if (causes & mcu::dma::kError) {
        NV::internalerror().error(NV_InternalError::error_t::dma_fail, __LINE__);
    }
    // Stopped and cleared on errors as well, so the waiting thread is woken in either case and not
    // left to its timeout.
    mcu::dma::stop(d->sdef.tx_dma_stream);
    mcu::dma::clear_flags(d->sdef.tx_dma_stream);
    d->last_dma_complete_us = kernel::now_us();
    if (d->_tx_thread != nullptr) {
        kernel::signal_events_from_isr(d->_tx_thread, EVT_TRANSMIT_DMA_COMPLETE);
    }
}

// Called by the shared handle to claim the stream. The flag makes a repeated call harmless and
// lets the release below match one claim.
void UARTDriver::dma_tx_allocate(Shared_DMA *)
{
    if (!tx_dma_allocated) {
        tx_dma_allocated = mcu::dma::allocate(sdef.tx_dma_stream, DMA_IRQ_PRIORITY, tx_dma_irq, this);
    }
}

void UARTDriver::dma_tx_deallocate(Shared_DMA *)
{
    if (tx_dma_allocated) {
        mcu::dma::release(sdef.tx_dma_stream);
        tx_dma_allocated = false;
    }
}

// ---------------------------------------------------------------------------------
// Flow control

void UARTDriver::set_flow_control(flow_control mode)
{
    if (is_usb()) {
        return;
    }
    // Without an RTS pin any requested mode becomes disabled.
    if (!sdef.has_rts) {
        mode = FLOW_CONTROL_DISABLE;
    }
    _flow_control = mode;
    if (!is_initialized() || !hw_started) {
        return;
    }
    if (sdef.has_rts) {
        mcu::uart::set_pin(sdef.hw_number, mcu::uart::Pin::rts, mcu::uart::PinMode::output, mcu::uart::Pull::none);
        // Low tells the peer that it may send.
        mcu::uart::write_pin(sdef.hw_number, mcu::uart::Pin::rts, false);
        _rts_is_active = true;
    }
    switch (mode) {
    case FLOW_CONTROL_DISABLE:
        // CTSE makes the hardware itself wait for CTS before it sends.
        running.cr3 &= ~(mcu::uart::CR3_CTSE | mcu::uart::CR3_RTSE);
        break;
    case FLOW_CONTROL_AUTO:
        // Starts the trial of the peer over: the time, the byte count and the DMA proof all refer
        // to the first write from now on.
        _first_write_started_us = 0;
        _written_since_first = 0;
        _dma_completed_since_first = false;
        // then as enabled
        [[fallthrough]];
    case FLOW_CONTROL_ENABLE:
        running.cr3 |= mcu::uart::CR3_CTSE;
        // RTS is left to update_rts_line, which follows the space in the ring and not that in the
        // hardware, so the hardware must not drive it.
        running.cr3 &= ~mcu::uart::CR3_RTSE;
        break;
    }
    mcu::uart::write_control(sdef.hw_number, running.cr1, running.cr2, running.cr3);
}

void UARTDriver::update_rts_line()
{
    if (!sdef.has_rts || _flow_control == FLOW_CONTROL_DISABLE) {
        return;
    }
    const uint32_t space = _readbuf.space();
    // The two limits differ so that the line does not flicker: it holds the peer off below 16 free
    // bytes and lets it go on above 32. With 20 free it stays as it was.
    if (_rts_is_active && space < 16) {
        mcu::uart::write_pin(sdef.hw_number, mcu::uart::Pin::rts, true);
        _rts_is_active = false;
    } else if (!_rts_is_active && space > 32) {
        mcu::uart::write_pin(sdef.hw_number, mcu::uart::Pin::rts, false);
        _rts_is_active = true;
    }
}

// Automatic mode: the peer proves that it honours flow control by taking bytes, or
// flow control goes off 500 ms after the first write.
void UARTDriver::update_flow_control_auto()
{
    if (_flow_control != FLOW_CONTROL_AUTO || _first_write_started_us == 0) {
        return;
    }
    bool proven;
    if (tx_dma_enabled) {
        proven = _dma_completed_since_first;
    } else {
        const uint32_t queued = uint32_t(mcu::uart::output_pending(sdef.hw_number));
        // Bytes gone are those written less those still queued, and more than 8 are needed: 20
        // written with 10 queued is proof, with 12 queued it is not. The first comparison keeps
        // the unsigned difference from wrapping.
        proven = _written_since_first > queued && _written_since_first - queued > 8;
    }
    if (proven) {
        _flow_control = FLOW_CONTROL_ENABLE;
        return;
    }
    if (kernel::now_us() - _first_write_started_us > FLOW_CONTROL_PROOF_US) {
        console_printf("disabling flow control on serial %u\n", unsigned(sdef.hw_number));
        set_flow_control(FLOW_CONTROL_DISABLE);
    }
}

bool UARTDriver::set_RTS_pin(bool high)
{
    // Refused while flow control is on, as update_rts_line would drive the same pin.
    if (_flow_control != FLOW_CONTROL_DISABLE || !sdef.has_rts || !is_usart()) {
        return false;
    }
    mcu::uart::set_pin(sdef.hw_number, mcu::uart::Pin::rts, mcu::uart::PinMode::output, mcu::uart::Pull::none);
    mcu::uart::write_pin(sdef.hw_number, mcu::uart::Pin::rts, high);
    return true;
}

bool UARTDriver::set_CTS_pin(bool high)
{
    if (_flow_control != FLOW_CONTROL_DISABLE || !sdef.has_cts || !is_usart()) {
        return false;
    }
    mcu::uart::set_pin(sdef.hw_number, mcu::uart::Pin::cts, mcu::uart::PinMode::output, mcu::uart::Pull::none);
    mcu::uart::write_pin(sdef.hw_number, mcu::uart::Pin::cts, high);
    return true;
}

// ---------------------------------------------------------------------------------
// Line options

bool UARTDriver::set_options(uint16_t opts)
{
    // USB has no line to configure, so only the empty set of options succeeds.
    if (is_usb()) {
        return opts == 0;
    }
    bool ok = true;
    // Kept even if the result turns out false; the options that can be had are applied regardless,
    // and the next _begin reads the DMA ones from here.
    options = opts;
    const uint8_t hw = sdef.hw_number;

    // No inverter pins on these rows: inversion cannot be had.
    if ((opts & OPTION_RXINV) && !sdef.has_rx_inverter) {
        ok = false;
    }
    if ((opts & OPTION_TXINV) && !sdef.has_tx_inverter) {
        ok = false;
    }
    // The default pull matches the idle level: high for a normal line, low for an inverted one.
    // The explicit options below override it, and with both given for a line the pull-up wins,
    // being tested last.
    uint8_t rx_pull = (opts & OPTION_RXINV) ? mcu::PULL_DOWN : mcu::PULL_UP;
    uint8_t tx_pull = (opts & OPTION_TXINV) ? mcu::PULL_DOWN : mcu::PULL_UP;
    if (opts & OPTION_PULLDOWN_RX) {
        rx_pull = mcu::PULL_DOWN;
    }
    if (opts & OPTION_PULLUP_RX) {
        rx_pull = mcu::PULL_UP;
    }
    if (opts & OPTION_PULLDOWN_TX) {
        tx_pull = mcu::PULL_DOWN;
    }
    if (opts & OPTION_PULLUP_TX) {
        tx_pull = mcu::PULL_UP;
    }
    set_serial_line(rx_line(), rx_pull);
    set_serial_line(tx_line(), tx_pull);

    if (opts & OPTION_HDPLEX) {
        _cr3_options |= mcu::uart::CR3_HDSEL;
        if (!half_duplex && rx_dma_allocated) {
            mcu::dma::stop(sdef.rx_dma_stream);
        }
        half_duplex = true;
        rx_dma_enabled = tx_dma_enabled = false;
    } else {
        // Back to full duplex; the DMA streams return with the next begin.
        _cr3_options &= ~mcu::uart::CR3_HDSEL;
        half_duplex = false;
        hd_tx_active = false;
    }
    if (opts & OPTION_SWAP) {
        ok = false;  // not supported
    }

    if (hw_started) {
        // Only the half-duplex bit is taken from the options, so flow control and DMA bits in use
        // survive.
        running.cr3 = (running.cr3 & ~mcu::uart::CR3_HDSEL) | (_cr3_options & mcu::uart::CR3_HDSEL);
        if (half_duplex) {  // bytes go through the driver's queues both ways
            running.cr3 &= ~(mcu::uart::CR3_DMAR | mcu::uart::CR3_DMAT);
            // Receive DMA had switched the per-byte interrupt off; without it nothing would fill
            // the driver's queue.
            running.cr1 = (running.cr1 & ~mcu::uart::CR1_IDLEIE) | mcu::uart::CR1_RXNEIE;
        }
        // Written first with the UART disabled and then enabled, so that the new mode is in place
        // before the port runs again.
        mcu::uart::write_control(hw, running.cr1 & ~mcu::uart::CR1_UE, running.cr2, running.cr3);
        mcu::uart::write_control(hw, running.cr1, running.cr2, running.cr3);
    }
    return ok;
}

void UARTDriver::configure_parity(uint8_t type)
{
    if (!is_usart() || !hw_started) {
        return;
    }
    mcu::uart::stop(sdef.hw_number);
    mcu::uart::Config c = running;
    // The parity bit takes up one bit of the frame, so M selects nine bits and eight are left for
    // data. PS makes it odd for type 1, its absence even for type 2; other values mean no parity.
    c.cr1 &= ~(mcu::uart::CR1_M | mcu::uart::CR1_PCE | mcu::uart::CR1_PS);
    if (type == 1) {
        c.cr1 |= mcu::uart::CR1_M | mcu::uart::CR1_PCE | mcu::uart::CR1_PS;
    } else if (type == 2) {
        c.cr1 |= mcu::uart::CR1_M | mcu::uart::CR1_PCE;
    }
    parity_enabled = type == 1 || type == 2;
    restart_hardware(c);
}

void UARTDriver::set_stop_bits(int n)
{
    if (!is_usart() || !hw_started) {
        return;
    }
    mcu::uart::stop(sdef.hw_number);
    uint32_t stop = 0;
    if (n == 1) {
        stop = mcu::uart::CR2_STOP1;
    } else if (n == 2) {
        stop = mcu::uart::CR2_STOP2;
    }
    mcu::uart::Config c = running;
    if (n == 1 || n == 2) {
        // Also stored in the options, so that the next _begin builds its configuration with the
        // same stop bits. Any other number restarts the port unchanged.
        _cr2_options = (_cr2_options & ~mcu::uart::CR2_STOP_MASK) | stop;
        c.cr2 = (c.cr2 & ~mcu::uart::CR2_STOP_MASK) | stop;
    }
    restart_hardware(c);
}

void UARTDriver::disable_rxtx() const
{
    if (!is_usart()) {
        return;
    }
    for (const mcu::Line line : {tx_line(), rx_line()}) {
        if (line != mcu::kNoLine) {
            mcu::line_set_mode(line, mcu::MODE_INPUT);
        }
    }
}

mcu::Line UARTDriver::tx_line() const
{
    return GPIO::resolve_alt_config(sdef.tx_line, GPIO::UART_TX, sdef.hw_number);
}

mcu::Line UARTDriver::rx_line() const
{
    return GPIO::resolve_alt_config(sdef.rx_line, GPIO::UART_RX, sdef.hw_number);
}

// ---------------------------------------------------------------------------------
// Half duplex: the port sends with the half-duplex selection off, waits for the line
// events that end the transmission, drops its own echo and selects half duplex again.

void UARTDriver::half_duplex_setup_tx()
{
    // More bytes may follow while a transmission is still running; restarting the port for them
    // would cut it off.
    if (hd_tx_active) {
        return;
    }
    hd_tx_active = true;
    // Cleared before the restart, because events from the new transmission may set them as soon as
    // the port runs.
    hd_tx_empty = false;
    hd_tx_end = false;
    mcu::uart::Config c = running;
    c.cr3 &= ~mcu::uart::CR3_HDSEL;
    restart_hardware(c);
}

void UARTDriver::half_duplex_finish_tx()
{
    // Called on each transmit tick until both events have come; leaving sending mode earlier could
    // cut off the last byte.
    if (!hd_tx_empty || !hd_tx_end) {
        return;
    }
    uint8_t echo[32];
    while (mcu::uart::read(sdef.hw_number, echo, sizeof(echo)) > 0) {
    }
    hd_tx_active = false;
    mcu::uart::Config c = running;
    // Taken from the options and not simply set, so the port returns to the mode that is selected
    // now.
    c.cr3 = (c.cr3 & ~mcu::uart::CR3_HDSEL) | (_cr3_options & mcu::uart::CR3_HDSEL);
    restart_hardware(c);
}

// ---------------------------------------------------------------------------------
// Information page

void UARTDriver::uart_info(ExpandingString &str)
{
    const uint32_t now_ms = NV_HAL::millis();
    if (is_usb()) {
        str.printf("OTG%u  ", unsigned(sdef.hw_number));
    } else {
        str.printf("UART%u ", unsigned(sdef.hw_number));
    }
    const uint32_t dt = now_ms - _last_stats_ms;
    // Bits per second at ten bits a byte and 1000 ms a second: 11520 bytes in 1000 ms give 115200.
    // The counters are cleared below, so each call covers the time since the one before.
    const uint32_t tx_rate = dt == 0 ? 0 : uint32_t(uint64_t(_tx_stats_bytes) * 10000U / dt);
    const uint32_t rx_rate = dt == 0 ? 0 : uint32_t(uint64_t(_rx_stats_bytes) * 10000U / dt);
    str.printf("TX%c=%8u RX%c=%8u TXBD=%6u RXBD=%6u\n", tx_dma_enabled ? '*' : ' ', unsigned(_tx_stats_bytes),
               rx_dma_enabled ? '*' : ' ', unsigned(_rx_stats_bytes), unsigned(tx_rate), unsigned(rx_rate));
    _tx_stats_bytes = 0;
    _rx_stats_bytes = 0;
    _last_stats_ms = now_ms;
}

}  // namespace ChibiOS
