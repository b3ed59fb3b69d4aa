/*
 * Accumulates error bits, a count and the last reported line in one global object, and mirrors
 * them to the board services once those are installed. A stack overflow enters through the C hook,
 * is recorded like any other error, and then stores fault details and may stop the system.
 */
#include "core/internal_error/internal_error.h"

#include <stdio.h>

namespace {
NV_InternalErrorBoard *board_services;
NV_InternalError the_internal_error;
}

// The position is the bit number, so the order must match the error_t values.
const char *const NV_InternalError::error_bit_descriptions[ERROR_COUNT] = {
    "mapfailure",    "miss_struct",   "write_mssfmt",    "many_deletes",
    "bad_getfile",   "panic",         "flush_no_sem",    "bad_curr_blk",
    "blkcnt_bad",    "dq_failure",    "cnstring_nan",    "watchdog_rst",
    "iomcu_reset",   "iomcu_fail",    "spi_fail",        "main_loop_stk",
    "gcs_bad_link",  "bitmask_range", "gcs_offset",      "i2c_isr",
    "flow_of_ctrl",  "sfs_recursion", "bad_rotation",    "stack_ovrflw",
    "imu_reset",     "gpio_isr",      "mem_guard",       "dma_fail",
    "params_restored", "invalid arguments",
};

void NV_InternalError::set_board(NV_InternalErrorBoard *board)
{
    board_services = board;
}

// Called from any thread and from interrupts: plain stores, no lock, so two
// simultaneous raises may lose a count or a line, which is accepted.
void NV_InternalError::error(error_t e, uint16_t line)
{
    // Bits are only ever added, so a repeated error changes just the count and the line.
    internal_errors |= static_cast<uint32_t>(e);
    total_error_count++;
    last_error_line = line;
    if (board_services != nullptr) {
        board_services->store_errors(internal_errors, static_cast<uint16_t>(total_error_count),
                                     last_error_line);
    }
}

void NV_InternalError::errors_as_string(char *buffer, size_t length) const
{
    if (length == 0) {
        return;
    }
    buffer[0] = '\0';
    size_t used = 0;
    bool first = true;
    for (uint8_t bit = 0; bit < ERROR_COUNT; bit++) {
        if ((internal_errors & (1U << bit)) == 0) {
            continue;
        }
        // Bits 0 and 2 give "mapfailure,write_mssfmt"; the comma is part of the format for all but
        // the first text.
        const int n = snprintf(&buffer[used], length - used, first ? "%s" : ",%s",
                               error_bit_descriptions[bit]);
        if (n < 0 || size_t(n) >= length - used) {
            // the text was cut; what fitted stays, terminated
            return;
        }
        used += size_t(n);
        first = false;
    }
}

void NV_InternalError::stack_overflow(const char *thread_name)
{
    // Raised before the board check so that the overflow is counted even without a board.
    error(error_t::stack_ovrflw, __LINE__);
    if (board_services == nullptr) {
        return;
    }
    // The name of the first overflowing thread is kept; later overflows do not replace it.
    if (!stack_overflow_seen) {
        stack_overflow_seen = true;
        // Zero-filled, so names shorter than four characters are padded with NULs.
        char name[4] = {};
        for (size_t i = 0; i < sizeof(name) && thread_name[i] != '\0'; i++) {
            name[i] = thread_name[i];
        }
        board_services->store_fault_thread(name);
    }
    board_services->store_fault_kind(FAULT_KIND_STACK_OVERFLOW);
    // an armed vehicle keeps flying rather than falling out of the sky
    if (!board_services->soft_armed()) {
        board_services->panic("stack overflow %s\n", thread_name);
    }
}

NV_InternalError &NV::internalerror()
{
    return the_internal_error;
}

extern "C" void NV_stack_overflow(const char *thread_name)
{
    NV::internalerror().stack_overflow(thread_name);
}
