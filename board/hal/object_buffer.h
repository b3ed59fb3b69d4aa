#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "board/chibios/semaphores.h"
#include "board/common/memory.h"
#include "board/hal/ring_buffer.h"

// A ring of whole records for one producer and one consumer, on a ByteBuffer with room for
// exactly the number of records asked for.
template <typename T>
class ObjectBuffer {
    static_assert(std::is_trivially_copyable<T>::value, "records are copied as bytes");

public:
    explicit ObjectBuffer(uint32_t records = 0) : buffer((records + 1) * sizeof(T)) {}

    // Drops the contents; false when the storage cannot be had.
    bool set_size(uint32_t records) { return buffer.set_size((records + 1) * sizeof(T)); }
    uint32_t get_size() const { return buffer.get_size() == 0 ? 0 : buffer.get_size() / sizeof(T) - 1; }

    uint32_t available() const { return buffer.available() / sizeof(T); }
    uint32_t space() const { return buffer.space() / sizeof(T); }
    bool is_empty() const { return buffer.available() < sizeof(T); }
    void clear() { buffer.clear(); }

    // Stores the record when a whole record fits; otherwise drops it (false).
    bool push(const T &record)
    {
        if (buffer.space() < sizeof(T)) {
            return false;
        }
        return buffer.write(reinterpret_cast<const uint8_t *>(&record), sizeof(T)) == sizeof(T);
    }

    // Copies the oldest record without taking it; false when none is whole.
    bool peek(T &record) const
    {
        if (buffer.available() < sizeof(T)) {
            return false;
        }
        buffer.peekbytes(reinterpret_cast<uint8_t *>(&record), sizeof(T));
        return true;
    }

    // Takes the oldest record.
    bool pop(T &record) { return peek(record) && buffer.advance(sizeof(T)); }
    // Drops the oldest record.
    bool pop() { return buffer.advance(sizeof(T)); }

private:
    ByteBuffer buffer;
};

// An ObjectBuffer under a semaphore, for several producers or consumers.
template <typename T>
class ObjectBuffer_TS {
public:
    explicit ObjectBuffer_TS(uint32_t records = 0) : buffer(records) {}

    bool set_size(uint32_t records)
    {
        WITH_SEMAPHORE(sem);
        return buffer.set_size(records);
    }
    uint32_t get_size()
    {
        WITH_SEMAPHORE(sem);
        return buffer.get_size();
    }
    uint32_t available()
    {
        WITH_SEMAPHORE(sem);
        return buffer.available();
    }
    uint32_t space()
    {
        WITH_SEMAPHORE(sem);
        return buffer.space();
    }
    bool is_empty()
    {
        WITH_SEMAPHORE(sem);
        return buffer.is_empty();
    }
    void clear()
    {
        WITH_SEMAPHORE(sem);
        buffer.clear();
    }
    bool push(const T &record)
    {
        WITH_SEMAPHORE(sem);
        return buffer.push(record);
    }
    // Pushes the record, first dropping the oldest one when no whole record fits.
    bool push_force(const T &record)
    {
        WITH_SEMAPHORE(sem);
        if (buffer.space() == 0) {
            buffer.pop();
        }
        return buffer.push(record);
    }
    bool peek(T &record)
    {
        WITH_SEMAPHORE(sem);
        return buffer.peek(record);
    }
    bool pop(T &record)
    {
        WITH_SEMAPHORE(sem);
        return buffer.pop(record);
    }
    bool pop()
    {
        WITH_SEMAPHORE(sem);
        return buffer.pop();
    }

private:
    ObjectBuffer<T> buffer;
    HAL_Semaphore sem;
};

// A fixed array of records used as a queue, with indexed access from the oldest record.
template <typename T>
class ObjectArray {
    static_assert(std::is_trivially_copyable<T>::value, "records are copied as bytes");

public:
    explicit ObjectArray(uint16_t records) :
        items(static_cast<T *>(board_calloc(records, sizeof(T)))), size(items != nullptr ? records : 0)
    {
    }
    ~ObjectArray() { board_free(items); }
    ObjectArray(const ObjectArray &) = delete;
    ObjectArray &operator=(const ObjectArray &) = delete;

    uint16_t available() const { return count; }
    uint16_t space() const { return size - count; }
    void clear() { count = 0; }

    // Appends the record; false when the array is full.
    bool push(const T &record)
    {
        if (count >= size) {
            return false;
        }
        items[(head + count) % size] = record;
        count++;
        return true;
    }

    // Removes the oldest record; false when empty.
    bool pop()
    {
        if (count == 0) {
            return false;
        }
        head = (head + 1) % size;
        count--;
        return true;
    }

    // The i-th record from the oldest; null when there is none.
    T *operator[](uint16_t i)
    {
        return i >= count ? nullptr : &items[(head + i) % size];
    }

private:
    T *items;
    uint16_t size;
    uint16_t head = 0;
    uint16_t count = 0;
};
