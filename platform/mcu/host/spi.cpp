// Host SPI controllers on the simulated clock.
#include <new>
#include <vector>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/gpio_model.h"
#include "platform/mcu/host/spi_model.h"

namespace mcu {

namespace {

// Sent when the caller gives no send buffer. It is also the start value of each received byte, so
// a byte that no selected target answers reads 0xFF.
constexpr uint8_t kIdleByte = 0xFF;

// A target behind its chip-select line; it is selected while the line is low.
struct Attached {
    uint8_t controller;
    Line chip_select;
    host::SpiTarget *target;
    bool selected;
};

// One controller and its latest exchange. The buffers belong to the caller and are touched only
// once the line time is over, so they must stay valid until then.
struct Controller {
    kernel::Mutex lock;
    bool started = false;
    SpiConfig config{};
    // kNoEvent means that a new exchange may start. That also holds after an injected timeout,
    // which posts no event.
    sim::EventId pending = sim::kNoEvent;
    size_t n = 0;
    const uint8_t *send = nullptr;
    uint8_t *receive = nullptr;
    SpiDoneFn done = nullptr;
    void *arg = nullptr;
    uint32_t timeouts_to_inject = 0;
    bool polled = false;
    host::SpiStats stats{};
};

Controller controllers[kSpiControllers];
std::vector<Attached> attached;

// Listens for chip-select edges; once, however often it is asked (the pads' power-on
// drops every listener, so each attachment makes sure).
void listen_to_chip_selects(host::LevelListener listener)
{
    host::remove_level_listener(listener, nullptr);
    if (!host::add_level_listener(listener, nullptr)) {
        kernel::halt("no room for the SPI chip-select listener");
    }
}

// Controllers are numbered from 1, so number 0 halts here instead of indexing before the array.
Controller *get(uint8_t controller)
{
    if (controller < 1 || controller > kSpiControllers) {
        kernel::halt("no such SPI controller");
    }
    return &controllers[controller - 1];
}

uint32_t clock_hz(uint8_t controller, uint16_t cr1)
{
    const uint8_t divider = (cr1 & kSpiDividerMask) >> kSpiDividerShift;
    // A divider field of 0 already halves the input clock. With 84 MHz and a field of 2 the shift
    // is 3, which gives 10.5 MHz.
    return spi_input_clock_hz(controller) >> (divider + 1);
}

uint64_t line_time_us(size_t n, uint32_t hz)
{
    const uint64_t bits = uint64_t(n) * 8;
    // Rounded up to whole microseconds: 512 bytes at 10.5 MHz need 390.1 us and are charged 391.
    // An empty exchange still takes 1 us. `hz` is the divisor and must not be zero.
    const uint64_t us = (bits * 1000000u + hz - 1) / hz;
    return us > 0 ? us : 1;
}

uint8_t controller_index(const Controller *c)
{
    return uint8_t(c - controllers + 1);
}

// The exchange's bytes through the targets on the controller.
void exchange_bytes(Controller *c)
{
    const uint8_t index = controller_index(c);
    for (size_t i = 0; i < c->n; i++) {
        const uint8_t mosi = c->send != nullptr ? c->send[i] : kIdleByte;
        uint8_t miso = kIdleByte;
        // Replies of several selected targets are ANDed, so a low bit from one of them wins.
        // Targets must not attach or detach from within these calls, since that would invalidate
        // the iteration.
        for (Attached &a : attached) {
            if (a.controller != index) {
                continue;
            }
            if (a.selected) {
                miso &= a.target->exchange(mosi);
            } else {
                a.target->clocked_deselected(mosi);
            }
        }
        if (c->receive != nullptr) {
            c->receive[i] = miso;
        }
    }
    c->stats.exchanges++;
    c->stats.bytes += uint32_t(c->n);
}

void complete(void *p)
{
    Controller *c = static_cast<Controller *>(p);
    // Cleared before the callback, so that `done` may start the next exchange at once. The bytes
    // move before it too, so the receive buffer is already filled when `done` runs.
    c->pending = sim::kNoEvent;
    exchange_bytes(c);
    if (c->done != nullptr) {
        c->done(c->arg);
    }
}

// Chip-select edges, in the order the lines changed.
void chip_select_changed(Line line, uint8_t level, void *)
{
    for (Attached &a : attached) {
        // An entry whose recorded state already matches the level is skipped, so a target gets
        // select() and deselect() only on a real change.
        if (a.chip_select != line || a.selected == (level == 0)) {
            continue;
        }
        a.selected = level == 0;
        if (a.selected) {
            a.target->select();
        } else {
            a.target->deselect();
        }
    }
}

// Cancelling drops the exchange whole: no byte reaches a target, the statistics stay as they are
// and `done` is not called.
void cancel_pending(Controller *c)
{
    if (c->pending != sim::kNoEvent) {
        kernel::host::clock().events().cancel(c->pending);
        c->pending = sim::kNoEvent;
    }
}

}  // namespace

uint32_t spi_input_clock_hz(uint8_t controller)
{
    // Indexed by controller number minus one. An unknown number gives 0 here, while get() would
    // halt.
    constexpr uint32_t kClocks[] = {84000000, 42000000, 42000000, 84000000, 84000000, 84000000};
    return controller >= 1 && controller <= 6 ? kClocks[controller - 1] : 0;
}

// The exchange functions do not check who holds this lock, so threads that share a controller must
// take it around their whole sequence of calls.
void spi_acquire_bus(uint8_t controller)
{
    get(controller)->lock.lock();
}

void spi_release_bus(uint8_t controller)
{
    get(controller)->lock.unlock();
}

// Replaces the configuration but keeps the exchange and byte counts. CPOL gives bit 1 of the mode
// and CPHA bit 0, so both together are mode 3.
void spi_start(uint8_t controller, const SpiConfig &config)
{
    Controller *c = get(controller);
    c->config = config;
    c->started = true;
    c->stats.clock_hz = clock_hz(controller, config.cr1);
    c->stats.mode = uint8_t(((config.cr1 & kSpiCpol) ? 2 : 0) | ((config.cr1 & kSpiCpha) ? 1 : 0));
}

// The configuration stays, so the chip-select functions still reach the same line after a stop.
void spi_stop(uint8_t controller)
{
    Controller *c = get(controller);
    cancel_pending(c);
    c->started = false;
}

bool spi_started(uint8_t controller)
{
    return get(controller)->started;
}

// Only drives the line; the target hears of it through chip_select_changed. The line is the one
// given to the last spi_start.
void spi_select(uint8_t controller)
{
    line_write(get(controller)->config.chip_select, 0);
}

void spi_unselect(uint8_t controller)
{
    line_write(get(controller)->config.chip_select, 1);
}

void spi_start_exchange(uint8_t controller, size_t n, const uint8_t *send, uint8_t *receive, SpiDoneFn done,
                        void *arg)
{
    Controller *c = get(controller);
    if (!c->started || c->pending != sim::kNoEvent) {
        kernel::halt("SPI exchange on a stopped or busy controller");
    }
    c->n = n;
    c->send = send;
    c->receive = receive;
    c->done = done;
    c->arg = arg;
    // With no event posted, `done` never runs and the controller does not count as busy. The
    // caller has to notice by its own timeout.
    if (c->timeouts_to_inject > 0) {
        c->timeouts_to_inject--;
        return;
    }
    c->pending = kernel::host::clock().post_in(line_time_us(n, clock_hz(controller, c->config.cr1)), complete, c);
}

void spi_abort(uint8_t controller)
{
    cancel_pending(get(controller));
}

// Only reports the setting. Neither exchange function looks at it, so the caller has to choose
// between them.
bool spi_polled(uint8_t controller)
{
    return get(controller)->polled;
}

// The calling thread spends the line time, then the bytes move; an injected fault
// makes it fail at once.
bool spi_exchange_polled(uint8_t controller, size_t n, const uint8_t *send, uint8_t *receive)
{
    Controller *c = get(controller);
    if (!c->started) {
        return false;
    }
    if (c->timeouts_to_inject > 0) {
        c->timeouts_to_inject--;
        return false;
    }
    // Slept in steps of at most 0xFFFF us: 100000 us becomes 65535 and then 34465. The line time
    // is at least 1, so the thread sleeps at least once.
    for (uint64_t left = line_time_us(n, clock_hz(controller, c->config.cr1)); left > 0;) {
        const kernel::Interval step = left > 0xFFFF ? kernel::Interval(0xFFFF) : kernel::Interval(left);
        kernel::sleep(step);
        left -= step;
    }
    c->n = n;
    c->send = send;
    c->receive = receive;
    // A callback left from an earlier exchange must not stay in place, as this exchange reports by
    // its return value.
    c->done = nullptr;
    exchange_bytes(c);
    return true;
}

namespace host {

void spi_attach(uint8_t controller, Line chip_select, SpiTarget *target)
{
    get(controller);
    listen_to_chip_selects(chip_select_changed);
    // Starts as deselected whatever the line's present level, so a line that is already low
    // selects the target only after it has gone high and low again.
    attached.push_back(Attached{controller, chip_select, target, false});
}

// Removes every entry of the target, as one target may sit behind several lines. It is not told
// deselect().
void spi_detach(SpiTarget *target)
{
    for (auto it = attached.begin(); it != attached.end();) {
        it = it->target == target ? attached.erase(it) : it + 1;
    }
}

// Sets the count rather than adding to it, so 0 withdraws faults that have not struck yet.
void spi_inject_timeouts(uint8_t controller, uint32_t count)
{
    get(controller)->timeouts_to_inject = count;
}

void spi_set_polled(uint8_t controller, bool polled)
{
    get(controller)->polled = polled;
}

SpiStats spi_stats(uint8_t controller)
{
    return get(controller)->stats;
}

void spi_reset()
{
    remove_level_listener(chip_select_changed, nullptr);
    attached.clear();
    for (Controller &c : controllers) {
        // Rebuilt in place, which gives a fresh lock together with the default fields and keeps
        // the address that controller_index computes from.
        c.~Controller();
        new (&c) Controller();
    }
}

}  // namespace host

}  // namespace mcu
