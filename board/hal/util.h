#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "board/hal/persistent_data.h"
#include "board/hal/printf_format.h"
#include "board/hal/system.h"

namespace NV_HAL {

// The board's utilities: bounded formatting, memory by kind, private heaps, and the
// persistent diagnostic record: the live copy, which the board saves to the backup
// registers, and the copy restored from the previous boot after a watchdog reset.
class Util {
public:
    // Where an allocation comes from.
    enum Memory_Type : uint8_t {
        MEM_DMA_SAFE = 0,
        MEM_FAST = 1,
        MEM_FILESYSTEM = 2,
    };

    // Bounded formatting with the board's engine, as the standard vsnprintf: at most
    // size - 1 characters and a terminator; returns the length of the whole text.
    virtual int snprintf(char *str, size_t size, const char *format, ...) NV_PRINTF_FORMAT(4, 5);
    virtual int vsnprintf(char *str, size_t size, const char *format, va_list ap) NV_PRINTF_FORMAT(4, 0);

    // Zero-filled memory of a kind: DMA-safe and file-system memory from the DMA-safe
    // heaps, fast memory from CCM first, any other type from the general allocator.
    virtual void *malloc_type(size_t size, Memory_Type mem_type);
    virtual void free_type(void *ptr, size_t size, Memory_Type mem_type);

    // A private heap of `size` bytes; its handle, or null.
    virtual void *allocate_heap_memory(size_t size);
    // Resizes a block of a private heap: null heap gives null, a new size of 0 frees the
    // block, a null block allocates; otherwise the contents move to a new block.
    virtual void *heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size);
    // The same on the general allocator.
    virtual void *std_realloc(void *ptr, size_t new_size);
    // Free bytes of every heap.
    virtual uint32_t available_memory();

    // Records the armed state; the persistent record follows it, except after a watchdog
    // reset, where it keeps what the previous boot left for the whole boot.
    virtual void set_soft_armed(bool armed)
    {
        if (armed == soft_armed) {
            return;
        }
        soft_armed = armed;
        last_armed_change_ms = millis();
        if (!was_watchdog_reset()) {
            persistent_data.was_armed = armed;
        }
    }
    bool get_soft_armed() const { return soft_armed; }
    uint32_t get_last_armed_change() const { return last_armed_change_ms; }

    // Whether this boot began with a reset by the independent watchdog.
    virtual bool was_watchdog_reset() const = 0;

    PersistentData persistent_data{};
    PersistentData last_persistent_data{};

protected:
    ~Util() = default;

    bool soft_armed = false;
    uint32_t last_armed_change_ms = 0;
};

}  // namespace NV_HAL
