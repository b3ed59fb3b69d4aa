/*
 * Maps the board's pin numbers to processor lines through one table, and reads, writes, configures
 * and watches those lines. The constructor fills the table; init then settles which servo outputs
 * count as GPIOs and applies the alternate configuration, so the links have to be installed before
 * it. Edges of attached pins arrive in pal_interrupt_cb, which spends a quota per pin that
 * timer_tick refills; a pin that uses it up is switched off and may be attached again from
 * timer_tick. wait_pin instead blocks the calling thread until an edge or a timeout.
 */
#include "board/chibios/gpio.h"

#include "board/chibios/uart_driver.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/internal_error/internal_error.h"

namespace ChibiOS {

namespace {

constexpr uint32_t WAIT_MIN_US = 10;
constexpr uint32_t WAIT_MAX_US = 30000;

}  // namespace

void DigitalSource::mode(uint8_t output)
{
    mcu::line_set_mode(line, output != 0 ? mcu::MODE_OUTPUT : mcu::MODE_INPUT);
}

uint8_t DigitalSource::read()
{
    return mcu::line_read(line);
}

// Goes straight to the line: unlike GPIO::write, it doesn't turn into a pull setting when the pin
// is an input.
void DigitalSource::write(uint8_t value)
{
    mcu::line_write(line, value);
}

void DigitalSource::toggle()
{
    mcu::line_toggle(line);
}

GPIO::GPIO()
{
    for (uint8_t i = 0; i < board_pins::GPIO_PIN_COUNT; i++) {
        const board_pins::GpioPin &pin = board_pins::GPIO_PINS[i];
        // A pin without an output channel is usable at once; one with a channel stays disabled
        // until init has asked about it.
        _gpio_tab[i] = gpio_entry{pin.pin_num, pin.output == 0, pin.output, pin.line, {}, nullptr, {},
                                  false, 0, 0, INTERRUPT_NONE};
    }
}

void GPIO::init()
{
    for (gpio_entry &row : _gpio_tab) {
        if (row.pwm_num != 0) {
            // pwm_num is the channel plus one, so a row with pwm_num 3 asks about channel 2.
            row.enabled = links.output_is_gpio != nullptr && links.output_is_gpio(uint8_t(row.pwm_num - 1));
        }
    }
    alt_config = links.alt_config != nullptr ? links.alt_config() : 0;
    // Has to follow the loop above, which would overwrite the enabled flags that this sets on
    // servo pins.
    apply_alt_config();
}

// Rows of kind GPIO make their numbered pin usable; the others give their line its
// mode and output level.
void GPIO::apply_alt_config()
{
    for (const board_pins::AltPin &alt : board_pins::ALT_PINS) {
        if (alt.config == 0 || alt.config != alt_config) {
            continue;
        }
        if (alt.kind == GPIO_PIN) {
            for (gpio_entry &row : _gpio_tab) {
                if (row.pal_line == alt.line) {
                    row.enabled = true;
                }
            }
            continue;
        }
        // The level goes first, so that a line becoming an output starts at it rather than briefly
        // driving an old one.
        mcu::line_write(alt.line, alt.level);
        mcu::line_set_mode(alt.line, board_pins::alt_mode(alt));
    }
}

GPIO::gpio_entry *GPIO::gpio_by_pin_num(uint8_t pin, bool check_enabled)
{
    for (gpio_entry &row : _gpio_tab) {
        if (row.pin_num == pin) {
            // Only a row with an output channel can be held back; passing check_enabled as false
            // finds it even while the servo side owns it.
            return check_enabled && row.pwm_num != 0 && !row.enabled ? nullptr : &row;
        }
    }
    return nullptr;
}

const GPIO::gpio_entry *GPIO::gpio_by_pin_num(uint8_t pin, bool check_enabled) const
{
    return const_cast<GPIO *>(this)->gpio_by_pin_num(pin, check_enabled);
}

void GPIO::pinMode(uint8_t pin, uint8_t output)
{
    gpio_entry *row = gpio_by_pin_num(pin);
    if (row == nullptr) {
        return;
    }
    // An open-drain output or a pulled input that already has the wanted direction is left alone,
    // since setting the plain mode would drop that property.
    const uint32_t mode = mcu::line_read_mode(row->pal_line);
    const uint32_t kind = mode & mcu::MODE_MASK;
    if (output != 0) {
        const bool open_drain = kind == mcu::MODE_OUTPUT && (mode & mcu::MODE_OPEN_DRAIN) != 0;
        if (!open_drain) {
            mcu::line_set_mode(row->pal_line, mcu::MODE_OUTPUT);
        }
    } else {
        const bool pulled = kind == mcu::MODE_INPUT && (mode & mcu::MODE_PULL_MASK) != 0;
        if (!pulled) {
            mcu::line_set_mode(row->pal_line, mcu::MODE_INPUT);
        }
    }
    row->is_input = output == 0;
}

uint8_t GPIO::read(uint8_t pin)
{
    const gpio_entry *row = gpio_by_pin_num(pin);
    return row == nullptr ? 0 : mcu::line_read(row->pal_line);
}

void GPIO::write(uint8_t pin, uint8_t value)
{
    gpio_entry *row = gpio_by_pin_num(pin);
    if (row == nullptr) {
        return;
    }
    if (row->is_input) {
        // An input has no level to drive, so the value selects its pull resistor: nonzero up, zero
        // down.
        mcu::line_set_pull(row->pal_line, value != 0 ? mcu::PULL_UP : mcu::PULL_DOWN);
    } else {
        mcu::line_write(row->pal_line, value);
    }
}

void GPIO::toggle(uint8_t pin)
{
    gpio_entry *row = gpio_by_pin_num(pin);
    if (row != nullptr) {
        mcu::line_toggle(row->pal_line);
    }
}

bool GPIO::usb_connected()
{
    return UARTDriver::usb_connected();
}

bool GPIO::valid_pin(uint8_t pin) const
{
    return gpio_by_pin_num(pin) != nullptr;
}

bool GPIO::pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const
{
    // Looked up without the enabled check, because a pin in use as a servo output is just what the
    // caller may be asking about.
    const gpio_entry *row = gpio_by_pin_num(pin, false);
    if (row == nullptr || row->pwm_num == 0) {
        return false;
    }
    servo_ch = uint8_t(row->pwm_num - 1);
    return true;
}

bool GPIO::get_mode(uint8_t pin, uint32_t &mode)
{
    const gpio_entry *row = gpio_by_pin_num(pin);
    if (row == nullptr) {
        return false;
    }
    mode = mcu::line_read_mode(row->pal_line);
    return true;
}

void GPIO::set_mode(uint8_t pin, uint32_t mode)
{
    gpio_entry *row = gpio_by_pin_num(pin);
    if (row != nullptr) {
        mcu::line_set_mode(row->pal_line, mode);
    }
}

NV_HAL::DigitalSource *GPIO::channel(uint16_t pin)
{
    // The range check comes before the narrowing cast, which would turn pin 256 into pin 0. The
    // returned object is newly allocated and belongs to the caller.
    const gpio_entry *row = pin > 0xFF ? nullptr : gpio_by_pin_num(uint8_t(pin));
    return row == nullptr ? nullptr : new DigitalSource(row->pal_line);
}

// The processor has one edge interrupt per pad number across all ports.
bool GPIO::pad_taken_by_other(const gpio_entry &row) const
{
    for (const gpio_entry &other : _gpio_tab) {
        // Pad 3 of port A and pad 3 of port B share one interrupt, so a handler on either blocks
        // the other.
        if (&other != &row && mcu::line_pad(other.pal_line) == mcu::line_pad(row.pal_line) &&
            (!other.fn.empty() || other.plain_fn != nullptr)) {
            return true;
        }
    }
    return false;
}

bool GPIO::attach(gpio_entry &row, irq_handler_fn_t fn, irq_handler_plain_t plain_fn, uint8_t trigger)
{
    const bool attaching = !fn.empty() || plain_fn != nullptr;
    const kernel::LockState lock = kernel::sys_lock_save();
    // Zero means not counted: edges are served without limit until the next timer_tick grants the
    // first quota.
    row.isr_quota = 0;
    row.isr_disabled_ticks = 0;
    bool ok = true;
    // No handler at all means detach, for which the trigger isn't checked.
    if (!attaching) {
        mcu::line_event_disable(row.pal_line);
    } else if (trigger < INTERRUPT_FALLING || trigger > INTERRUPT_BOTH || pad_taken_by_other(row)) {
        // Refused before the line is touched, so a handler attached to this pin earlier keeps its
        // interrupt.
        ok = false;
    } else {
        mcu::line_event_disable(row.pal_line);
        ok = mcu::line_event_enable(row.pal_line, trigger, pal_interrupt_cb, &row);
    }
    if (ok) {
        row.fn = fn;
        row.plain_fn = plain_fn;
        row.trigger = trigger;
    }
    kernel::sys_lock_restore(lock);
    return ok;
}

bool GPIO::attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode)
{
    gpio_entry *row = gpio_by_pin_num(pin, false);
    return row != nullptr && attach(*row, fn, nullptr, mode);
}

