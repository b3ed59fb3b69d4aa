#pragma once

#include <stdint.h>
#include <stddef.h>

// Services of the board that the internal-error record relies on: the
// persistent diagnostic record that survives a watchdog reset, the armed
// state and the orderly stop. The board layer installs its implementation at
// start-up; until then errors are still accumulated, just not mirrored.
class NV_InternalErrorBoard {
public:
    // Copies the error state into the persistent diagnostic record.
    virtual void store_errors(uint32_t mask, uint16_t count, uint16_t line) = 0;
    // Stores the first four characters of a faulting thread's name (not terminated).
    virtual void store_fault_thread(const char name[4]) = 0;
    virtual void store_fault_kind(uint8_t kind) = 0;
    virtual bool soft_armed() = 0;
    // Stops the system with a message; never returns on a real board.
    virtual void panic(const char *format, const char *argument) = 0;

protected:
    ~NV_InternalErrorBoard() = default;
};

// Survivable "should never happen" conditions: code raises a bit and carries on.
class NV_InternalError {
public:
    // Bit names follow their report texts (bit 29 reads "invalid arguments").
    enum class error_t : uint32_t {
        mapfailure = 1U << 0,
        miss_struct = 1U << 1,
        write_mssfmt = 1U << 2,
        many_deletes = 1U << 3,
        bad_getfile = 1U << 4,
        panic = 1U << 5,
        flush_no_sem = 1U << 6,
        bad_curr_blk = 1U << 7,
        blkcnt_bad = 1U << 8,
        dq_failure = 1U << 9,
        cnstring_nan = 1U << 10,
        watchdog_rst = 1U << 11,
        iomcu_reset = 1U << 12,
        iomcu_fail = 1U << 13,
        spi_fail = 1U << 14,
        main_loop_stk = 1U << 15,
        gcs_bad_link = 1U << 16,
        bitmask_range = 1U << 17,
        gcs_offset = 1U << 18,
        i2c_isr = 1U << 19,
        flow_of_ctrl = 1U << 20,
        sfs_recursion = 1U << 21,
        bad_rotation = 1U << 22,
        stack_ovrflw = 1U << 23,
        imu_reset = 1U << 24,
        gpio_isr = 1U << 25,
        mem_guard = 1U << 26,
        dma_fail = 1U << 27,
        params_restored = 1U << 28,
        invalid_arguments = 1U << 29,
    };

    static constexpr uint8_t ERROR_COUNT = 30;
    // Fault kind recorded in the persistent data for a stack overflow.
    static constexpr uint8_t FAULT_KIND_STACK_OVERFLOW = 42;

    // Texts naming each bit in reports, bit 0 first.
    static const char *const error_bit_descriptions[ERROR_COUNT];

    void error(error_t e, uint16_t line);

    // Writes the texts of the set bits, comma separated, cut at the first text
    // that does not fit. The buffer always ends NUL-terminated.
    void errors_as_string(char *buffer, size_t length) const;

    // The kernel's stack-overflow hook: records the fault and stops the system
    // unless the vehicle is armed.
    void stack_overflow(const char *thread_name);

    uint32_t count() const { return total_error_count; }

    static void set_board(NV_InternalErrorBoard *board);

    // Read directly by other code (plain stores, no lock).
    uint32_t internal_errors = 0;
    uint32_t total_error_count = 0;
    uint16_t last_error_line = 0;

private:
    bool stack_overflow_seen = false;
};

namespace NV {
NV_InternalError &internalerror();
}

extern "C" void NV_stack_overflow(const char *thread_name);
