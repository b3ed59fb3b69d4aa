#pragma once

// The serial flow sensor of 14-byte frames: 0xFE, 0x0A, a 10-byte payload (flow x and y
// integrals (int16, 1e-4 rad), integration time (uint32 µs), quality, one more byte), the
// XOR of the payload and 0x55. Every update uses the last complete frame that arrived;
// the sensor's axes point opposite to the vehicle's, so its flow is negated.

#include <stdint.h>

#include "sensors/optical_flow/optical_flow_serial.h"

// Gathers the sensor's frames from a byte stream: a second byte other than 0x0A, a wrong
// XOR or a wrong last byte drop the frame and the search starts again.
class UpflowFrameParser {
public:
    static constexpr uint8_t FRAME_SIZE = 14;
    static constexpr uint8_t PAYLOAD_SIZE = 10;

    struct Payload {
        int16_t flow_x;
        int16_t flow_y;
        uint32_t integration_us;
        uint8_t quality;
    };

    // True when `byte` completed a frame, then in `payload`.
    bool parse(uint8_t byte, Payload &payload);

private:
    uint8_t _buf[FRAME_SIZE] = {};
    uint8_t _len = 0;
};

class NV_OpticalFlow_UPFLOW : public NV_OpticalFlow_Serial {
public:
    // At most this many bytes are read per update.
    static constexpr uint16_t MAX_READ = 1024;
    static constexpr float MAX_DT_S = 0.3f;

    static NV_OpticalFlow_UPFLOW *detect(NV_OpticalFlow &frontend);
    void update() override;

private:
    NV_OpticalFlow_UPFLOW(NV_OpticalFlow &frontend, NV_HAL::UARTDriver &uart);

    UpflowFrameParser _parser;
};
