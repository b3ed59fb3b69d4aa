/*
 * Keeps two kinds of fixed-size ring over heap bytes. The observation ring tracks a count, and
 * recall consumes elements as the time horizon passes them. The IMU ring has no count: each push
 * moves both of its indices, and reading the oldest element removes nothing. Both need init before
 * they can store.
 */
#include "estimation/ekf3/ekf3_buffer.h"

#include <stdlib.h>

#include "core/internal_error/internal_error.h"

namespace {
// A recalled observation older than the horizon by this much is stale.
constexpr uint32_t RECALL_MAX_AGE_MS = 100;

// Frees `buffer` and allocates `size` zeroed elements in its place; the capacity is 0
// when none is left.
bool allocate(uint8_t *&buffer, uint8_t &capacity, uint8_t size, uint8_t elsize)
{
    free(buffer);
    buffer = static_cast<uint8_t *>(calloc(size, elsize));
    capacity = buffer != nullptr ? size : 0;
    return buffer != nullptr;
}
}  // namespace

// --- Observation ring -----------------------------------------------------------------

ekf_ring_buffer::~ekf_ring_buffer()
{
    free(_buffer);
}

bool ekf_ring_buffer::init(uint8_t size)
{
    _oldest = 0;
    _count = 0;
    return allocate(_buffer, _size, size, _elsize);
}

uint32_t ekf_ring_buffer::time_ms(uint8_t index) const
{
    uint32_t t;
    // Copied bytewise because the storage is a plain byte array; the time is the element's first
    // four bytes.
    memcpy(&t, element(index), sizeof(t));
    return t;
}

void ekf_ring_buffer::push(const void *el)
{
    if (_buffer == nullptr) {
        return;
    }
    // With size 4, oldest 3 and count 2 this gives slot 1. When full it equals the oldest slot,
    // which is overwritten, so _oldest then moves on.
    const uint8_t index = uint8_t((_oldest + _count) % _size);
    memcpy(element(index), el, _elsize);
    if (_count < _size) {
        _count++;
    } else {
        _oldest = uint8_t((_oldest + 1) % _size);
    }
}

bool ekf_ring_buffer::recall(void *el, uint32_t sample_time_ms)
{
    bool found = false;
    while (_count > 0) {
        const uint32_t t = time_ms(_oldest);
        // The signed difference survives the wrap of the millisecond counter: t = 5 against
        // 4294967290 gives 11, still in the future.
        if (int32_t(t - sample_time_ms) > 0) {
            break;  // not yet reached by the horizon: stays
        }
        // For a sample time of 1000, elements at 880, 930, 990 and 1010 give: 880 dropped, 930
        // copied, 990 copied over it, 1010 kept.
        if (sample_time_ms - t < RECALL_MAX_AGE_MS) {
            memcpy(el, element(_oldest), _elsize);
            found = true;
        }
        _oldest = uint8_t((_oldest + 1) % _size);
        _count--;
    }
    return found;
}

void ekf_ring_buffer::reset()
{
    _oldest = 0;
    _count = 0;
}

// --- IMU ring ---------------------------------------------------------------------------

ekf_imu_buffer::~ekf_imu_buffer()
{
    free(_buffer);
}

bool ekf_imu_buffer::init(uint8_t size)
{
    _oldest = 0;
    _youngest = 0;
    return allocate(_buffer, _size, size, _elsize);
}

void ekf_imu_buffer::push_youngest_element(const void *element)
{
    if (_buffer == nullptr) {
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        return;
    }
    _youngest = uint8_t((_youngest + 1) % _size);
    memcpy(get(_youngest), element, _elsize);
    // The next slot to be overwritten; with size 4, writing slot 3 makes slot 0 the oldest.
    _oldest = uint8_t((_youngest + 1) % _size);
    // The first push after init lands in slot 1, so with size 4 the third push sets the flag.
    if (_youngest == _size - 1) {
        _filled = true;
    }
}

void ekf_imu_buffer::get_oldest_element(void *element) const
{
    if (_buffer == nullptr) {
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        memset(element, 0, _elsize);
        return;
    }
    memcpy(element, get(_oldest), _elsize);
}

void ekf_imu_buffer::reset()
{
    _youngest = 0;
    _oldest = 0;
    if (_buffer != nullptr) {
        // Needed because reads here are not limited by a count and would otherwise return old
        // elements.
        memset(_buffer, 0, uint32_t(_size) * _elsize);
    }
}
