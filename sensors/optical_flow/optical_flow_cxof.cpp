/*
 * Gathers serial bytes into frames and publishes the motion summed in _frames as one flow state.
 * An update passes its bytes one by one to parse, which adds a frame to _frames once the last byte
 * checks out. A frame cut off at the end of one update stays in _buf and is completed by a later
 * one.
 */
#include "sensors/optical_flow/optical_flow_cxof.h"

#include <new>

#include "board/hal/system.h"
#include "core/math/math_util.h"

namespace {

constexpr float QUALITY_MIN = 64.0f;
constexpr float QUALITY_MAX = 78.0f;

}  // namespace

NV_OpticalFlow_CXOF::NV_OpticalFlow_CXOF(NV_OpticalFlow &frontend_, NV_HAL::UARTDriver &uart)
    : NV_OpticalFlow_Serial(frontend_, uart, FlowGyroSum::AtLimit::hold)
{
}

NV_OpticalFlow_CXOF *NV_OpticalFlow_CXOF::detect(NV_OpticalFlow &frontend)
{
    NV_HAL::UARTDriver *uart = find_port();
    return uart == nullptr ? nullptr : new (std::nothrow) NV_OpticalFlow_CXOF(frontend, *uart);
}

void NV_OpticalFlow_CXOF::parse(uint8_t byte)
{
    if (_buf_len == 0 && byte != HEADER) {
        return;
    }
    _buf[_buf_len++] = byte;
    if (_buf_len < FRAME_SIZE) {
        return;
    }
    _buf_len = 0;
    // A wrong footer drops all nine bytes; the next HEADER byte then starts a new frame.
    if (_buf[FRAME_SIZE - 1] != FOOTER) {
        return;
    }
    _frames.add(int16_t(uint16_t(_buf[2]) | uint16_t(_buf[3]) << 8), int16_t(uint16_t(_buf[4]) | uint16_t(_buf[5]) << 8),
                _buf[7]);
}

void NV_OpticalFlow_CXOF::update()
{
    // Added ahead of the early return, so updates without a complete frame still count.
    _gyro.add();
    for (uint32_t n = _uart->available(); n > 0; n--) {
        uint8_t byte;
        if (!_uart->read(byte)) {
            break;
        }
        parse(byte);
    }
    if (_frames.count() == 0) {
        return;
    }
    const float quality = constrain_float(_frames.mean_quality(), QUALITY_MIN, QUALITY_MAX);
    uint64_t frame_us = _uart->receive_time_constraint_us(FRAME_SIZE);
    if (frame_us == 0) {
        frame_us = NV_HAL::micros64();
    }
    const float dt = float(frame_us - _last_frame_us) * 1.0e-6f;
    _last_frame_us = frame_us;
    // A mean quality of 71 becomes (71 - 64) * 255 / 14 = 127.5, cut to 127.
    publish_with_gyro(uint8_t((quality - QUALITY_MIN) * 255.0f / (QUALITY_MAX - QUALITY_MIN)),
                      dt > 0.0f && dt < MAX_DT_S, _frames.mean(), RAD_PER_COUNT / dt, _gyro);
    _frames.clear();
}
