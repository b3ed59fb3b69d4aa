/*
 * Turns the flow sensor's byte stream into published flow rates. Each update() adds to the gyro
 * sum, feeds the waiting bytes to the parser and publishes at most once, from the newest complete
 * frame. The parser keeps a partial frame between calls, so a frame may be split over several
 * updates.
 */
#include "sensors/optical_flow/optical_flow_upflow.h"

#include <new>

namespace {

constexpr uint8_t HEADER = 0xFE;
constexpr uint8_t LENGTH = 0x0A;
constexpr uint8_t FOOTER = 0x55;
constexpr float INTEGRAL_TO_RAD = 1.0e-4f;

}  // namespace

bool UpflowFrameParser::parse(uint8_t byte, Payload &payload)
{
    if (_len == 0 && byte != HEADER) {
        return false;
    }
    // A repeated 0xFE may itself be the real header, so FE FE 0A still starts a frame at the
    // second FE.
    if (_len == 1 && byte != LENGTH) {
        _len = byte == HEADER ? 1 : 0;
        return false;
    }
    _buf[_len++] = byte;
    if (_len == FRAME_SIZE - 1) {
        uint8_t check = 0;
        for (uint8_t i = 2; i < 2 + PAYLOAD_SIZE; i++) {
            check ^= _buf[i];
        }
        if (check != byte) {
            _len = 0;
        }
        // The XOR byte never completes a frame; when it matches, the footer is still awaited.
        return false;
    }
    if (_len < FRAME_SIZE) {
        return false;
    }
    _len = 0;
    if (byte != FOOTER) {
        return false;
    }
    const uint8_t *p = _buf + 2;
    payload.flow_x = int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
    payload.flow_y = int16_t(uint16_t(p[2]) | uint16_t(p[3]) << 8);
    payload.integration_us = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    payload.quality = p[8];
    return true;
}

NV_OpticalFlow_UPFLOW::NV_OpticalFlow_UPFLOW(NV_OpticalFlow &frontend_, NV_HAL::UARTDriver &uart)
    : NV_OpticalFlow_Serial(frontend_, uart, FlowGyroSum::AtLimit::restart)
{
}

NV_OpticalFlow_UPFLOW *NV_OpticalFlow_UPFLOW::detect(NV_OpticalFlow &frontend)
{
    NV_HAL::UARTDriver *uart = find_port();
    return uart == nullptr ? nullptr : new (std::nothrow) NV_OpticalFlow_UPFLOW(frontend, *uart);
}

void NV_OpticalFlow_UPFLOW::update()
{
    // The gyro is summed even when no frame arrives, so the sum covers the whole time between
    // frames.
    _gyro.add();
    uint32_t n = _uart->available();
    if (n > MAX_READ) {
        n = MAX_READ;
    }
    UpflowFrameParser::Payload last = {};
    bool complete = false;
    for (; n > 0; n--) {
        uint8_t byte;
        if (!_uart->read(byte)) {
            break;
        }
        UpflowFrameParser::Payload payload;
        if (_parser.parse(byte, payload)) {
            last = payload;
            complete = true;
        }
    }
    if (!complete) {
        return;
    }
    // With flow_x 500 over 20000 µs, dt is 0.02 s and the published rate is -500 * 1e-4 / 0.02 =
    // -2.5 rad/s.
    const float dt = float(last.integration_us) * 1.0e-6f;
    publish_with_gyro(last.quality, dt > 0.0f && dt < MAX_DT_S, Vector2f(-float(last.flow_x), -float(last.flow_y)),
                      INTEGRAL_TO_RAD / dt, _gyro);
}
