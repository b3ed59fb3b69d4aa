#pragma once

#include <cstdint>

namespace ChibiOS {

// What the RC input driver needs of the RC protocol front end (the receiver decoders,
// which also read the serial port assigned to RC input). The protocol library hands
// itself to the driver (RCInput::set_front_end); until then the driver captures
// pulses but decodes no frame.
class RCProtocolFrontEnd {
public:
    virtual void init() = 0;
    // One pulse pair: high time and low time in us.
    virtual void process_pulse(uint32_t width_s0, uint32_t width_s1) = 0;
    // Reads the RC serial port, runs the decoders' periodic work; true with a new frame.
    virtual bool new_input() = 0;
    virtual uint8_t num_channels() = 0;
    virtual void read(uint16_t *pwm, uint8_t n) = 0;
    virtual int16_t get_RSSI() = 0;
    virtual int16_t get_rx_link_quality() = 0;
    virtual const char *protocol_name() = 0;
    // Whether the locked protocol was found in serial bytes rather than pulses.
    virtual bool detected_with_bytes() = 0;
    virtual void start_bind() = 0;

protected:
    ~RCProtocolFrontEnd() = default;
};

}  // namespace ChibiOS
