#pragma once

#include <cstdint>

namespace NV_HAL {

// An optical-flow sensor built into the board: it gives flow readings and takes the
// gyro rates and the gyro drift that the estimator sees.
class OpticalFlow {
public:
    // One reading: flow and gyro integrated over `delta_time` (us), in radians.
    struct Data_Frame {
        float pixel_flow_x_integral;
        float pixel_flow_y_integral;
        float gyro_x_integral;
        float gyro_y_integral;
        uint32_t delta_time;
        uint8_t quality;
    };

    virtual void init() = 0;
    // True with a new reading.
    virtual bool read(Data_Frame &frame) = 0;
    virtual void push_gyro(float gyro_x, float gyro_y, float dt) = 0;
    virtual void push_gyro_bias(float gyro_bias_x, float gyro_bias_y) = 0;

protected:
    ~OpticalFlow() = default;
};

}  // namespace NV_HAL
