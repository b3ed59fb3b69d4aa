#pragma once

// The histories of a filter lane: observation rings, from which a measurement is recalled
// once the delayed time horizon has reached its time of validity, and the IMU ring that
// holds the down-sampled IMU steps (and the output observer's states) between the newest
// sample and the horizon. Storage comes zero-filled from the heap at set-up.

#include <stdint.h>
#include <string.h>

class ekf_ring_buffer {
public:
    explicit ekf_ring_buffer(uint8_t elsize) : _elsize(elsize) {}
    ~ekf_ring_buffer();
    ekf_ring_buffer(const ekf_ring_buffer &) = delete;
    ekf_ring_buffer &operator=(const ekf_ring_buffer &) = delete;

    // Frees any storage and allocates `size` zeroed elements; false when none is left.
    bool init(uint8_t size);
    // Writes after the youngest element, over the oldest when full.
    void push(const void *element);
    // Removes every element not later than `sample_time_ms`; copies the newest of them
    // that is less than 100 ms older than that time. True when one was copied.
    bool recall(void *element, uint32_t sample_time_ms);
    void reset();
    uint8_t get_size() const { return _size; }
    uint8_t count() const { return _count; }
    bool have_storage() const { return _buffer != nullptr; }

private:
    uint32_t time_ms(uint8_t index) const;
    uint8_t *element(uint8_t index) const { return _buffer + uint32_t(index) * _elsize; }

    const uint8_t _elsize;
    uint8_t *_buffer = nullptr;
    uint8_t _size = 0;
    uint8_t _oldest = 0;
    uint8_t _count = 0;
};

class ekf_imu_buffer {
public:
    explicit ekf_imu_buffer(uint8_t elsize) : _elsize(elsize) {}
    ~ekf_imu_buffer();
    ekf_imu_buffer(const ekf_imu_buffer &) = delete;
    ekf_imu_buffer &operator=(const ekf_imu_buffer &) = delete;

    bool init(uint8_t size);
    // Stores at the next slot; the oldest is the slot after it.
    void push_youngest_element(const void *element);
    // Without storage: raises flow_of_ctrl and returns a zeroed element.
    void get_oldest_element(void *element) const;
    // Zeroes the indices and the storage, not the filled flag.
    void reset();
    void *get(uint8_t index) const { return _buffer + uint32_t(index) * _elsize; }
    uint8_t get_youngest_index() const { return _youngest; }
    uint8_t get_oldest_index() const { return _oldest; }
    uint8_t get_size() const { return _size; }
    bool is_filled() const { return _filled; }

private:
    const uint8_t _elsize;
    uint8_t *_buffer = nullptr;
    uint8_t _size = 0;
    uint8_t _oldest = 0;
    uint8_t _youngest = 0;
    bool _filled = false;
};

// Typed views; every observation element starts with its u32 time of validity (ms).
template <typename T>
class EKF_obs_buffer_t {
public:
    EKF_obs_buffer_t() : _buf(sizeof(T)) {}
    bool init(uint8_t size) { return _buf.init(size); }
    void push(const T &element) { _buf.push(&element); }
    bool recall(T &element, uint32_t sample_time_ms) { return _buf.recall(&element, sample_time_ms); }
    void reset() { _buf.reset(); }
    uint8_t get_size() const { return _buf.get_size(); }
    uint8_t count() const { return _buf.count(); }
    bool have_storage() const { return _buf.have_storage(); }

private:
    static_assert(sizeof(T) < 256, "an element fits the ring's element size");
    ekf_ring_buffer _buf;
};

template <typename T>
class EKF_IMU_buffer_t {
public:
    EKF_IMU_buffer_t() : _buf(sizeof(T)) {}
    bool init(uint8_t size) { return _buf.init(size); }
    void push_youngest_element(const T &element) { _buf.push_youngest_element(&element); }
    T get_oldest_element() const
    {
        T element;
        _buf.get_oldest_element(&element);
        return element;
    }
    uint8_t get_youngest_index() const { return _buf.get_youngest_index(); }
    uint8_t get_oldest_index() const { return _buf.get_oldest_index(); }
    uint8_t get_size() const { return _buf.get_size(); }
    bool is_filled() const { return _buf.is_filled(); }
    T &operator[](uint8_t index) { return *static_cast<T *>(_buf.get(index)); }
    const T &operator[](uint8_t index) const { return *static_cast<const T *>(_buf.get(index)); }
    void reset() { _buf.reset(); }

private:
    static_assert(sizeof(T) < 256, "an element fits the ring's element size");
    ekf_imu_buffer _buf;
};
