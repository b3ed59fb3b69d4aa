#include "board/chibios/stack_log.h"

#include <cstring>

#include "board/chibios/system_info.h"

namespace ChibiOS {

namespace {

constexpr uint8_t LOG_HEAD_BYTE1 = 0xA3;
constexpr uint8_t LOG_HEAD_BYTE2 = 0x95;

// The board's stacks fit 16 bits; larger ones (the host's) read as the largest value.
uint16_t stack_bytes(uint32_t bytes)
{
    return bytes > UINT16_MAX ? UINT16_MAX : uint16_t(bytes);
}

}  // namespace

log_STAK StackLogWalker::next(uint64_t time_us)
{
    log_STAK pkt{};
    pkt.head1 = LOG_HEAD_BYTE1;
    pkt.head2 = LOG_HEAD_BYTE2;
    pkt.msgid = LOG_STAK_MSG;
    pkt.time_us = time_us;

    ThreadStackInfo info;
    if (thread_stack_info(position, main_thread, info)) {
        pkt.thread_id = uint8_t(position);
        pkt.priority = info.priority;
        pkt.stack_total = stack_bytes(info.stack_total);
        pkt.stack_free = stack_bytes(info.stack_free);
        // The record's name field is not terminated when the name fills it.
        const size_t length = strlen(info.name);
        memcpy(pkt.name, info.name, length < sizeof(pkt.name) ? length : sizeof(pkt.name));
        position++;
        return pkt;
    }
    kernel::StackView isr;
    uint32_t isr_free;
    {
        kernel::SysLock lock;
        isr = kernel::interrupt_stack();
        isr_free = uint32_t(kernel::stack_untouched(isr));
    }
    pkt.thread_id = STAK_ISR_ID;
    pkt.priority = 255;
    pkt.stack_total = stack_bytes(ISR_STACK_SIZE);
    pkt.stack_free = stack_bytes(isr_free);
    memcpy(pkt.name, "ISR", 3);
    position = 0;
    return pkt;
}

}  // namespace ChibiOS
