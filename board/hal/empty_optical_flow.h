#pragma once

#include "board/hal/optical_flow.h"

namespace Empty {

// The board has no optical-flow sensor of its own: nothing to read, nothing to take.
class OpticalFlow : public NV_HAL::OpticalFlow {
public:
    void init() override {}
    bool read(Data_Frame &) override { return false; }
    void push_gyro(float, float, float) override {}
    void push_gyro_bias(float, float) override {}
};

}  // namespace Empty
