#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

namespace ChibiOS {

// One STAK log record: the stack use of one thread, or of the exception stack.
struct __attribute__((packed)) log_STAK {
    uint8_t head1;
    uint8_t head2;
    uint8_t msgid;
    uint64_t time_us;
    uint8_t thread_id;
    uint8_t priority;
    uint16_t stack_total;
    uint16_t stack_free;
    char name[16];
};
static_assert(sizeof(log_STAK) == 33, "STAK records are 33 bytes");

constexpr uint8_t LOG_STAK_MSG = 196;
constexpr const char *LOG_STAK_FORMAT = "QBBHHN";
constexpr const char *LOG_STAK_LABELS = "TimeUS,Id,Pri,Total,Free,Name";
constexpr uint8_t STAK_ISR_ID = 255;

// Walks the kernel's thread registry one thread per record, then gives one record for the
// exception stack, then starts again. The walk keeps a position, not a thread pointer, so a
// thread that ends between two records cannot be read after its end.
class StackLogWalker {
public:
    explicit StackLogWalker(const kernel::Thread *main_thread = nullptr) : main_thread(main_thread) {}
    void set_main_thread(const kernel::Thread *thread) { main_thread = thread; }

    // The next record, stamped `time_us`.
    log_STAK next(uint64_t time_us);

private:
    const kernel::Thread *main_thread;
    uint32_t position = 0;
};

}  // namespace ChibiOS
