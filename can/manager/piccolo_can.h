#pragma once

#include <stdint.h>

// The first PiccoloCAN driver as the output libraries use it.
class NV_PiccoloCAN {
public:
    // The first PiccoloCAN driver when `driver_index` is 0 and the first CAN driver
    // speaks PiccoloCAN; null otherwise.
    static NV_PiccoloCAN *get_pcan(uint8_t driver_index);

    // Copies the pulses of the active servos and ESCs into the driver's commands.
    virtual void update() = 0;

protected:
    ~NV_PiccoloCAN() = default;
};
