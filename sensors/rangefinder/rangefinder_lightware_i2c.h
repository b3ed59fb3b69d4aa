#pragma once

#include <stdint.h>

#include "sensors/rangefinder/rangefinder_backend_i2c.h"

// The LightWare SF20 on I2C (type 7, address ADDR). A sensor speaking the native text
// protocol is set up through its command dialogue and asked for a distance every 50 ms;
// one speaking the legacy register protocol is read every 50 ms.
class NV_RangeFinder_LightWareI2C : public NV_RangeFinder_Backend_I2C {
public:
    // The sensor boots for this long before it answers.
    static constexpr uint32_t BOOT_WAIT_MS = 1500;

    using NV_RangeFinder_Backend_I2C::NV_RangeFinder_Backend_I2C;

    bool init();
    // The bus thread sets the distance itself.
    void update() override {}

private:
    bool init_native();
    bool init_legacy();
    // Sends `command` and waits for the answer `expected`; the answer's rest, up to
    // `extra` characters, goes to `rest` when given.
    bool send_command(const char *command, const char *expected, char *rest = nullptr, uint8_t extra = 0);
    bool request_distance();
    void native_timer();
    void legacy_timer();
    uint16_t out_of_range_cm() const { return uint16_t(max_distance_cm() + 100); }
};
