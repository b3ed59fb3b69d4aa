#pragma once

#include <stddef.h>
#include <stdint.h>

// Collects frames of a fixed length that begin with a known header byte after a silence
// of at least 2 ms, as SBUS and IBUS receivers send them: a silence always starts a new
// frame, a byte that should be a header but is not, or that follows no silence, is dropped.
template <size_t LENGTH>
class GapFramedBuffer {
public:
    static constexpr uint32_t FRAME_GAP_US = 2000;

    explicit GapFramedBuffer(uint8_t _header) : header(_header) {}

    // True when `byte` completes a frame, which `frame()` then holds.
    bool add(uint8_t byte, uint32_t timestamp_us)
    {
        const bool have_frame_gap = timestamp_us - last_byte_us >= FRAME_GAP_US;
        last_byte_us = timestamp_us;
        if (have_frame_gap) {
            fill = 0;
        }
        if (fill == 0 && (!have_frame_gap || byte != header)) {
            return false;
        }
        buf[fill++] = byte;
        if (fill < LENGTH) {
            return false;
        }
        fill = 0;
        return true;
    }
    void drop() { fill = 0; }
    const uint8_t *frame() const { return buf; }

private:
    const uint8_t header;
    uint32_t last_byte_us = 0;
    uint8_t buf[LENGTH] = {};
    size_t fill = 0;
};
