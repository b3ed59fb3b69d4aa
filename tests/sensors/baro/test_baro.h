// A barometer driver whose readings the test sets: each front-end update publishes the
// pressure and temperature it holds, with a dither of a hundredth of a pascal that keeps
// the reading alive (a reading that stays exactly the same for 2 s is a stopped sensor).
#pragma once

#include <stdint.h>

#include "sensors/baro/baro_backend.h"

namespace sensor_rig {

class TestBaro : public NV_Baro_Backend {
public:
    // Registers the sensor and adds the driver to the front end.
    static TestBaro *add(NV_Baro &baro, float pressure = 101325.0f, float temperature = 20.0f)
    {
        TestBaro *b = new TestBaro(baro, pressure, temperature);
        baro._add_backend(b);
        return b;
    }

    void update() override
    {
        if (!publishing) {
            return;
        }
        dither = -dither;
        _copy_to_frontend(instance, pressure + (frozen ? 0.0f : dither), temperature);
    }

    // The range filter's verdict on a pressure.
    bool offer(float p) { return pressure_ok(p); }

    uint8_t instance;
    float pressure;
    float temperature;
    bool publishing = true;
    bool frozen = false;

private:
    TestBaro(NV_Baro &baro, float p, float t)
        : NV_Baro_Backend(baro), instance(baro.register_sensor()), pressure(p), temperature(t)
    {
    }

    float dither = 0.01f;
};

}  // namespace sensor_rig
