/*
 * Feeds made-up or simulated IMU readings to the front end by the route a chip driver would use. A
 * periodic callback on the device asks the source for a reading, or the test pushes one in; both
 * ways meet in deliver(), which corrects the reading and passes it to the backend base class.
 * update() then publishes what has gathered and notes how many readings that covered. start() has
 * to come first, as it obtains the instance numbers the other methods work with.
 */
#include "tests/sensors/inertial_sensor/test_imu.h"

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "io/notify/notify.h"
#include "sim/board/world_driver.h"
#include "sim/world/world.h"
#include "tests/sensors/inertial_sensor/ins_rig.h"

namespace ins_test {

ImuSource world_imu(int index, const sim::world::Quat &mount)
{
    return [index, mount](uint64_t now_us, ImuReading &reading) {
        sim::world::World *world = sim::board::active_world();
        if (world == nullptr) {
            return false;
        }
        sim::board::advance_world(now_us);
        const sim::world::ImuSample s = world->imu(index, sim::board::world_time_us(now_us));
        // The world gives body-axis values; the inverse rotation expresses them in the axes of the
        // turned sensor.
        reading.gyro = to_float(mount.rotate_inverse(s.gyro));
        reading.accel = to_float(mount.rotate_inverse(s.accel));
        return true;
    };
}

TestImu::TestImu(NV_InertialSensor &imu, const TestImuConfig &config, ImuSource source)
    : NV_InertialSensor_Backend(imu), _config(config), _source(std::move(source))
{
    _dev = hal.spi->get_device(config.device);
    _bus_id = _dev->get_bus_id_devtype(config.devtype);
    _period_us = config.period_us;
    _wanted_period_us = config.period_us;
}

TestImu *TestImu::add(NV_InertialSensor &imu, const TestImuConfig &config, ImuSource source)
{
    TestImu *backend = new TestImu(imu, config, std::move(source));
    imu._add_backend(backend);
    return backend;
}

void TestImu::start()
{
    if (_config.register_gyro) {
        has_gyro = _imu.register_gyro(gyro_instance, _config.rate_hz, _bus_id);
        // A refused gyro ends the start with no accel and no callback. A refused accel still gets
        // the callback, and deliver() then passes on the gyro alone.
        if (!has_gyro) {
            return;
        }
    }
    if (_config.register_accel) {
        has_accel = _imu.register_accel(accel_instance, _config.rate_hz, _bus_id);
    }
    // Registered last, because sample() may run on the bus thread from here on and reads the flags
    // and instance numbers set above.
    if (_config.period_us != 0) {
        _handle = _dev->register_periodic_callback(_config.period_us, Functor::bind<TestImu, &TestImu::sample>(this));
    }
}

void TestImu::sample()
{
    // A period asked for by the test is applied from inside the callback, ahead of the stop check,
    // so it takes hold even while stopped.
    if (_wanted_period_us != _period_us) {
        _period_us = _wanted_period_us;
        _dev->adjust_periodic_callback(_handle, _period_us);
    }
    ImuReading reading;
    // While stopped the source is not called at all, so a world source does not advance the world
    // either.
    if (_stopped || !_source || !_source(NV_HAL::micros64(), reading)) {
        return;
    }
    deliver(reading, 0);
}

void TestImu::push(const ImuReading &reading, uint64_t sample_us)
{
    deliver(reading, sample_us);
}

// Under the backend's semaphore, so that a publish sees whole readings only and the count
// of readings it covered is exact.
void TestImu::deliver(const ImuReading &reading, uint64_t sample_us)
{
    WITH_SEMAPHORE(_sem);
    if (has_gyro) {
        Vector3f gyro = reading.gyro;
        _rotate_and_correct_gyro(gyro_instance, gyro);
        _notify_new_gyro_raw_sample(gyro_instance, gyro, sample_us);
    }
    if (has_accel) {
        Vector3f accel = reading.accel;
        _rotate_and_correct_accel(accel_instance, accel);
        _notify_new_accel_raw_sample(accel_instance, accel, sample_us);
    }
    _samples++;
    _samples_while_initialising += NV_Notify::flags.sensors_initialising ? 1 : 0;
}

void TestImu::update()
{
    WITH_SEMAPHORE(_sem);
    // Read under the same semaphore as the publish, so no reading can slip in between the count
    // and the data.
    _samples_at_publish = _samples;
    if (has_gyro) {
        update_gyro(gyro_instance);
    }
    if (has_accel) {
        update_accel(accel_instance);
    }
}

// Needs the instance numbers from start(); until then both are 0xFF.
void TestImu::set_orientation(Rotation rotation)
{
    _set_gyro_orientation(gyro_instance, rotation);
    _set_accel_orientation(accel_instance, rotation);
}

void TestImu::set_source(ImuSource source)
{
    _source = std::move(source);
}

void TestImu::fifo_reset()
{
    notify_gyro_fifo_reset(gyro_instance);
    notify_accel_fifo_reset(accel_instance);
}

}  // namespace ins_test
