#pragma once

#include "io/rc_protocol/rc_protocol_backend.h"

// PPM-sum on the RC input pin: each channel is the time between two pulses, a frame
// ends with a sync gap of 2700 us or more.
class NV_RCProtocol_PPMSum : public NV_RCProtocol_Backend {
public:
    explicit NV_RCProtocol_PPMSum(NV_RCProtocol &_frontend) : NV_RCProtocol_Backend(_frontend) {}

    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;

private:
    int8_t channel_counter = -1;  // -1: waiting for a sync gap
    uint16_t pulses[MAX_RCIN_CHANNELS] = {};
};
