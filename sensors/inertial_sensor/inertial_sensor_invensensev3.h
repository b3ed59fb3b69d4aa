#pragma once

#include <stdint.h>

#include "board/hal/device.h"
#include "board/hal/own_ptr.h"
#include "core/filter/low_pass_filter2p.h"
#include "core/math/math_util.h"
#include "core/math/rotation.h"
#include "sensors/inertial_sensor/inertial_sensor_backend.h"

// The TDK InvenSense third-generation IMUs: seven variants told apart by their identity
// register, read through their FIFO of 16-byte packets on the bus thread. The first five
// share one register map with banks; the ICM-42670 and the ICM-45686 have their own,
// with registers behind indirect windows.
class NV_InertialSensor_Invensensev3 : public NV_InertialSensor_Backend {
public:
    enum class Invensensev3_Type : uint8_t {
        ICM40609 = 0,
        ICM42688 = 1,
        ICM42605 = 2,
        ICM40605 = 3,
        IIM42652 = 4,
        ICM42670 = 5,
        ICM45686 = 6,
    };

    // One FIFO packet: header, accel, gyro (int16 little-endian), temperature, time stamp.
    static constexpr uint8_t PACKET_BYTES = 16;
    // Packets per FIFO read.
    static constexpr uint8_t MAX_PACKETS_PER_READ = 8;

    // The driver of the chip on `dev`, whose axes `rotation` turns into the board's; null
    // when there is no device or no chip of the family on it.
    static NV_InertialSensor_Backend *probe(NV_InertialSensor &imu, NV_HAL::OwnPtr<NV_HAL::Device> dev,
                                            Rotation rotation);

    void start() override;
    void update() override;
    bool get_output_banner(char *banner, uint8_t banner_len) override;

    Invensensev3_Type type() const { return _inv_type; }
    uint16_t backend_rate_hz() const { return _backend_rate_hz; }

    // Takes `count` packets: false, with none taken, when any header is not a packet's.
    // Public for the benchmark.
    bool accumulate_samples(const uint8_t *packets, uint8_t count);

private:
    NV_InertialSensor_Invensensev3(NV_InertialSensor &imu, NV_HAL::OwnPtr<NV_HAL::Device> dev, Rotation rotation);

    bool hardware_init();
    bool check_whoami();
    bool init_icm42670();
    bool init_icm45686();
    void set_variant_parameters();
    void fifo_reset();
    void set_filter_and_scaling();
    void set_filter_and_scaling_icm42670();
    void set_filter_and_scaling_icm456xy();
    void read_fifo();
    void check_registers();
    void count_error();

    // Registers: direct, in a bank of the first five variants, in a memory bank of the
    // ICM-42670, or behind the ICM-45686's 16-bit indirect window.
    uint8_t register_read(uint8_t reg);
    void register_write(uint8_t reg, uint8_t value, bool checked = false);
    uint8_t register_read_bank(uint8_t bank, uint8_t reg);
    void register_write_bank(uint8_t bank, uint8_t reg, uint8_t value);
    uint8_t register_read_bank_icm42670(uint8_t bank, uint8_t reg);
    void register_write_bank_icm42670(uint8_t bank, uint8_t reg, uint8_t value);
    uint8_t register_read_icm456xy(uint16_t address);
    void register_write_icm456xy(uint16_t address, uint8_t value);
    bool wait_indirect_done();

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
    NV_HAL::Device::PeriodicHandle _periodic_handle = nullptr;
    Rotation _rotation;
    uint8_t _accel_instance = 0;
    uint8_t _gyro_instance = 0;

    uint8_t _fifo_config = 0x07;
    float _temperature_sensitivity = 0.483092f;
    float _temperature_zero = 25.0f;
    float _accel_scale = 16.0f * GRAVITY_MSS / 32768.0f;
    float _gyro_scale = radians(2000.0f) / 32768.0f;
    bool _fast_sampling = false;
    uint16_t _backend_rate_hz = 1000;
    uint32_t _backend_period_us = 1000;
    Invensensev3_Type _inv_type = Invensensev3_Type::ICM40609;
    uint8_t *_fifo_buffer = nullptr;
    float _temperature_filtered = 0.0f;
    LowPassFilter2p<float> _temperature_filter;
};
