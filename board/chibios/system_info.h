#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

class ExpandingString;

namespace NV_HAL {
class UARTDriver;
}

// The board's identity and its information pages about threads, memory and serial ports.
namespace ChibiOS {

// The board name heading the system id.
constexpr const char *BOARD_NAME = "Quentar-Lumora";
// Room the system id needs: at most 49 characters and the terminator.
constexpr size_t SYSTEM_ID_SIZE = 50;
// The exception stack and the main thread's stack, which lie outside any working area.
constexpr uint32_t ISR_STACK_SIZE = 1536;
constexpr uint32_t MAIN_STACK_SIZE = 7168;
// Serial ports listed on the serial-port page.
constexpr uint8_t INFO_SERIAL_PORTS = 4;

// The board name and the 96-bit unique id as three groups of 8 capital hex digits, each
// group one 32-bit word with its most significant byte first.
bool get_system_id(char buffer[SYSTEM_ID_SIZE]);
// Copies min(len, 12) bytes of the unique id in address order and sets `len` to that count.
bool get_system_id_unformatted(uint8_t buffer[], uint8_t &len);
// Fills `buffer` from the 16-bit pseudo-random generator, two bytes per value.
bool get_random_vals(uint8_t *buffer, size_t size);

// The UTC clock, in microseconds since 1970.
void set_hw_rtc(uint64_t time_utc_usec);
uint64_t get_hw_rtc();

// "ThreadsV2": the exception stack, then every thread in the kernel's registry with its base
// priority, stack base and free/total stack bytes. `main_thread` is given the board's main
// stack size.
void thread_info(ExpandingString &str, const kernel::Thread *main_thread);
// "MemInfoV1": the main and CCM heaps with their regions.
void mem_info(ExpandingString &str);
// "UARTV1": each existing port of serial 0 to 3 with its own statistics line.
void uart_info(ExpandingString &str, NV_HAL::UARTDriver *const ports[INFO_SERIAL_PORTS]);

// Stack use of one thread as the information page and the stack log see it.
struct ThreadStackInfo {
    char name[kernel::kThreadNameLength + 1];
    uint8_t priority;
    const void *stack_base;
    uint32_t stack_free;
    uint32_t stack_total;
};
// The `index`-th thread of the registry (creation order); false past the last one.
bool thread_stack_info(uint32_t index, const kernel::Thread *main_thread, ThreadStackInfo &info);

}  // namespace ChibiOS
