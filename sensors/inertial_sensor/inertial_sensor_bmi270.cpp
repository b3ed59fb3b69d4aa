/*
 * Drives a BMI270 over SPI: probing resets the chip and uploads its configuration image, start()
 * sets ranges and rates and registers the sensors, and a periodic callback then moves FIFO frames
 * to the front end. The callback is hooked up last, so it finds instances and orientations in
 * place. Register and FIFO reads share one transfer buffer, so a reply left there is valid just
 * until the next read. A failed read in the callback counts against both sensors; a FIFO error or
 * an empty mark leads to a flush.
 */
#include "sensors/inertial_sensor/inertial_sensor_bmi270.h"

#include <string.h>

#include <new>
#include <utility>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/math/math_util.h"
#include "sensors/inertial_sensor/bmi270_config_image.h"
#include "sensors/inertial_sensor/fifo_bytes.h"

namespace {

constexpr uint8_t REG_CHIP_ID = 0x00;
constexpr uint8_t REG_ERR = 0x02;
constexpr uint8_t REG_INTERNAL_STATUS = 0x21;
constexpr uint8_t REG_TEMPERATURE = 0x22;
constexpr uint8_t REG_FIFO_LENGTH = 0x24;
constexpr uint8_t REG_FIFO_DATA = 0x26;
constexpr uint8_t REG_ACC_CONF = 0x40;
constexpr uint8_t REG_ACC_RANGE = 0x41;
constexpr uint8_t REG_GYR_CONF = 0x42;
constexpr uint8_t REG_GYR_RANGE = 0x43;
constexpr uint8_t REG_FIFO_DOWNS = 0x45;
constexpr uint8_t REG_FIFO_CONFIG_0 = 0x48;
constexpr uint8_t REG_FIFO_CONFIG_1 = 0x49;
constexpr uint8_t REG_INIT_CTRL = 0x59;
constexpr uint8_t REG_PWR_CONF = 0x7C;
constexpr uint8_t REG_PWR_CTRL = 0x7D;
constexpr uint8_t REG_CMD = 0x7E;

constexpr uint8_t CHIP_ID = 0x24;
constexpr uint8_t CMD_SOFT_RESET = 0xB6;
constexpr uint8_t CMD_FIFO_FLUSH = 0xB0;
constexpr uint8_t ERR_FIFO = 0x40;
constexpr uint8_t STATUS_INIT_OK = 0x01;
constexpr uint8_t DEVTYPE_BMI270 = 0x38;

constexpr uint8_t INIT_ATTEMPTS = 5;
constexpr uint8_t WRITE_ATTEMPTS = 8;
constexpr uint16_t SAMPLE_RATE_HZ = 1600;
constexpr uint32_t FIFO_PERIOD_US = 625;
// The temperature is read on every 100th FIFO read.
constexpr uint8_t TEMPERATURE_INTERVAL = 100;
constexpr int16_t TEMPERATURE_INVALID = -32768;

// 16 g and 2000 deg/s full scale.
constexpr float ACCEL_SCALE = 16.0f * GRAVITY_MSS / 32768.0f;
constexpr float GYRO_SCALE = radians(2000.0f / 32767.0f);

// FIFO frame headers (the low two bits are not part of the kind) and frame lengths.
constexpr uint8_t HEADER_MASK = 0xFC;
constexpr uint8_t HEADER_ACCEL = 0x84;
constexpr uint8_t HEADER_GYRO = 0x88;
constexpr uint8_t HEADER_GYRO_ACCEL = 0x8C;
constexpr uint8_t HEADER_CONFIG = 0x48;
constexpr uint8_t HEADER_SKIP = 0x44;
constexpr uint8_t HEADER_EMPTY = 0x80;

// Bytes of a frame of this kind.
uint8_t frame_length(uint8_t kind)
{
    // Lengths include the header byte: one sensor takes 1 + 6 bytes, both together 1 + 12. An
    // unknown kind counts as two bytes, so a parser that adds the length still moves forward.
    switch (kind) {
    case HEADER_ACCEL:
    case HEADER_GYRO:
        return 7;
    case HEADER_GYRO_ACCEL:
        return 13;
    case HEADER_CONFIG:
        return 5;
    case HEADER_SKIP:
        return 4;
    default:
        return 2;
    }
}

}  // namespace

