/*
 * Answers questions about the board itself: its identity, random bytes, the UTC clock, and text
 * pages on threads, memory and serial ports. Both id functions read the unique id afresh on each
 * call; one formats it, the other copies raw bytes. The thread page is built from repeated calls
 * of thread_stack_info, which looks up one thread at a time under the system lock. The pages
 * append to the caller's string and keep no state here.
 */
#include "board/chibios/system_info.h"

#include <cstring>

#include "board/common/board_id.h"
#include "board/common/memory.h"
#include "board/common/time_base.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/uart_driver.h"
#include "core/common/expanding_string.h"
#include "core/math/math_util.h"
#include "platform/mcu/system_control.h"

namespace ChibiOS {

namespace {

uint32_t unique_id_word(const uint8_t id[mcu::kUniqueIdLength], uint8_t word)
{
    // Copied bytewise because the id is a plain byte array with no promised alignment; on this
    // little-endian processor byte 0 becomes the lowest.
    uint32_t value;
    memcpy(&value, id + 4 * word, sizeof(value));
    return value;
}

constexpr size_t MAX_BOARD_NAME = 23;

}  // namespace

bool get_system_id(char buffer[SYSTEM_ID_SIZE])
{
    uint8_t id[mcu::kUniqueIdLength];
    board::read_board_id(id);
    const uint32_t w0 = unique_id_word(id, 0);
    const uint32_t w1 = unique_id_word(id, 1);
    const uint32_t w2 = unique_id_word(id, 2);
    char name[MAX_BOARD_NAME + 1];
    strncpy(name, BOARD_NAME, MAX_BOARD_NAME);
    // strncpy writes no terminator when the source fills the whole count, so it is set by hand.
    name[MAX_BOARD_NAME] = 0;
    NV_HAL::snprintf(buffer, SYSTEM_ID_SIZE, "%s %08lX %08lX %08lX", name, (unsigned long)w0, (unsigned long)w1,
                     (unsigned long)w2);
    return true;
}

bool get_system_id_unformatted(uint8_t buffer[], uint8_t &len)
{
    uint8_t id[mcu::kUniqueIdLength];
    board::read_board_id(id);
    if (len > mcu::kUniqueIdLength) {
        len = mcu::kUniqueIdLength;
    }
    memcpy(buffer, id, len);
    return true;
}

bool get_random_vals(uint8_t *buffer, size_t size)
{
    while (size > 0) {
        const uint16_t value = get_random16();
        // An odd size ends on half a value: 5 bytes take three values, the last giving one byte.
        const size_t n = size < 2 ? size : 2;
        memcpy(buffer, &value, n);
        buffer += n;
        size -= n;
    }
    return true;
}

void set_hw_rtc(uint64_t time_utc_usec)
{
    stm32_set_utc_usec(time_utc_usec);
}

uint64_t get_hw_rtc()
{
    return stm32_get_utc_usec();
}

bool thread_stack_info(uint32_t index, const kernel::Thread *main_thread, ThreadStackInfo &info)
{
    // Held until the return, so that the registry and the thread found in it stay put while its
    // name and stack are read.
    kernel::SysLock lock;
    const kernel::Thread *thread = kernel::registry_first();
    for (uint32_t i = 0; thread != nullptr && i < index; i++) {
        thread = kernel::registry_next(thread);
    }
    if (thread == nullptr) {
        return false;
    }
    const kernel::StackView stack = kernel::thread_stack(thread);
    strncpy(info.name, kernel::thread_name(thread), sizeof(info.name) - 1);
    info.name[sizeof(info.name) - 1] = 0;
    info.priority = kernel::base_priority(thread);
    info.stack_base = stack.base;
    info.stack_free = uint32_t(kernel::stack_untouched(stack));
    info.stack_total = thread == main_thread ? MAIN_STACK_SIZE : uint32_t(stack.size);
    return true;
}

void thread_info(ExpandingString &str, const kernel::Thread *main_thread)
{
    kernel::StackView isr;
    uint32_t isr_free;
    {
        // The lock covers just the measuring and is released before the slower formatting.
        kernel::SysLock lock;
        isr = kernel::interrupt_stack();
        isr_free = uint32_t(kernel::stack_untouched(isr));
    }
    str.printf("ThreadsV2\nISR           PRI=255 sp=%p STACK=%u/%u\n", static_cast<const void *>(isr.base),
               unsigned(isr_free), unsigned(ISR_STACK_SIZE));
    ThreadStackInfo info;
    for (uint32_t i = 0; thread_stack_info(i, main_thread, info); i++) {
        str.printf("%-13.13s PRI=%3u sp=%p STACK=%u/%u\n", info.name, unsigned(info.priority), info.stack_base,
                   unsigned(info.stack_free), unsigned(info.stack_total));
    }
}

void mem_info(ExpandingString &str)
{
    kernel::Heap *const *heaps;
    const MemoryRegionInfo *regions;
    const uint8_t count = malloc_get_heaps(&heaps, &regions);
    str.printf("MemInfoV1\n");
    // Both arrays are indexed alike: regions[i] describes the memory behind heaps[i].
    for (uint8_t i = 0; i < count; i++) {
        const kernel::HeapStats stats = heaps[i]->stats();
        str.printf("START=0x%08x LEN=%3uk FREE=%6u LRG=%6u TYPE=%1u\n", unsigned(regions[i].address),
                   unsigned(regions[i].length / 1024), unsigned(stats.free_bytes), unsigned(stats.largest_free),
                   unsigned(regions[i].flags));
    }
}

void uart_info(ExpandingString &str, NV_HAL::UARTDriver *const ports[INFO_SERIAL_PORTS])
{
    str.printf("UARTV1\n");
    for (uint8_t i = 0; i < INFO_SERIAL_PORTS; i++) {
        // A gap keeps its number: with port 1 missing the lines read SERIAL0, SERIAL2, SERIAL3.
        if (ports[i] != nullptr) {
            str.printf("SERIAL%u ", unsigned(i));
            ports[i]->uart_info(str);
        }
    }
}

}  // namespace ChibiOS
