// An IMU for the front end's tests: one gyro and one accel behind a driver that samples
// a source from a periodic callback on an SPI device's bus thread (as the chip drivers
// read their FIFOs), or takes readings the test pushes in.
#pragma once

#include <stdint.h>

#include <functional>

#include "board/hal/own_ptr.h"
#include "board/hal/spi_device.h"
#include "sensors/inertial_sensor/inertial_sensor_backend.h"
#include "sim/world/math3d.h"

namespace ins_test {

// One reading in the sensor's frame: rad/s and m/s^2.
struct ImuReading {
    Vector3f gyro;
    Vector3f accel;
};

// What the sensor measures at a board time; false: nothing this time.
using ImuSource = std::function<bool(uint64_t now_us, ImuReading &reading)>;

// World::imu of IMU `index` at the board's present time, as measured by a sensor whose
// axes are the body axes turned by `mount`.
ImuSource world_imu(int index, const sim::world::Quat &mount = sim::world::Quat());

struct TestImuConfig {
    const char *device = "bmi270";  // the board's SPI device whose bus thread samples
    uint8_t devtype = 0x38;
    uint16_t rate_hz = 1000;        // registered rate
    uint32_t period_us = 1000;      // 0: no callback, readings are pushed
    bool register_gyro = true;
    bool register_accel = true;
};

class TestImu : public NV_InertialSensor_Backend {
public:
    TestImu(NV_InertialSensor &imu, const TestImuConfig &config, ImuSource source = ImuSource());

    // Creates one and adds it to the front end.
    static TestImu *add(NV_InertialSensor &imu, const TestImuConfig &config, ImuSource source = ImuSource());

    void start() override;
    void update() override;

    // One reading through the driver's path, from the calling thread; `sample_us` 0:
    // the reading carries no time.
    void push(const ImuReading &reading, uint64_t sample_us = 0);
    // The callback keeps running but delivers nothing while stopped.
    void set_stopped(bool stopped) { _stopped = stopped; }
    // The callback's next period.
    void set_period_us(uint32_t period_us) { _wanted_period_us = period_us; }
    void set_orientation(Rotation rotation);
    void set_source(ImuSource source);
    void add_gyro_error() { _inc_gyro_error_count(gyro_instance); }
    void add_accel_error() { _inc_accel_error_count(accel_instance); }
    void fifo_reset();

    uint32_t bus_id() const { return _bus_id; }
    // Readings delivered, and how many of them the last publish covered.
    uint32_t samples() const { return _samples; }
    uint32_t samples_at_publish() const { return _samples_at_publish; }
    // Readings delivered while the notification showed the sensors initialising.
    uint32_t samples_while_initialising() const { return _samples_while_initialising; }

    uint8_t gyro_instance = 0xFF;
    uint8_t accel_instance = 0xFF;
    bool has_gyro = false;
    bool has_accel = false;

private:
    void sample();
    void deliver(const ImuReading &reading, uint64_t sample_us);

    TestImuConfig _config;
    ImuSource _source;
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> _dev;
    NV_HAL::Device::PeriodicHandle _handle = nullptr;
    uint32_t _bus_id = 0;
    uint32_t _period_us = 0;
    volatile uint32_t _wanted_period_us = 0;
    volatile bool _stopped = false;
    uint32_t _samples = 0;
    uint32_t _samples_at_publish = 0;
    uint32_t _samples_while_initialising = 0;
};

}  // namespace ins_test