NV_InertialSensor_BMI270::NV_InertialSensor_BMI270(NV_InertialSensor &imu, NV_HAL::OwnPtr<NV_HAL::Device> dev,
                                                   Rotation rotation)
    : NV_InertialSensor_Backend(imu), _dev(std::move(dev)), _rotation(rotation)
{
}

NV_InertialSensor_Backend *NV_InertialSensor_BMI270::probe(NV_InertialSensor &imu,
                                                           NV_HAL::OwnPtr<NV_HAL::Device> dev, Rotation rotation)
{
    if (!dev) {
        return nullptr;
    }
    auto *sensor = new (std::nothrow)
        NV_InertialSensor_BMI270(imu, std::move(dev), rotation);
    // Deleting a null pointer does nothing, so one branch serves both a failed allocation and a
    // chip that did not initialise.
    if (sensor == nullptr || !sensor->init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

bool NV_InertialSensor_BMI270::init()
{
    _dev->set_read_flag(0x80);
    return hardware_init();
}

bool NV_InertialSensor_BMI270::read_registers(uint8_t reg, uint8_t *data, uint16_t length)
{
    // The buffer holds two bytes plus FIFO_READ_BYTES, so a longer request is refused before it
    // can run past the end.
    if (length > FIFO_READ_BYTES) {
        return false;
    }
    // The address and the dummy byte precede the data on the wire: a one-byte read transfers 3
    // bytes and its value lands at index 2.
    const uint32_t n = 2U + length;
    _transfer[0] = uint8_t(reg | 0x80);
    // The buffer still holds the previous reply, so the part after the address is cleared before
    // it is sent.
    memset(_transfer + 1, 0, n - 1);
    if (!_dev->transfer(_transfer, n, _transfer, n)) {
        return false;
    }
    // read_fifo() passes the buffer's own data area, where the reply already lies; memcpy must not
    // be given overlapping ranges.
    if (data != _transfer + 2) {
        memcpy(data, _transfer + 2, length);
    }
    return true;
}

bool NV_InertialSensor_BMI270::write_register(uint8_t reg, uint8_t value)
{
    // Success means the register reads back the same value, so this suits registers that return
    // what was written. The read-back overwrites _transfer.
    for (uint8_t attempt = 0; attempt < WRITE_ATTEMPTS; attempt++) {
        uint8_t back = 0;
        if (_dev->write_register(reg, value) && read_registers(reg, &back, 1) && back == value) {
            return true;
        }
    }
    return false;
}

bool NV_InertialSensor_BMI270::write_command(uint8_t command)
{
    return _dev->write_register(REG_CMD, command);
}

// Up to five resets, each waking the chip's SPI interface with a read first (it starts
// in I2C mode), then the configuration image; the chip tells whether it took it.
bool NV_InertialSensor_BMI270::hardware_init()
{
    hal.scheduler->delay(5);
    WITH_SEMAPHORE(_dev->get_semaphore());
    _dev->set_speed(NV_HAL::Device::SPEED_LOW);
    bool found = false;
    bool initialised = false;
    for (uint8_t attempt = 0; attempt < INIT_ATTEMPTS && !initialised; attempt++) {
        uint8_t chip_id = 0;
        // The result is ignored, as this read serves to switch the interface to SPI. The reset
        // puts the chip back in its starting mode, so a second throwaway read follows it and the
        // third one decides.
        read_registers(REG_CHIP_ID, &chip_id, 1);
        hal.scheduler->delay(1);
        write_command(CMD_SOFT_RESET);
        hal.scheduler->delay(5);
        read_registers(REG_CHIP_ID, &chip_id, 1);
        hal.scheduler->delay(1);
        if (!read_registers(REG_CHIP_ID, &chip_id, 1) || chip_id != CHIP_ID) {
            continue;
        }
        // A chip with the right id has answered. The failure message below depends on this, so
        // probing an empty bus or another chip stays silent.
        found = true;
        uint8_t status = 0;
        if (upload_config_image() && read_registers(REG_INTERNAL_STATUS, &status, 1) && (status & STATUS_INIT_OK)) {
            console_printf("BMI270 initialized after %d retries\n", int(attempt));
            initialised = true;
        }
    }
    if (found && !initialised) {
        console_printf("BMI270: failed to init\n");
    }
    // Runs on failure too, so the device does not stay at the low set-up speed.
    _dev->set_speed(NV_HAL::Device::SPEED_HIGH);
    return initialised;
}

// Power save off, then the image in one burst (it starts with its register), and 20 ms
// for the chip to take it.
bool NV_InertialSensor_BMI270::upload_config_image()
{
    if (!write_register(REG_PWR_CONF, 0x00)) {
        return false;
    }
    hal.scheduler->delay(1);
    // INIT_CTRL must be 0 before the image and 1 after it. The short-circuit keeps that order and
    // stops at the first failure, so the closing 1 does not follow a failed burst.
    if (!write_register(REG_INIT_CTRL, 0x00) || !_dev->transfer(BMI270_CONFIG_IMAGE, BMI270_CONFIG_IMAGE_SIZE, nullptr, 0) ||
        !write_register(REG_INIT_CTRL, 0x01)) {
        return false;
    }
    hal.scheduler->delay(20);
    return true;
}

// Accel at 1,600 Hz and 16 g, gyro at 3,200 Hz and 2000 deg/s halved into the FIFO,
// frames with headers, the FIFO stopping when full.
bool NV_InertialSensor_BMI270::configure()
{
    // Rows are written in this order. Power control comes last, so ranges, rates and the FIFO
    // layout are in place before it.
    const uint8_t settings[][2] = {
        {REG_ACC_CONF, 0x8C},      {REG_ACC_RANGE, 0x03},     {REG_GYR_CONF, 0xED},
        {REG_GYR_RANGE, 0x08},     {REG_FIFO_CONFIG_0, 0x01}, {REG_FIFO_CONFIG_1, 0xD0},
        {REG_FIFO_DOWNS, 0x89},    {REG_PWR_CONF, 0x02},      {REG_PWR_CTRL, 0x0E},
    };
    for (const auto &setting : settings) {
        if (!write_register(setting[0], setting[1])) {
            return false;
        }
    }
    return true;
}

void NV_InertialSensor_BMI270::start()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        if (!configure()) {
            return;
        }
        // _registered is still false here, so the chip is flushed without notifying instances that
        // do not exist yet.
        fifo_reset();
    }
    const uint32_t id = _dev->get_bus_id_devtype(DEVTYPE_BMI270);
    if (!_imu.register_accel(_accel_instance, SAMPLE_RATE_HZ, id) ||
        !_imu.register_gyro(_gyro_instance, SAMPLE_RATE_HZ, id)) {
        return;
    }
    _registered = true;
    _set_accel_orientation(_accel_instance, _rotation);
    _set_gyro_orientation(_gyro_instance, _rotation);
    // The callback uses the instances and orientations set above and can run on the bus thread
    // once registered, so this stays the last step.
    _periodic_handle = _dev->register_periodic_callback(
        FIFO_PERIOD_US, Functor::bind<NV_InertialSensor_BMI270, &NV_InertialSensor_BMI270::periodic>(this));
}

