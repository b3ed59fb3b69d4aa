#pragma once

#include <cstdint>

namespace NV_HAL {

// The pilot's receiver: the channels of the last decoded frame.
class RCInput {
public:
    virtual void init() = 0;
    virtual void teardown() {}
    // True when a frame was decoded since the previous call.
    virtual bool new_input() = 0;
    virtual uint8_t num_channels() = 0;
    // Channel `ch` (0-based) in us.
    virtual uint16_t read(uint8_t ch) = 0;
    // Copies up to `len` channels; returns how many.
    virtual uint8_t read(uint16_t *periods, uint8_t len) = 0;
    // -1 when not known, else 0 (no link) to 255.
    virtual int16_t get_rssi() { return -1; }
    virtual int16_t get_rx_link_quality() { return -1; }
    // The name of the decoded protocol; null before the first frame.
    virtual const char *protocol() const { return nullptr; }
    virtual bool rc_bind(int dsmMode) { (void)dsmMode; return false; }
    // Stops (false) the capture of receiver pulses on the RC input pin.
    virtual void pulse_input_enable(bool enable) { (void)enable; }

protected:
    ~RCInput() = default;
};

}  // namespace NV_HAL
