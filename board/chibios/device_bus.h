#pragma once

#include <cstdint>

#include "board/chibios/semaphores.h"
#include "board/common/bounce_buffer.h"
#include "board/hal/device.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

// The part of a bus that its devices share: the bus semaphore, the bus thread that runs
// the devices' periodic callbacks, and the bounce buffers that make a caller's buffers
// DMA-safe.
class DeviceBus {
public:
    static constexpr uint32_t BUS_THREAD_WORKING_AREA = 1520;
    static constexpr uint32_t BOUNCE_BUFFER_SIZE = 10;
    // Bounds of the bus thread's sleep between passes.
    static constexpr uint32_t MIN_SLEEP_US = 100;
    static constexpr uint32_t MAX_SLEEP_US = 50000;

    explicit DeviceBus(kernel::Priority thread_priority);
    DeviceBus(const DeviceBus &) = delete;
    DeviceBus &operator=(const DeviceBus &) = delete;

    // The first registration starts the bus thread, named after `device`'s bus.
    NV_HAL::Device::PeriodicHandle register_periodic_callback(uint32_t period_usec, NV_HAL::Device::PeriodicCb cb,
                                                              NV_HAL::Device *device);
    // From the bus thread only.
    bool adjust_timer(NV_HAL::Device::PeriodicHandle handle, uint32_t period_usec);

    // Swaps buffers DMA cannot reach for the bounce buffers (send data copied in).
    bool bouncebuffer_setup(const uint8_t *&send, uint32_t n_send, uint8_t *&receive, uint32_t n_receive);
    // Copies received data back and frees the bounce buffers.
    void bouncebuffer_finish(const uint8_t *send, uint8_t *receive, uint32_t n_receive);

    Semaphore semaphore;

    kernel::Thread *thread() const { return thread_ctx; }

private:
    struct callback_info {
        callback_info *next;
        NV_HAL::Device::PeriodicCb cb;
        uint32_t period_usec;
        uint64_t next_usec;
    };

    static void bus_thread(void *arg);
    void run_due_callbacks();
    uint32_t sleep_until_next_due() const;
    void start_thread(NV_HAL::Device *device);

    callback_info *callbacks = nullptr;
    kernel::Priority thread_priority;
    kernel::Thread *thread_ctx = nullptr;
    bool thread_started = false;
    NV_HAL::Device *hal_device = nullptr;
    bouncebuffer_t *bounce_buffer_tx = nullptr;
    bouncebuffer_t *bounce_buffer_rx = nullptr;
};

}  // namespace ChibiOS
