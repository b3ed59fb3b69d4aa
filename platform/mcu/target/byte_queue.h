// A single-producer, single-consumer byte queue: one side runs in an interrupt
// handler, the other in a thread, without a lock. The indexes run over twice the size
// so that a full queue differs from an empty one.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu::target {

template <size_t Size>
struct ByteQueue {
    uint8_t bytes[Size];
    volatile size_t head = 0;  // next to read
    volatile size_t tail = 0;  // next to write
    size_t size() const { return (tail + Size * 2 - head) % (Size * 2); }
    size_t space() const { return Size - size(); }
    bool push(uint8_t b)
    {
        if (size() >= Size) {
            return false;
        }
        bytes[tail % Size] = b;
        __asm volatile("" ::: "memory");  // the byte before the index that publishes it
        tail = (tail + 1) % (Size * 2);
        return true;
    }
    bool pop(uint8_t &b)
    {
        if (size() == 0) {
            return false;
        }
        b = bytes[head % Size];
        __asm volatile("" ::: "memory");
        head = (head + 1) % (Size * 2);
        return true;
    }
    void clear() { head = tail = 0; }
};

}  // namespace mcu::target
