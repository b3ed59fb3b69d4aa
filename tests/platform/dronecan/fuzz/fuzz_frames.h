// The CAN frames a DroneCAN fuzz target's input is cut into: four identifier bytes
// (little-endian, flags included), a byte whose low nibble is the data length (above 8 is
// not a classic frame), bit 4 the interface and bits 5-7 a time step of that many 300 ms,
// then the data bytes (fewer when the input ends first).
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>

#include "platform/dronecan/canard.h"

namespace dronecan_fuzz {

struct InputFrame {
    CanardCANFrame frame;
    uint8_t info;          // the byte after the identifier, whole
    const uint8_t *bytes;  // the data bytes read from the input
    size_t length;         // how many of them
};

class FrameReader {
public:
    // Frames from `data[start]` on.
    FrameReader(const uint8_t *data, size_t size, size_t start) : _data(data), _size(size), _at(start) {}

    // The next frame; `now_us` advances by its time step (and 100 µs, so that no two frames
    // share a time). False at the end of the input.
    bool next(InputFrame &out, uint64_t &now_us)
    {
        if (_at + 5 > _size) {
            return false;
        }
        out.frame = CanardCANFrame{};
        memcpy(&out.frame.id, _data + _at, 4);
        out.info = _data[_at + 4];
        _at += 5;
        out.frame.data_len = out.info & 0x0F;
        out.frame.iface_id = (out.info >> 4) & 1;
        now_us += uint64_t(out.info >> 5) * 300000 + 100;
        const size_t n = out.frame.data_len < sizeof(out.frame.data) ? out.frame.data_len : sizeof(out.frame.data);
        out.length = _size - _at < n ? _size - _at : n;
        out.bytes = _data + _at;
        memcpy(out.frame.data, out.bytes, out.length);
        _at += out.length;
        return true;
    }

private:
    const uint8_t *_data;
    size_t _size;
    size_t _at;
};

}  // namespace dronecan_fuzz
