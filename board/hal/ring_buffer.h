#pragma once

#include <atomic>
#include <cstdint>

// A byte ring for one producer and one consumer, which may run in different threads or in
// an interrupt handler, without a lock. It holds at most size - 1 bytes: one byte always
// stays free so that head == tail means empty.
class ByteBuffer {
public:
    struct IoVec {
        uint8_t *data;
        uint32_t len;
    };

    // Storage of `size` zeroed bytes from the board's heap; size 0 when that fails.
    explicit ByteBuffer(uint32_t size);
    // Over storage that belongs to the caller; it is never freed or resized.
    ByteBuffer(uint8_t *storage, uint32_t size);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    // Drops the contents and changes the capacity; false for caller storage, and when the
    // new storage cannot be had (the capacity is then 0).
    bool set_size(uint32_t size);
    // set_size with `size`, then with 3/4 of each failed size, until one succeeds.
    bool set_size_best(uint32_t size);
    uint32_t get_size() const { return size; }

    // Not concurrently with either side.
    void clear();

    uint32_t available() const;
    uint32_t space() const;
    bool is_empty() const { return head.load() == tail.load(); }

    // Producer side.
    // Describes min(n, space) writable bytes at the write position in one region, or two
    // when they wrap; returns the number of regions.
    uint8_t reserve(IoVec vec[2], uint32_t n);
    // Publishes n bytes written into reserved regions; false when n exceeds the space.
    bool commit(uint32_t n);
    // Stores as much of `data` as fits; returns the count stored.
    uint32_t write(const uint8_t *data, uint32_t n);

    // Consumer side.
    // The first readable byte and the length of the contiguous readable part.
    const uint8_t *readptr(uint32_t &len) const;
    uint8_t peekiovec(IoVec vec[2], uint32_t n) const;
    uint32_t peekbytes(uint8_t *data, uint32_t n) const;
    // Drops n bytes; false (nothing dropped) when fewer are available.
    bool advance(uint32_t n);
    uint32_t read(uint8_t *data, uint32_t n);

private:
    uint8_t *buf;
    uint32_t size;
    std::atomic<uint32_t> head{0};  // read position, moved by the consumer
    std::atomic<uint32_t> tail{0};  // write position, moved by the producer
    bool external_buf;

    // Up to n bytes from position `from` as one or two regions.
    uint8_t regions(IoVec vec[2], uint32_t from, uint32_t n) const;
};
