#pragma once

// The serial flow sensor of 9-byte frames (0xFE, 0x04, x motion, y motion (int16
// little-endian), time, surface quality, 0xAA). Every update reads what arrived, averages
// the complete frames and turns their motion into a rate over the time since the
// previous frames arrived.

#include <stdint.h>

#include "sensors/optical_flow/optical_flow_serial.h"

class NV_OpticalFlow_CXOF : public NV_OpticalFlow_Serial {
public:
    static constexpr uint8_t FRAME_SIZE = 9;
    static constexpr uint8_t HEADER = 0xFE;
    static constexpr uint8_t FOOTER = 0xAA;
    // Radians of one motion count.
    static constexpr float RAD_PER_COUNT = 0.00176f;
    // Frames further apart than this give no rate.
    static constexpr float MAX_DT_S = 0.3f;

    static NV_OpticalFlow_CXOF *detect(NV_OpticalFlow &frontend);
    void update() override;

private:
    NV_OpticalFlow_CXOF(NV_OpticalFlow &frontend, NV_HAL::UARTDriver &uart);
    // One byte into the frame being gathered.
    void parse(uint8_t byte);

    uint8_t _buf[FRAME_SIZE] = {};
    uint8_t _buf_len = 0;
    FlowCountSum _frames;
    uint64_t _last_frame_us = 0;
};