void NV_InertialSensor_BMI270::update()
{
    update_accel(_accel_instance);
    update_gyro(_gyro_instance);
}

// The rate estimates start again once the sensors have instances.
void NV_InertialSensor_BMI270::fifo_reset()
{
    write_command(CMD_FIFO_FLUSH);
    if (_registered) {
        notify_accel_fifo_reset(_accel_instance);
        notify_gyro_fifo_reset(_gyro_instance);
    }
}

void NV_InertialSensor_BMI270::count_error()
{
    // Gyro and accel share one device and one FIFO, so a failed read costs both of them.
    _inc_accel_error_count(_accel_instance);
    _inc_gyro_error_count(_gyro_instance);
}

void NV_InertialSensor_BMI270::periodic()
{
    read_fifo();
    read_temperature();
}

void NV_InertialSensor_BMI270::read_fifo()
{
    uint8_t err = 0;
    if (!read_registers(REG_ERR, &err, 1)) {
        count_error();
        return;
    }
    if (err & ERR_FIFO) {
        fifo_reset();
        return;
    }
    uint8_t length_bytes[2];
    if (!read_registers(REG_FIFO_LENGTH, length_bytes, 2)) {
        count_error();
        return;
    }
    // Low byte first: 0x1A, 0x00 is 26 bytes, two frames of gyro and accel.
    uint16_t length = uint16_t(length_bytes[0] | length_bytes[1] << 8);
    if ((length & 0x8000) != 0 || length == 0) {
        return;
    }
    // The cap of 104 bytes is eight combined frames of 13. What is beyond it stays in the chip for
    // a later call.
    length = length < FIFO_READ_BYTES ? length : FIFO_READ_BYTES;
    uint8_t *data = _transfer + 2;
    if (!read_registers(REG_FIFO_DATA, data, length)) {
        count_error();
        return;
    }
    _dev->adjust_periodic_callback(_periodic_handle, FIFO_PERIOD_US);
    if (!parse_fifo(data, length)) {
        fifo_reset();
    }
}

