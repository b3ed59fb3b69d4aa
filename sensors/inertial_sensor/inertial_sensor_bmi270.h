#pragma once

#include <stdint.h>

#include "board/hal/device.h"
#include "board/hal/own_ptr.h"
#include "core/math/rotation.h"
#include "sensors/inertial_sensor/inertial_sensor_backend.h"

// The Bosch BMI270 on SPI: gyro and accel at 1,600 Hz through the chip's FIFO, read every
// 625 µs on the bus thread. The chip runs only after its configuration image has been
// uploaded.
class NV_InertialSensor_BMI270 : public NV_InertialSensor_Backend {
public:
    // The driver of the chip on `dev`, whose axes `rotation` turns into the board's; null
    // when there is no device or no initialised BMI270 on it.
    static NV_InertialSensor_Backend *probe(NV_InertialSensor &imu, NV_HAL::OwnPtr<NV_HAL::Device> dev,
                                            Rotation rotation);

    void start() override;
    void update() override;

    // Frames are parsed from at most this many bytes per read.
    static constexpr uint16_t FIFO_READ_BYTES = 104;

    // Parses a FIFO read: the samples go to the front end; false when the data ended in
    // the FIFO's empty mark (the FIFO is then flushed). Public for the benchmark.
    bool parse_fifo(const uint8_t *data, uint16_t length);

private:
    NV_InertialSensor_BMI270(NV_InertialSensor &imu, NV_HAL::OwnPtr<NV_HAL::Device> dev, Rotation rotation);

    bool init();
    bool hardware_init();
    bool upload_config_image();
    bool configure();
    // A read answers one dummy byte before the data.
    bool read_registers(uint8_t reg, uint8_t *data, uint16_t length);
    // Writes and reads back, a few times if need be.
    bool write_register(uint8_t reg, uint8_t value);
    // A command does not read back: written once.
    bool write_command(uint8_t command);
    void fifo_reset();
    void periodic();
    void read_fifo();
    void read_temperature();
    void count_error();

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
    NV_HAL::Device::PeriodicHandle _periodic_handle = nullptr;
    Rotation _rotation;
    uint8_t _accel_instance = 0;
    uint8_t _gyro_instance = 0;
    bool _registered = false;
    uint8_t _temperature_counter = 0;
    // One transfer in place: the address, the dummy byte, then the data.
    uint8_t _transfer[2 + FIFO_READ_BYTES] = {};
};
