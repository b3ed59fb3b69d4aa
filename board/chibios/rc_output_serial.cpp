// Serial output on a motor pin (the ESC passthrough's half-duplex 8N1 line) and
// serial LED strings (NeoPixel, ProfiLED) sent by the "led" thread.
#include <cstring>

#include "board/chibios/rc_output.h"
#include "board/common/memory.h"
#include "board/hal/system.h"
#include "platform/mcu/gpio.h"

namespace ChibiOS {

namespace {

constexpr uint32_t SERIAL_TICKS_PER_BIT = 10;
// One byte on the wire is 10 bits for 4 interleaved slots of 4 bytes each, 160 bytes in all.
constexpr uint16_t SERIAL_BYTE_BUFFER = 10 * 4 * sizeof(uint32_t);
constexpr uint32_t SERIAL_PULSE_TIME_US = 10;
constexpr uint16_t SERIAL_WRITE_TIMEOUT_US = 2000;
constexpr uint16_t SERIAL_READ_TIMEOUT_US = 10000;
constexpr uint16_t SERIAL_TURNAROUND_US = 25;
constexpr uint16_t SERIAL_NO_BYTE = 0xFFFF;
// In a received frame bit 0 is the start bit, bits 1 to 8 are the data and bit 9 is the stop bit.
constexpr uint16_t SERIAL_STOP_BIT = 0x200;
constexpr uint32_t LED_DEADLINE_US = 10000;
constexpr uint32_t LED_RETRY_US = 1000;
constexpr uint32_t LED_FRAME_GAP_US = 50;
constexpr uint8_t NEOPIXEL_BIT_1 = 6;
constexpr uint8_t NEOPIXEL_BIT_0 = 2;
constexpr uint8_t PROFILED_BIT_0 = 14;
constexpr uint8_t PROFILED_CLOCK = 7;
constexpr uint8_t PROFILED_PADDING_LEDS = 2;

}  // namespace

// ---------------------------------------------------------------------------------
// Serial output

bool RCOutput::serial_setup_output(uint8_t chan, uint32_t baudrate, uint32_t chanmask)
{
    uint8_t group_idx;
    uint8_t slot;
    pwm_group *g = find_chan(chan, group_idx, slot);
    if (g == nullptr || g->current_mode == MODE_PWM_BRUSHED || baudrate == 0) {
        serial_end();
        return false;
    }
    // A new set-up by the same thread keeps the priority it had before the first.
    const bool restarted = serial_group != nullptr && serial_thread == kernel::self();
    serial_group = g;
    serial_slot = slot;
    for (pwm_group &gr : pwm_group_list) {
        if ((gr.ch_mask & chanmask) == 0 && &gr != g) {
            continue;
        }
        if (!setup_group_DMA(gr, baudrate, SERIAL_TICKS_PER_BIT, false, DSHOT_BUFFER_LENGTH, SERIAL_PULSE_TIME_US,
                             false)) {
            serial_end();
            return false;
        }
    }
    // The old priority is saved only once. Saving it again on a restart would record the raised
    // one, and serial_end would then leave the thread there.
    if (!restarted) {
        serial_thread = kernel::self();
        serial_priority = kernel::set_base_priority(kernel::kHighestPriority);
    }
    // Bit time in microseconds, rounded down: 19200 baud gives 52.
    irq.bit_time_tick = uint16_t(1000000 / baudrate);
    irq.waiter = serial_thread;
    return true;
}

// Sends one byte as a single DMA burst and waits for its end. serial_group must be set and its DMA
// lock held, as serial_write_bytes arranges. A compare of the full bit period holds the line low
// for that bit and 0 leaves it high, so for 0x01 the start bit is low, the next bit high, seven
// bits low and the stop bit high.
bool RCOutput::serial_write_byte(uint8_t b)
{
    pwm_group &g = *serial_group;
    // The receive interrupt uses the same event, so a leftover one must not end the wait below
    // early.
    kernel::take_events(EVT_SERIAL);
    const uint32_t low = SERIAL_TICKS_PER_BIT * g.bit_width_mul;
    uint32_t *buffer = g.dma_buffer + serial_slot;
    buffer[0] = low;  // start bit
    for (uint8_t i = 0; i < 8; i++) {
        buffer[(1 + i) * 4] = (b & (1u << i)) != 0 ? 0 : low;
    }
    buffer[9 * 4] = 0;  // stop bit
    send_pulses_DMAR(g, SERIAL_BYTE_BUFFER);
    return kernel::wait_any_events(EVT_SERIAL, SERIAL_WRITE_TIMEOUT_US) != 0;
}

bool RCOutput::serial_write_bytes(const uint8_t *bytes, uint16_t len)
{
    pwm_group *g = serial_group;
    if (g == nullptr) {
        return false;
    }
    g->dma_handle->lock();
    // serial_write_byte fills only its own slot; the other three stay 0 and their lines idle.
    memset(g->dma_buffer, 0, g->dma_buffer_len);
    for (uint16_t i = 0; i < len; i++) {
        if (!serial_write_byte(bytes[i])) {
            // The transfer may still be running after a timeout, so it is stopped before the DMA
            // lock is given up.
            dma_cancel(*g);
            g->dma_handle->unlock(false);
            return false;
        }
    }
    kernel::sleep(SERIAL_TURNAROUND_US);
    g->dma_handle->unlock();
    return true;
}

// An edge of the receive line, in interrupt context.
void RCOutput::serial_bit_irq(void *p)
{
    RCOutput &out = *static_cast<RCOutput *>(p);
    SerialIrq &s = out.irq;
    const uint16_t now = kernel::counter16();
    const bool bit = mcu::line_read(s.line) != 0;
    bool send_signal = false;

    if (s.nbits == 0 || bit == s.last_bit) {
        if (!bit) {
            // The start bit of a new byte.
            s.nbits = 1;
            s.byte_start_tick = now;
            s.bitmask = 0;
        } else {
            s.byteval = SERIAL_STOP_BIT;
            send_signal = true;
        }
    } else {
        // The 16-bit subtraction stays right when the counter wraps: a start at 65530 and an edge
        // at 10 give 16.
        const uint16_t elapsed = uint16_t(now - s.byte_start_tick);
        // Rounds to the nearest bit boundary. At 52 us per bit, an edge 160 us after the start
        // gives (26 + 160) / 52 = 3, so bits 0 to 2 are settled.
        uint32_t n = (s.bit_time_tick / 2u + elapsed) / s.bit_time_tick;
        const uint32_t raw = n;
        // Keeps the bit index within the ten bits of a frame; raw still tells whether the frame is
        // over.
        if (n > 10) {
            n = 10;
        }
        if (!bit) {
            // The line was high for the bits since the last edge.
            for (uint32_t i = s.nbits; i < n; i++) {
                s.bitmask |= uint16_t(1u << i);
            }
        }
        s.nbits = uint8_t(n);
        if (raw > 9) {
            s.byteval = s.bitmask;
            send_signal = true;
            // This edge is the start bit of the next byte.
            s.nbits = 1;
            s.byte_start_tick = now;
            s.bitmask = 0;
        }
    }
    s.last_bit = bit;
    if (send_signal && s.waiter != nullptr) {
        kernel::signal_events_from_isr(s.waiter, EVT_SERIAL);
    }
}

// Waits for one byte and checks its framing. Since the last byte of a burst has no falling edge
// after it, it is put together here once the wait times out.
bool RCOutput::serial_read_byte(uint8_t &b)
{
    const bool woken = kernel::wait_any_events(EVT_SERIAL, SERIAL_READ_TIMEOUT_US) != 0;
    uint16_t value;
    {
        // The interrupt handler changes the same fields, so they are read and reset together under
        // the lock.
        kernel::SysLock lock;
        value = irq.byteval;
        irq.byteval = SERIAL_NO_BYTE;
        if (!woken || value == SERIAL_NO_BYTE) {
            // No further edge: a byte whose last bits and stop bit are high ends here.
            // The line has been high for every bit since the last edge.
            if (irq.nbits == 0 || !irq.last_bit) {
                return false;
            }
            value = irq.bitmask;
            // For 0xFF the only edges are the start and the rise after it, leaving nbits at 1 and
            // bitmask at 0. Bits 1 to 9 are set here, giving 0x3FE, which is 0xFF after the shift.
            for (uint32_t i = irq.nbits; i < 10; i++) {
                value |= uint16_t(1u << i);
            }
            // Without this reset the next timeout would deliver the same byte again.
            irq.nbits = 0;
            irq.bitmask = 0;
        }
    }
    // The start bit must be low and the stop bit high, otherwise the frame is rejected.
    if ((value & 1u) != 0 || (value & SERIAL_STOP_BIT) == 0) {
        return false;
    }
    b = uint8_t(value >> 1);
    return true;
}

// Turns the motor pin into an input and reads until len bytes have arrived or one fails or times
// out, so the result may be less than len. The pin mode is restored on both paths, even when the
// edge interrupt could not be enabled.
uint16_t RCOutput::serial_read_bytes(uint8_t *buf, uint16_t len)
{
    pwm_group *g = serial_group;
    if (g == nullptr) {
        return 0;
    }
    const mcu::Line line = g->pal_lines[serial_slot];
    const uint32_t saved_mode = mcu::line_read_mode(line);
    mcu::line_set_mode(line, mcu::MODE_INPUT | mcu::MODE_PULL_UP);
    {
        kernel::SysLock lock;
        irq.line = line;
        irq.nbits = 0;
        irq.bitmask = 0;
        irq.byteval = SERIAL_NO_BYTE;
        // An idle line is high, so the first falling edge is taken as a start bit.
        irq.last_bit = true;
    }
    kernel::take_events(EVT_SERIAL);
    // Keeps dshot_group_ready and the led thread from starting transfers while the pin is an
    // input.
    serial_input_active = true;
    uint16_t n = 0;
    if (mcu::line_event_enable(line, mcu::EDGE_BOTH, serial_bit_irq, this)) {
        while (n < len && serial_read_byte(buf[n])) {
            n++;
        }
        mcu::line_event_disable(line);
    }
    serial_input_active = false;
    mcu::line_set_mode(line, saved_mode);
    return n;
}

// Leaves serial mode and sets up all groups for their normal mode again. Calling it with no serial
// output active changes nothing, which lets the failure paths of serial_setup_output use it
// freely.
void RCOutput::serial_end()
{
    if (serial_group != nullptr) {
        // The saved priority belongs to the thread that did the set-up, so another thread ending
        // the session must not take it over.
        if (serial_thread == kernel::self()) {
            kernel::set_base_priority(serial_priority);
        }
        irq.waiter = nullptr;
        serial_group = nullptr;
        for (pwm_group &g : pwm_group_list) {
            set_group_mode(g);
            set_freq_group(g);
        }
    }
    serial_group = nullptr;
}

// ---------------------------------------------------------------------------------
// Serial LED strings

bool RCOutput::create_led_thread()
{
    // Keeps two callers from each starting a thread. A failed creation leaves the flag false, so a
    // later call tries again.
    WITH_SEMAPHORE(led_thread_sem);
    if (led_thread_created) {
        return true;
    }
    led_thread_created = links.create_led_thread([](void *p) { static_cast<RCOutput *>(p)->led_thread(); }, this,
                                                 "led", LED_THREAD_STACK);
    return led_thread_created;
}

// Sends the strings that serial_led_send has marked. A group whose DMA is busy or whose last frame
// is too recent stays marked and is tried again after 1 ms.
void RCOutput::led_thread()
{
    led_thread_ctx = kernel::self();
    while (!links.system_initialized()) {
        kernel::sleep(1000);
    }
    for (;;) {
        // A string held back by a busy timer is retried without waiting for a new send.
        kernel::wait_any_events(EVT_LED_SEND, serial_led_pending ? LED_RETRY_US : kernel::kForever);
        if (serial_group != nullptr) {
            continue;
        }
        // Cleared before the groups are scanned, so that a send arriving during the scan sets it
        // again and is not lost.
        serial_led_pending = false;
        for (pwm_group &g : pwm_group_list) {
            if (!is_led_protocol(g.current_mode) || !g.serial_led_pending) {
                continue;
            }
            const uint64_t now = NV_HAL::micros64();
            if (serial_input_active || g.dma_state == DMA_RUNNING ||
                now - g.last_dmar_send_us < g.pulse_time_us + LED_FRAME_GAP_US) {
                serial_led_pending = true;
                continue;
            }
            g.dma_handle->lock();
            {
                // Held while the colours are turned into compare values, so that
                // set_serial_led_rgb_data cannot change them halfway. Clearing both flags lets the
                // next picture begin as soon as the mutex is free.
                WITH_SEMAPHORE(g.serial_led_mutex);
                g.serial_led_pending = false;
                g.serial_led_data_changed = false;
                fill_DMA_buffer_serial_led(g);
            }
            g.dshot_waiter = led_thread_ctx;
            kernel::take_events(g.event_mask);
            send_pulses_DMAR(g, g.dma_buffer_len);
        }
        dshot_collect_dma_locks(NV_HAL::micros64() + LED_DEADLINE_US, true);
    }
}

// Turns the stored colours into one compare value per bit, interleaved over the four slots. Slots
// without a channel or data stay at 0.
void RCOutput::fill_DMA_buffer_serial_led(pwm_group &g)
{
    memset(g.dma_buffer, 0, g.dma_buffer_len);
    const uint32_t mul = g.bit_width_mul;
    const uint8_t n = g.serial_nleds;
    for (uint8_t j = 0; j < 4; j++) {
        const SerialLed *leds = g.serial_led_data[j];
        if (g.chan[j] == CHAN_NONE || leds == nullptr) {
            continue;
        }
        uint32_t *slot = g.dma_buffer + 4 + j;  // after the leading empty slot
        if (g.current_mode == MODE_PROFILED) {
            const bool clock = (g.clock_mask & (1u << j)) != 0;
            for (uint8_t i = 0; i < n; i++) {
                // The last two LEDs of the count are padding added by set_serial_led_num_LEDs.
                // Their data lines carry only 0 bits, without even a start bit.
                const bool padding = i + PROFILED_PADDING_LEDS >= n;
                const uint32_t colour = (uint32_t(leds[i].blue) << 16) | (uint32_t(leds[i].red) << 8) | leds[i].green;
                // A start bit, then blue, red, green; a 1 is compare 0 on the active-low line.
                const uint32_t bits = (1u << 24) | colour;
                for (int8_t b = PROFILED_BITS_PER_LED - 1; b >= 0; b--) {
                    uint32_t value;
                    // A clock output gets the same half-way compare for every bit, padding
                    // included, whatever its stored colours are.
                    if (clock) {
                        value = PROFILED_CLOCK * mul;
                    } else if (padding || (bits & (1u << b)) == 0) {
                        value = PROFILED_BIT_0 * mul;
                    } else {
                        value = 0;
                    }
                    *slot = value;
                    slot += 4;
                }
            }
            continue;
        }
        for (uint8_t i = 0; i < n; i++) {
            const SerialLed &led = leds[i];
            // Green goes first for MODE_NEOPIXEL: red 0x10, green 0x20, blue 0x30 gives 0x201030,
            // against 0x102030 for the RGB variant.
            const uint32_t colour = g.current_mode == MODE_NEOPIXEL
                                        ? (uint32_t(led.green) << 16) | (uint32_t(led.red) << 8) | led.blue
                                        : (uint32_t(led.red) << 16) | (uint32_t(led.green) << 8) | led.blue;
            for (int8_t b = NEOPIXEL_BITS_PER_LED - 1; b >= 0; b--) {
                *slot = ((colour & (1u << b)) != 0 ? NEOPIXEL_BIT_1 : NEOPIXEL_BIT_0) * mul;
                slot += 4;
            }
        }
    }
}

// Only records the length and protocol; the group switches over at the first
// set_serial_led_rgb_data call. Until then, further calls can lengthen the string but not shorten
// it, as the four outputs of a group share one length.
bool RCOutput::set_serial_led_num_LEDs(uint16_t chan, uint8_t num_leds, output_mode mode, uint32_t clock_mask)
{
    if (!initialised || num_leds == 0 || chan >= MAX_CHANNELS) {
        return false;
    }
    pwm_group *g = find_chan(uint8_t(chan));
    if (g == nullptr) {
        return false;
    }
    WITH_SEMAPHORE(g->serial_led_mutex);
    if (g->serial_nleds >= num_leds && g->current_mode == mode) {
        return true;
    }
    if (is_led_protocol(g->current_mode)) {
        // A running string keeps its length and protocol.
        return false;
    }
    switch (mode) {
    case MODE_PROFILED: {
        const uint16_t wanted = uint16_t(num_leds + PROFILED_PADDING_LEDS);
        const uint16_t n = wanted > g->serial_nleds ? wanted : g->serial_nleds;
        // Ten LEDs become 12 with the padding; the length is held in 8 bits, so 254 would become
        // 256 and is capped at 255.
        g->serial_nleds = n > 255 ? 255 : uint8_t(n);
        g->prepared_send = mode;
        g->clock_mask = 0;
        for (uint8_t j = 0; j < 4; j++) {
            if (g->chan[j] != CHAN_NONE && (clock_mask & (1u << g->chan[j])) != 0) {
                // Converts channel bits to slot bits: if the group's slots hold channels 4 to 7, a
                // clock on channel 5 sets bit 1.
                g->clock_mask |= uint8_t(1u << j);
            }
        }
        return true;
    }
    case MODE_NEOPIXEL:
    case MODE_NEOPIXELRGB:
        g->serial_nleds = num_leds > g->serial_nleds ? num_leds : g->serial_nleds;
        g->prepared_send = mode;
        return true;
    default:
        g->serial_nleds = 0;
        g->prepared_send = MODE_PWM_NONE;
        return false;
    }
}

// Stores the colour of one LED, or of the whole string when led is negative. The first call after
// set_serial_led_num_LEDs also allocates the colour arrays and switches the group to its LED
// protocol. Nothing is sent until serial_led_send.
bool RCOutput::set_serial_led_rgb_data(uint16_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue)
{
    if (!initialised || chan >= MAX_CHANNELS) {
        return false;
    }
    uint8_t group_idx;
    uint8_t slot;
    pwm_group *g = find_chan(uint8_t(chan), group_idx, slot);
    // A picture waiting to be sent must not change, so writes are refused until the led thread has
    // taken it.
    if (g == nullptr || g->serial_led_pending) {
        return false;
    }
    WITH_SEMAPHORE(g->serial_led_mutex);
    if (g->serial_nleds == 0 || led >= int16_t(g->serial_nleds)) {
        return false;
    }
    if (g->current_mode != g->prepared_send) {
        bool allocated = true;
        // All four slots get an array at once, because the mode change below applies to the group
        // and this block is not entered again for its other channels.
        for (SerialLed *&data : g->serial_led_data) {
            board_free(data);
            data = static_cast<SerialLed *>(malloc_dma(g->serial_nleds * sizeof(SerialLed)));
            allocated &= data != nullptr;
        }
        if (!allocated) {
            for (SerialLed *&data : g->serial_led_data) {
                board_free(data);
                data = nullptr;
            }
            // Forgets the request, so the caller must start again with set_serial_led_num_LEDs.
            g->serial_nleds = 0;
            g->prepared_send = MODE_PWM_NONE;
            return false;
        }
        set_output_mode(1u << chan, g->prepared_send);
        // The mode change returns no result here, so success is read from the group's mode.
        if (g->current_mode != g->prepared_send) {
            g->serial_nleds = 0;
            g->prepared_send = MODE_PWM_NONE;
            return false;
        }
    }
    if (!is_led_protocol(g->current_mode)) {
        return false;
    }
    SerialLed *leds = g->serial_led_data[slot];
    if (led < 0) {
        for (uint8_t i = 0; i < g->serial_nleds; i++) {
            leds[i] = {red, green, blue};
        }
    } else {
        if (!g->serial_led_data_changed) {
            // A new picture: LEDs not set again are off.
            memset(leds, 0, g->serial_nleds * sizeof(SerialLed));
        }
        leds[led] = {red, green, blue};
    }
    g->serial_led_data_changed = true;
    return true;
}

// Marks the group's picture for sending and wakes the led thread. True means the request was
// accepted, not that anything was sent: an unchanged picture also returns true.
bool RCOutput::serial_led_send(uint16_t chan)
{
    if (!initialised || !led_thread_created || chan >= MAX_CHANNELS) {
        return false;
    }
    pwm_group *g = find_chan(uint8_t(chan));
    if (g == nullptr) {
        return false;
    }
    if (g->serial_nleds != 0 && is_led_protocol(g->current_mode) && g->serial_led_data_changed) {
        g->serial_led_pending = true;
        serial_led_pending = true;
        // The context is null until the thread has started. The flags set above remain, and the
        // thread finds them on its first pass.
        if (led_thread_ctx != nullptr) {
            kernel::signal_events(led_thread_ctx, EVT_LED_SEND);
        }
    }
    return true;
}

}  // namespace ChibiOS