// Whole frames only: the cut of a read can split the last one, which the chip then
// sends again in full.
bool NV_InertialSensor_BMI270::parse_fifo(const uint8_t *data, uint16_t length)
{
    uint16_t pos = 0;
    while (pos < length) {
        const uint8_t kind = data[pos] & HEADER_MASK;
        if (kind == HEADER_EMPTY) {
            return false;
        }
        const uint8_t frame = frame_length(kind);
        // With 30 bytes of combined frames, those at 0 and 13 are parsed; at 26 just 4 of 13 bytes
        // are left, so the loop ends and the result is still true.
        if (frame > length - pos) {
            break;
        }
        const uint8_t *p = data + pos + 1;
        // In a combined frame the gyro's six bytes come first, so p moves past them before the
        // accel is read. With accel alone, p still points just after the header.
        if (kind == HEADER_GYRO || kind == HEADER_GYRO_ACCEL) {
            Vector3f gyro = fifo_axes(p, GYRO_SCALE);
            _rotate_and_correct_gyro(_gyro_instance, gyro);
            _notify_new_gyro_raw_sample(_gyro_instance, gyro);
            p += 6;
        }
        if (kind == HEADER_ACCEL || kind == HEADER_GYRO_ACCEL) {
            Vector3f accel = fifo_axes(p, ACCEL_SCALE);
            _rotate_and_correct_accel(_accel_instance, accel);
            _notify_new_accel_raw_sample(_accel_instance, accel);
        }
        pos = uint16_t(pos + frame);
    }
    return true;
}

void NV_InertialSensor_BMI270::read_temperature()
{
    if (_temperature_counter++ < TEMPERATURE_INTERVAL) {
        return;
    }
    _temperature_counter = 0;
    uint8_t raw[2];
    if (!read_registers(REG_TEMPERATURE, raw, 2)) {
        count_error();
        return;
    }
    const int16_t counts = fifo_int16(raw);
    // The lowest int16 value marks an invalid reading and is not published. Otherwise 0 counts
    // give 23 °C and 500 counts give 24 °C.
    if (counts != TEMPERATURE_INVALID) {
        _publish_temperature(_accel_instance, float(counts) * 0.002f + 23.0f);
    }
}
