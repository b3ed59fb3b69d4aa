#pragma once

#include <stdint.h>

#include "board/hal/rc_output.h"

// ESC configuration passthrough and ESC serial telemetry. Not built yet: the servo
// outputs call it where it belongs, and it does nothing.
class NV_BLHeli {
public:
    void init(uint32_t motor_mask, NV_HAL::RCOutput::output_mode mode) { (void)motor_mask, (void)mode; }
    void update() {}
    void update_telemetry() {}
};
