/*
 * Runs the periodic callbacks of the devices on one bus from a single thread, and lends their
 * transfers memory that DMA can reach. Registration pushes a record onto the head of a linked
 * list, the first one also starting the thread; the thread then loops, running what is due and
 * sleeping until the nearest due time. Callbacks run with the bus semaphore held, which keeps them
 * apart from other holders of the bus. Bounce buffers are set up before a transfer and finished
 * after it.
 */
#include "board/chibios/device_bus.h"

#include "board/common/memory.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/system.h"

namespace ChibiOS {

DeviceBus::DeviceBus(kernel::Priority priority) : thread_priority(priority)
{
    bouncebuffer_init(&bounce_buffer_tx, BOUNCE_BUFFER_SIZE, false);
    bouncebuffer_init(&bounce_buffer_rx, BOUNCE_BUFFER_SIZE, false);
}

void DeviceBus::bus_thread(void *arg)
{
    DeviceBus *bus = static_cast<DeviceBus *>(arg);
    for (;;) {
        bus->run_due_callbacks();
        kernel::sleep(kernel::Interval(bus->sleep_until_next_due()));
    }
}

namespace {

// Moves a record's due time on by whole periods until it lies after `t`.
void skip_to_after(uint64_t &due_usec, uint32_t period_usec, uint64_t t)
{
    // A zero period would divide by zero below; it makes the record due again on the next pass
    // instead.
    if (period_usec == 0) {
        due_usec = t + 1;
        return;
    }
    if (due_usec <= t) {
        // Whole periods keep the phase: due 1000, period 400 and t 1900 give 900 / 400 + 1 = 3
        // periods, so 2200. With due equal to t, the + 1 still moves it on by one period.
        due_usec += ((t - due_usec) / period_usec + 1) * period_usec;
    }
}

}  // namespace

// A callback that overran its period runs again at its next due time after it
// returned: the periods missed meanwhile are skipped, not caught up with a late call.
void DeviceBus::run_due_callbacks()
{
    const uint64_t now = NV_HAL::micros64();
    for (callback_info *c = __atomic_load_n(&callbacks, __ATOMIC_ACQUIRE); c != nullptr; c = c->next) {
        if (now < c->next_usec) {
            continue;
        }
        // Moved on before the call, so that a due time the callback sets through adjust_timer
        // survives: the skip after the call changes it only if it has already passed.
        skip_to_after(c->next_usec, c->period_usec, now);
        {
            WITH_SEMAPHORE(semaphore);
            c->cb();
        }
        skip_to_after(c->next_usec, c->period_usec, NV_HAL::micros64());
    }
}

uint32_t DeviceBus::sleep_until_next_due() const
{
    const uint64_t now = NV_HAL::micros64();
    // The cap bounds how late a record registered during the sleep is noticed: one with a 1000 us
    // period may first run some 50 ms later.
    uint64_t next = now + MAX_SLEEP_US;
    for (const callback_info *c = __atomic_load_n(&callbacks, __ATOMIC_ACQUIRE); c != nullptr; c = c->next) {
        if (c->next_usec < next) {
            next = c->next_usec;
        }
    }
    const uint64_t delay = next > now ? next - now : 0;
    // Sleeps even when a record is overdue, so that a busy bus still leaves time to threads of
    // lower priority.
    if (delay < MIN_SLEEP_US) {
        return MIN_SLEEP_US;
    }
    return delay > MAX_SLEEP_US ? MAX_SLEEP_US : uint32_t(delay);
}

void DeviceBus::start_thread(NV_HAL::Device *device)
{
    const bool spi = device->bus_type() == NV_HAL::Device::BUS_TYPE_SPI;
    char name[kernel::kThreadNameLength];
    NV_HAL::snprintf(name, sizeof(name), spi ? "SPI%u" : "I2C%u", unsigned(device->bus_num()));
    thread_ctx = thread_create_alloc(BUS_THREAD_WORKING_AREA, name, thread_priority, bus_thread, this);
    if (thread_ctx == nullptr) {
        NV_HAL::panic("Failed to create bus thread %s", name);
    }
    hal_device = device;
    thread_started = true;
}

NV_HAL::Device::PeriodicHandle DeviceBus::register_periodic_callback(uint32_t period_usec,
                                                                     NV_HAL::Device::PeriodicCb cb,
                                                                     NV_HAL::Device *device)
{
    if (!thread_started) {
        start_thread(device);
    }
    callback_info *c = static_cast<callback_info *>(board_calloc(1, sizeof(callback_info)));
    if (c == nullptr) {
        return nullptr;
    }
    c->cb = cb;
    c->period_usec = period_usec;
    c->next_usec = NV_HAL::micros64() + period_usec;
    c->next = callbacks;
    // The bus thread walks the list without a lock: publish the record only once whole.
    __atomic_store_n(&callbacks, c, __ATOMIC_RELEASE);
    return c;
}

bool DeviceBus::adjust_timer(NV_HAL::Device::PeriodicHandle handle, uint32_t period_usec)
{
    // The bus thread uses next_usec without a lock, so a change from another thread is refused.
    if (kernel::self() != thread_ctx || handle == nullptr) {
        return false;
    }
    callback_info *c = static_cast<callback_info *>(handle);
    c->period_usec = period_usec;
    c->next_usec = NV_HAL::micros64() + period_usec;
    return true;
}

bool DeviceBus::bouncebuffer_setup(const uint8_t *&send, uint32_t n_send, uint8_t *&receive, uint32_t n_receive)
{
    if (receive != nullptr && n_receive > 0 && !bouncebuffer_setup_read(bounce_buffer_rx, &receive, n_receive)) {
        return false;
    }
    if (send != nullptr && n_send > 0 && !bouncebuffer_setup_write(bounce_buffer_tx, &send, n_send)) {
        // The receive side was set up first and has to be given up again, as the caller gets no
        // transfer to finish.
        bouncebuffer_abort(bounce_buffer_rx);
        return false;
    }
    return true;
}

void DeviceBus::bouncebuffer_finish(const uint8_t *send, uint8_t *receive, uint32_t n_receive)
{
    if (receive != nullptr && n_receive > 0) {
        bouncebuffer_finish_read(bounce_buffer_rx, receive, n_receive);
    }
    if (send != nullptr) {
        bouncebuffer_finish_write(bounce_buffer_tx, send);
    }
}

}  // namespace ChibiOS