bool GPIO::attach_interrupt(uint8_t pin, irq_handler_plain_t fn, INTERRUPT_TRIGGER_TYPE mode)
{
    gpio_entry *row = gpio_by_pin_num(pin, false);
    return row != nullptr && attach(*row, irq_handler_fn_t(), fn, mode);
}

// An edge, in interrupt context: the time is taken first; an exhausted quota turns
// the line's interrupt off until the flood guard retries it.
void GPIO::pal_interrupt_cb(void *arg)
{
    const uint32_t now = NV_HAL::micros();
    gpio_entry &row = *static_cast<gpio_entry *>(arg);
    if (row.isr_quota >= 1) {
        // The quota stops at 1 and not 0, as 0 would mean uncounted. Of a quota of 10000, 9999
        // edges are served and the next one turns the interrupt off; the remaining 1 is what
        // flood_check looks for.
        if (row.isr_quota == 1) {
            mcu::line_event_disable(row.pal_line);
            return;
        }
        row.isr_quota--;
    }
    if (!row.fn.empty()) {
        row.fn(row.pin_num, mcu::line_read(row.pal_line) != 0, now);
    } else if (row.plain_fn != nullptr) {
        row.plain_fn();
    }
}

void GPIO::pal_wait_cb(void *arg)
{
    gpio_entry &row = *static_cast<gpio_entry *>(arg);
    kernel::resume_from_isr(row.thd_wait, kernel::kMsgOk);
}

