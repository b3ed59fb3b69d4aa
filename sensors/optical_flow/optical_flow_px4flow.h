#pragma once

// The I2C flow camera at 0x42 + FLOW_ADDR on an external bus, read every 100 ms: its
// integral frame gives the flow and the camera's own gyro over the frame's integration
// time. The bus thread turns a frame into a state under the backend's mutex; the main
// thread's update hands it to the front end.

#include <stdint.h>

#include "board/hal/i2c_device.h"
#include "board/hal/own_ptr.h"
#include "sensors/optical_flow/optical_flow_backend.h"

class NV_OpticalFlow_PX4Flow : public OpticalFlow_backend {
public:
    static constexpr uint8_t BASE_ADDRESS = 0x42;
    static constexpr uint8_t REG_INTEGRAL_FRAME = 0x16;
    static constexpr uint8_t INTEGRAL_FRAME_SIZE = 25;
    static constexpr uint8_t DETECT_ATTEMPTS = 10;
    static constexpr uint32_t READ_PERIOD_US = 100000;

    // The camera on the first external bus that answers, or null after every attempt.
    static NV_OpticalFlow_PX4Flow *detect(NV_OpticalFlow &frontend);

    void init() override;
    void update() override;

    // The state of one integral frame (little-endian, INTEGRAL_FRAME_SIZE bytes): zero
    // when the frame integrated over no time.
    static NV_OpticalFlow::OpticalFlow_state decode(const uint8_t *frame, const Vector2f &scaler);

private:
    NV_OpticalFlow_PX4Flow(NV_OpticalFlow &frontend, NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev);
    void timer();

    NV_HAL::OwnPtr<NV_HAL::I2CDevice> _dev;
    NV_OpticalFlow::OpticalFlow_state _pending = {};
    bool _new_state = false;
};
