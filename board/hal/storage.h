#pragma once

#include <cstddef>
#include <cstdint>

namespace NV_HAL {

// Size of the board's persistent storage image.
constexpr uint16_t HAL_STORAGE_SIZE = 15360;

// The board's persistent storage image: one byte range that survives resets. Reads and
// writes outside the image are ignored.
class Storage {
public:
    virtual void init() = 0;
    // Starts the image over empty. The default writes zeros over the whole image.
    virtual bool erase()
    {
        static const uint8_t zeros[16] = {};
        for (uint16_t loc = 0; loc < HAL_STORAGE_SIZE; loc += sizeof(zeros)) {
            write_block(loc, zeros, sizeof(zeros));
        }
        return true;
    }
    virtual void read_block(void *dst, uint16_t loc, size_t n) = 0;
    virtual void write_block(uint16_t loc, const void *src, size_t n) = 0;
    // Called every millisecond by the board's storage thread.
    virtual void _timer_tick() {}
    virtual bool healthy() { return true; }
    // Whether written bytes still wait to reach the persistent medium. A board that
    // writes through at once never has any.
    virtual bool has_pending_writes() { return false; }
    // The image in RAM, where the board keeps one.
    virtual bool get_storage_ptr(void *&ptr, size_t &size)
    {
        (void)ptr;
        (void)size;
        return false;
    }

protected:
    ~Storage() = default;
};

}  // namespace NV_HAL