bool GPIO::wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us)
{
    gpio_entry *row = gpio_by_pin_num(pin);
    if (row == nullptr || mode < INTERRUPT_FALLING || mode > INTERRUPT_BOTH) {
        return false;
    }
    // A request of 0 waits 10 us and one of 100000 only 30000, so a caller with a longer wait has
    // to call again.
    const uint32_t timeout = timeout_us < WAIT_MIN_US ? WAIT_MIN_US : (timeout_us > WAIT_MAX_US ? WAIT_MAX_US : timeout_us);
    kernel::sys_lock();
    // The lock is held from enabling the event until the thread is suspended; otherwise an edge in
    // between would find no thread to wake and be lost. Each pin takes one waiting thread at a
    // time.
    if (row->thd_wait.waiting != nullptr || pad_taken_by_other(*row) ||
        !mcu::line_event_enable(row->pal_line, mode, pal_wait_cb, row)) {
        kernel::sys_unlock();
        return false;
    }
    const kernel::Message msg = kernel::suspend(row->thd_wait, kernel::Interval(timeout));
    // Needed after an edge and after a timeout alike, or later edges would go on calling
    // pal_wait_cb with no thread waiting.
    mcu::line_event_disable(row->pal_line);
    kernel::sys_unlock();
    return msg == kernel::kMsgOk;
}

void GPIO::timer_tick()
{
    const bool armed = hal.util->get_soft_armed();
    for (gpio_entry &row : _gpio_tab) {
        flood_check(row, armed);
    }
}

void GPIO::flood_check(gpio_entry &row, bool armed)
{
    // Anything but 1 means the pin stayed within its budget, so the next window starts with a full
    // one.
    if (row.isr_quota != 1) {
        row.isr_quota = ISR_QUOTA;
        return;
    }
    // Zero marks the first tick after the flood; the count is nonzero from then on, which keeps
    // the report from repeating at each tick.
    if (row.isr_disabled_ticks == 0) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "ISR flood on pin %u", unsigned(row.pin_num));
        if (armed) {
            NV::internalerror().error(NV_InternalError::error_t::gpio_isr, __LINE__);
        }
    }
    // While armed the count is held at 1, so there is no retry and the full wait starts only after
    // disarming.
    if (armed) {
        row.isr_disabled_ticks = 1;
        return;
    }
    // Saturates, because wrapping to 0 would report the flood anew and let arming_checks pass.
    if (row.isr_disabled_ticks < UINT8_MAX) {
        row.isr_disabled_ticks++;
    }
    // If disarmed throughout, the count is 1 on the first tick and passes 100 on the 101st, about
    // 10 s after the flood at 100 ms a tick. Rows without an fn handler aren't retried.
    if (row.isr_disabled_ticks <= ISR_RETRY_TICKS || row.fn.empty()) {
        return;
    }
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_NOTICE, "Retrying pin %d after ISR flood", row.pin_num);
    if (attach(row, row.fn, nullptr, row.trigger)) {
        row.isr_quota = ISR_QUOTA;
        row.isr_disabled_ticks = 0;
    } else {
        row.isr_disabled_ticks = 1;
    }
}

bool GPIO::arming_checks(size_t buflen, char *buffer) const
{
    for (const gpio_entry &row : _gpio_tab) {
        // The count stays nonzero from the first flood report until the pin is attached or
        // detached anew, and blocks arming meanwhile. Only the first such pin in the table is
        // named.
        if (row.isr_disabled_ticks != 0) {
            NV_HAL::snprintf(buffer, buflen, "Pin %u disabled (ISR flood)", unsigned(row.pin_num));
            return false;
        }
    }
    return true;
}

}  // namespace ChibiOS
