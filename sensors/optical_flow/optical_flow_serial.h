#pragma once

// What the serial flow sensors share: the first serial port set to the optical-flow
// protocol, opened at the sensors' 19200 baud, and the estimator's gyro summed between
// two states for the body rate they do not measure.

#include <stdint.h>

#include "board/hal/uart_driver.h"
#include "sensors/optical_flow/optical_flow_backend.h"

class NV_OpticalFlow_Serial : public OpticalFlow_backend {
public:
    static constexpr uint32_t BAUD = 19200;

    void init() override { _uart->begin(BAUD); }

protected:
    NV_OpticalFlow_Serial(NV_OpticalFlow &frontend, NV_HAL::UARTDriver &uart, FlowGyroSum::AtLimit at_limit)
        : OpticalFlow_backend(frontend), _uart(&uart), _gyro(at_limit)
    {
    }
    // The first optical-flow port; null without one.
    static NV_HAL::UARTDriver *find_port();

    NV_HAL::UARTDriver *const _uart;
    FlowGyroSum _gyro;
};
