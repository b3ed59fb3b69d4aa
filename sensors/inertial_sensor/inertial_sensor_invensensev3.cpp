/*
 * Drives a family of InvenSense gyro and accel chips whose register maps differ by variant.
 * Probing identifies the chip and stores its type, and later steps branch on that type for
 * registers, scales and rates. start() obtains instance numbers, configures the chip, registers
 * both sensors, allocates the FIFO buffer and then hooks up read_fifo() as periodic callback. That
 * callback checks packet headers, passes samples on, filters the temperature and compares one
 * register with its expected value; update() publishes the results to the front end. Accesses to
 * banked registers return to bank 0, which the plain accesses rely on.
 */
#include "sensors/inertial_sensor/inertial_sensor_invensensev3.h"

#include <new>
#include <utility>

#include "board/hal/buffer_printer.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "sensors/inertial_sensor/fifo_bytes.h"

namespace {

using Type = NV_InertialSensor_Invensensev3::Invensensev3_Type;

// The registers of the first five variants (bank 0 unless named).
constexpr uint8_t REG_FIFO_CONFIG = 0x16;
constexpr uint8_t REG_FIFO_COUNT = 0x2E;
constexpr uint8_t REG_FIFO_DATA = 0x30;
constexpr uint8_t REG_SIGNAL_PATH_RESET = 0x4B;
constexpr uint8_t REG_INTF_CONFIG0 = 0x4C;
constexpr uint8_t REG_INTF_CONFIG1 = 0x4D;
constexpr uint8_t REG_PWR_MGMT0 = 0x4E;
constexpr uint8_t REG_GYRO_CONFIG0 = 0x4F;
constexpr uint8_t REG_ACCEL_CONFIG0 = 0x50;
constexpr uint8_t REG_FIFO_CONFIG1 = 0x5F;
constexpr uint8_t REG_WHOAMI = 0x75;
constexpr uint8_t REG_BANK_SEL = 0x76;
constexpr uint8_t REG_GYRO_CONFIG_STATIC2 = 0x0B;  // bank 1
constexpr uint8_t REG_GYRO_AAF_DELT = 0x0C;        // bank 1, with the next two
constexpr uint8_t REG_ACCEL_AAF_DELT = 0x03;       // bank 2, with the next two

// The ICM-42670's.
constexpr uint8_t REG_42670_MCLK_READY = 0x00;
constexpr uint8_t REG_42670_SIGNAL_PATH_RESET = 0x02;
constexpr uint8_t REG_42670_PWR_MGMT0 = 0x1F;
constexpr uint8_t REG_42670_GYRO_CONFIG0 = 0x20;
constexpr uint8_t REG_42670_ACCEL_CONFIG0 = 0x21;
constexpr uint8_t REG_42670_GYRO_CONFIG1 = 0x23;
constexpr uint8_t REG_42670_ACCEL_CONFIG1 = 0x24;
constexpr uint8_t REG_42670_FIFO_CONFIG1 = 0x28;
constexpr uint8_t REG_42670_INTF_CONFIG0 = 0x35;
constexpr uint8_t REG_42670_FIFO_COUNT = 0x3D;
constexpr uint8_t REG_42670_FIFO_DATA = 0x3F;
constexpr uint8_t REG_42670_INTF_CONFIG1 = 0x4D;
constexpr uint8_t REG_42670_BLK_SEL_W = 0x79;
constexpr uint8_t REG_42670_MADDR_W = 0x7A;
constexpr uint8_t REG_42670_M_W = 0x7B;
constexpr uint8_t REG_42670_BLK_SEL_R = 0x7C;
constexpr uint8_t REG_42670_MADDR_R = 0x7D;
constexpr uint8_t REG_42670_M_R = 0x7E;
constexpr uint8_t MREG1_FIFO_CONFIG5 = 0x01;
constexpr uint8_t MREG1_TMST_CONFIG1 = 0x06;

// The ICM-45686's.
constexpr uint8_t REG_456XY_PWR_MGMT0 = 0x10;
constexpr uint8_t REG_456XY_FIFO_COUNT = 0x12;
constexpr uint8_t REG_456XY_FIFO_DATA = 0x14;
constexpr uint8_t REG_456XY_INT1_STATUS0 = 0x19;
constexpr uint8_t REG_456XY_ACCEL_CONFIG0 = 0x1B;
constexpr uint8_t REG_456XY_GYRO_CONFIG0 = 0x1C;
constexpr uint8_t REG_456XY_FIFO_CONFIG0 = 0x1D;
constexpr uint8_t REG_456XY_FIFO_CONFIG2 = 0x20;
constexpr uint8_t REG_456XY_FIFO_CONFIG3 = 0x21;
constexpr uint8_t REG_456XY_PAD_SCENARIO = 0x54;
constexpr uint8_t REG_456XY_WHOAMI = 0x72;
constexpr uint8_t REG_456XY_IREG_ADDR = 0x7C;  // high byte, then low at 0x7D
constexpr uint8_t REG_456XY_IREG_DATA = 0x7E;
constexpr uint8_t REG_456XY_MISC2 = 0x7F;
constexpr uint16_t IREG_456XY_SMC_CONTROL = 0xA258;
constexpr uint16_t IREG_456XY_SREG_CTRL = 0xA268;
constexpr uint16_t IREG_456XY_ACCEL_FILTER = 0xA4A6;
constexpr uint16_t IREG_456XY_GYRO_FILTER = 0xA57B;
constexpr uint8_t WHOAMI_456XY = 0xE9;

// Who-am-I values and device types by variant.
constexpr uint8_t WHOAMI[] = {0x3B, 0x47, 0x42, 0x33, 0x6F, 0x67};
// Indexed by the variant's enum value, so the order must follow Invensensev3_Type. It has one
// entry more than WHOAMI, because the ICM-45686 is recognised through a register of its own.
constexpr uint8_t DEVTYPE[] = {0x33, 0x34, 0x35, 0x36, 0x37, 0x3A, 0x3B};

constexpr uint8_t PACKET_HEADER = 0x68;
// The two low bits of a header are ignored, so 0x68 to 0x6B are accepted.
constexpr uint8_t PACKET_HEADER_MASK = 0xFC;
constexpr uint8_t CHECKED_REGISTERS = 8;
constexpr uint8_t CHECK_EVERY_I2C = 200;
constexpr uint8_t CHECK_EVERY_SPI = 20;
constexpr uint8_t ICM42670_RESET_ATTEMPTS = 50;
// Ten polls with 10 µs pauses bound the wait at about 100 µs plus the time of the reads.
constexpr uint8_t INDIRECT_POLLS = 10;
constexpr uint16_t INDIRECT_POLL_US = 10;
constexpr uint16_t ICM42670_BANK_PAUSE_US = 10;
// Room for the largest single transfer of read_fifo(), which splits longer queues into several
// reads.
constexpr size_t FIFO_BUFFER_BYTES = NV_InertialSensor_Invensensev3::PACKET_BYTES *
                                     NV_InertialSensor_Invensensev3::MAX_PACKETS_PER_READ;
// The temperature's low-pass filter, at the backend rate.
constexpr float TEMPERATURE_FILTER_HZ = 4.0f;
// The batch sampler's accel multiplier: 104 keeps 32 g within its int16 values.
constexpr int16_t ACCEL_RAW_SAMPLING_MULTIPLIER = 104;

// The limits lie a little inside full scale, 15.5 g of 16 and 29.5 g of 32, so a reading can count
// as clipped before the raw value reaches its end.
constexpr float CLIP_LIMIT_16G = 15.5f * GRAVITY_MSS;
constexpr float CLIP_LIMIT_32G = 29.5f * GRAVITY_MSS;
// The int16 range spans 32 g to either side, so a raw value of 1024 is 1 g.
constexpr float ACCEL_SCALE_32G = 32.0f * GRAVITY_MSS / 32768.0f;
constexpr float GYRO_SCALE_4000DPS = radians(4000.0f) / 32768.0f;

// The output-data-rate code of the first five variants: 6 at 1 kHz down to 3 at 8 kHz.
uint8_t odr_code(uint16_t rate_hz)
{
    // A rate without a case gets the 1 kHz code, so a new rate needs its own case here.
    switch (rate_hz) {
    case 2000:
        return 5;
    case 4000:
        return 4;
    case 8000:
        return 3;
    default:
        return 6;
    }
}

// The chips' anti-alias filter settings: the delta, its square and the shift.
struct AntiAlias {
    uint8_t delt;
    // Wider than a byte: set_filter_and_scaling() writes the low eight bits to one register and
    // packs the rest into the next one with the shift.
    uint16_t deltsqr;
    uint8_t bitshift;
};

AntiAlias gyro_anti_alias(Type type, uint16_t rate_hz)
{
    // The rates are upper bounds: 1 kHz takes the first setting, 2 kHz the second, 4 and 8 kHz the
    // third.
    if (type == Type::ICM42605) {
        return rate_hz <= 1000 ? AntiAlias{21, 440, 6} : (rate_hz <= 2000 ? AntiAlias{47, 2208, 4} : AntiAlias{63, 3968, 3});
    }
    return rate_hz <= 1000 ? AntiAlias{6, 36, 10} : (rate_hz <= 2000 ? AntiAlias{12, 144, 8} : AntiAlias{21, 440, 6});
}

AntiAlias accel_anti_alias(Type type)
{
    // Unlike the gyro's, the accel's filter does not depend on the sample rate.
    return type == Type::ICM42605 ? AntiAlias{16, 256, 7} : AntiAlias{5, 25, 10};
}

}  // namespace

NV_InertialSensor_Invensensev3::NV_InertialSensor_Invensensev3(NV_InertialSensor &imu,
                                                               NV_HAL::OwnPtr<NV_HAL::Device> dev, Rotation rotation)
    : NV_InertialSensor_Backend(imu), _dev(std::move(dev)), _rotation(rotation)
{
}

NV_InertialSensor_Backend *NV_InertialSensor_Invensensev3::probe(NV_InertialSensor &imu,
                                                                 NV_HAL::OwnPtr<NV_HAL::Device> dev,
                                                                 Rotation rotation)
{
    if (!dev) {
        return nullptr;
    }
    // On SPI the top bit of the address marks a read; on I2C no flag is set. This has to happen
    // before the device is moved into the sensor, as dev is empty afterwards.
    if (dev->bus_type() == NV_HAL::Device::BUS_TYPE_SPI) {
        dev->set_read_flag(0x80);
    }
    auto *sensor = new (std::nothrow) NV_InertialSensor_Invensensev3(imu, std::move(dev), rotation);
    // A failed allocation and an unknown or unresponsive chip end the same way, since deleting a
    // null pointer does nothing.
    if (sensor == nullptr || !sensor->hardware_init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

uint8_t NV_InertialSensor_Invensensev3::register_read(uint8_t reg)
{
    uint8_t value = 0;
    // The outcome of the transfer is not passed on. A caller that has to tell a failure from a
    // value reads through _dev directly, as read_fifo() does.
    _dev->read_registers(reg, &value, 1);
    return value;
}

void NV_InertialSensor_Invensensev3::register_write(uint8_t reg, uint8_t value, bool checked)
{
    // A checked write also gives the device the value to compare with in check_registers(), so it
    // suits registers that keep what was written and not self-clearing reset bits.
    _dev->write_register(reg, value, checked);
}

uint8_t NV_InertialSensor_Invensensev3::register_read_bank(uint8_t bank, uint8_t reg)
{
    register_write(REG_BANK_SEL, bank);
    const uint8_t value = register_read(reg);
    // Back to bank 0, because the plain register accesses select no bank and would otherwise reach
    // the wrong registers.
    register_write(REG_BANK_SEL, 0);
    return value;
}

void NV_InertialSensor_Invensensev3::register_write_bank(uint8_t bank, uint8_t reg, uint8_t value)
{
    // These three writes belong together: another access to the chip in between would land in the
    // selected bank. start() holds the bus semaphore around its calls.
    register_write(REG_BANK_SEL, bank);
    register_write(reg, value);
    register_write(REG_BANK_SEL, 0);
}

uint8_t NV_InertialSensor_Invensensev3::register_read_bank_icm42670(uint8_t bank, uint8_t reg)
{
    // Block, then address, then the value through the data register, with a pause after each step
    // for the chip to carry it out. The last pause protects whatever access comes next.
    register_write(REG_42670_BLK_SEL_R, bank);
    hal.scheduler->delay_microseconds(ICM42670_BANK_PAUSE_US);
    register_write(REG_42670_MADDR_R, reg);
    hal.scheduler->delay_microseconds(ICM42670_BANK_PAUSE_US);
    const uint8_t value = register_read(REG_42670_M_R);
    hal.scheduler->delay_microseconds(ICM42670_BANK_PAUSE_US);
    return value;
}

void NV_InertialSensor_Invensensev3::register_write_bank_icm42670(uint8_t bank, uint8_t reg, uint8_t value)
{
    // Writes have their own block and address registers, so they do not depend on what a read
    // selected before.
    register_write(REG_42670_BLK_SEL_W, bank);
    hal.scheduler->delay_microseconds(ICM42670_BANK_PAUSE_US);
    register_write(REG_42670_MADDR_W, reg);
    hal.scheduler->delay_microseconds(ICM42670_BANK_PAUSE_US);
    register_write(REG_42670_M_W, value);
    hal.scheduler->delay_microseconds(ICM42670_BANK_PAUSE_US);
}

// An indirect access is done when the chip sets bit 0 of its status register.
bool NV_InertialSensor_Invensensev3::wait_indirect_done()
{
    for (uint8_t poll = 0; poll < INDIRECT_POLLS; poll++) {
        if (register_read(REG_456XY_MISC2) & 0x01) {
            return true;
        }
        hal.scheduler->delay_microseconds(INDIRECT_POLL_US);
    }
    return false;
}

// The address (high byte first) in one burst from 0x7C, then, once the chip has
// fetched the register, its value from 0x7E.
uint8_t NV_InertialSensor_Invensensev3::register_read_icm456xy(uint16_t address)
{
    const uint8_t send[3] = {REG_456XY_IREG_ADDR, uint8_t(address >> 8), uint8_t(address)};
    // A failed burst skips the polling. That case and a chip that does not finish in time both
    // give 0.
    if (!_dev->transfer(send, sizeof(send), nullptr, 0) || !wait_indirect_done()) {
        return 0;
    }
    return register_read(REG_456XY_IREG_DATA);
}

// The address and the value in one burst from 0x7C; done when the chip says so.
void NV_InertialSensor_Invensensev3::register_write_icm456xy(uint16_t address, uint8_t value)
{
    const uint8_t send[4] = {REG_456XY_IREG_ADDR, uint8_t(address >> 8), uint8_t(address), value};
    if (_dev->transfer(send, sizeof(send), nullptr, 0)) {
        // Waiting here keeps the next indirect access from starting before the chip has finished
        // this one.
        wait_indirect_done();
    }
}

bool NV_InertialSensor_Invensensev3::check_whoami()
{
    const uint8_t whoami = register_read(REG_WHOAMI);
    for (uint8_t i = 0; i < sizeof(WHOAMI); i++) {
        if (WHOAMI[i] == whoami) {
            // The position in WHOAMI becomes the type: an answer of 0x42 sits at index 2 and gives
            // Type(2). Reordering the array or the enum alone would select the wrong variant.
            _inv_type = Type(i);
            return true;
        }
    }
    // This chip keeps its identity at 0x72 instead of 0x75, so it is asked after the other values
    // have failed to match.
    if (register_read(REG_456XY_WHOAMI) == WHOAMI_456XY) {
        _inv_type = Type::ICM45686;
        return true;
    }
    return false;
}

bool NV_InertialSensor_Invensensev3::hardware_init()
{
    WITH_SEMAPHORE(_dev->get_semaphore());
    const bool on_i2c = _dev->bus_type() == NV_HAL::Device::BUS_TYPE_I2C;
    _dev->setup_checked_registers(CHECKED_REGISTERS, on_i2c ? CHECK_EVERY_I2C : CHECK_EVERY_SPI);
    _dev->set_speed(NV_HAL::Device::SPEED_LOW);
    const bool known = check_whoami();
    // The speed goes back up before the result is looked at, so it is restored for an unknown chip
    // as well.
    _dev->set_speed(NV_HAL::Device::SPEED_HIGH);
    if (!known) {
        return false;
    }
    switch (_inv_type) {
    case Type::ICM42670:
        return init_icm42670();
    case Type::ICM45686:
        return init_icm45686();
    default:
        // The two variants with their own set-up get these parameters in start(), which calls this
        // function again for whichever chip was found.
        set_variant_parameters();
        return true;
    }
}

// Soft resets until the chip's clock runs, then its FIFO set up: packets of accel and
// gyro, counted in packets, stopping when full.
bool NV_InertialSensor_Invensensev3::init_icm42670()
{
    bool clock_ready = false;
    // Up to 50 rounds with pauses of 1 ms and 5 ms give the clock about 300 ms to start before the
    // chip is given up.
    for (uint8_t attempt = 0; attempt < ICM42670_RESET_ATTEMPTS && !clock_ready; attempt++) {
        register_write(REG_42670_SIGNAL_PATH_RESET, 0x10);
        hal.scheduler->delay_microseconds(1000);
        register_write(REG_42670_PWR_MGMT0, 0x0F, true);
        clock_ready = register_read(REG_42670_MCLK_READY) != 0;
        if (!clock_ready) {
            hal.scheduler->delay(5);
        }
    }
    if (!clock_ready) {
        return false;
    }
    // Both registers are reached through the indirect block access, which is used here after the
    // clock has been seen running.
    register_write_bank_icm42670(0, MREG1_TMST_CONFIG1, 0x40);
    register_write_bank_icm42670(0, MREG1_FIFO_CONFIG5, 0x03);
    register_write(REG_42670_FIFO_CONFIG1, 0x02, true);
    register_write(REG_42670_INTF_CONFIG0, 0x40, true);
    return true;
}

bool NV_InertialSensor_Invensensev3::init_icm45686()
{
    register_write(REG_456XY_MISC2, 0x02);
    hal.scheduler->delay_microseconds(1000);
    // Bit 7 has to be set 1 ms after the reset command. Otherwise the probe fails without another
    // attempt.
    if ((register_read(REG_456XY_INT1_STATUS0) & 0x80) == 0) {
        return false;
    }
    register_write(REG_456XY_PAD_SCENARIO, 0x03);
    register_write(REG_456XY_PWR_MGMT0, 0x0F);
    // Clears bit 2 and writes the other bits back as they were read.
    register_write_icm456xy(IREG_456XY_SREG_CTRL, uint8_t(register_read_icm456xy(IREG_456XY_SREG_CTRL) & ~0x04));
    return true;
}

// What the variant's sensor ranges, temperature scale and accel clip limit are.
void NV_InertialSensor_Invensensev3::set_variant_parameters()
{
    // Common values come first and the cases override what differs. A variant without a case keeps
    // these and the scales the members already hold.
    _temperature_sensitivity = 0.483092f;
    _clip_limit = CLIP_LIMIT_16G;
    switch (_inv_type) {
    case Type::ICM40609:
        _accel_scale = ACCEL_SCALE_32G;
        _clip_limit = CLIP_LIMIT_32G;
        break;
    case Type::ICM40605:
        // fifo_reset() writes this value to the chip, so start() has to call this function before
        // the reset.
        _fifo_config = 0x0F;
        _temperature_sensitivity = 1.10832f;
        break;
    case Type::ICM42670:
        _temperature_sensitivity = 0.5f;
        break;
    case Type::ICM45686:
        _temperature_sensitivity = 0.5f;
        _accel_scale = ACCEL_SCALE_32G;
        _gyro_scale = GYRO_SCALE_4000DPS;
        _clip_limit = CLIP_LIMIT_32G;
        break;
    default:
        break;
    }
}

void NV_InertialSensor_Invensensev3::start()
{
    // The instance numbers are needed early: fifo_reset() notifies them and the fast-sampling
    // choice depends on the accel's, both before the sensors are registered below.
    if (!_imu.get_gyro_instance(_gyro_instance) || !_imu.get_accel_instance(_accel_instance)) {
        return;
    }
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        _dev->set_speed(NV_HAL::Device::SPEED_LOW);
        set_variant_parameters();
        fifo_reset();
        switch (_inv_type) {
        case Type::ICM42670:
            set_filter_and_scaling_icm42670();
            break;
        case Type::ICM45686:
            set_filter_and_scaling_icm456xy();
            break;
        default:
            set_filter_and_scaling();
            break;
        }
        // Whole microseconds, rounded down: 1,000 Hz gives 1000, 1,600 Hz gives 625 and 3,200 Hz
        // gives 312. It follows the filter set-up, which chooses the rate.
        _backend_period_us = 1000000UL / _backend_rate_hz;
        const uint32_t id = _dev->get_bus_id_devtype(DEVTYPE[uint8_t(_inv_type)]);
        if (!_imu.register_gyro(_gyro_instance, _backend_rate_hz, id) ||
            !_imu.register_accel(_accel_instance, _backend_rate_hz, id)) {
            // The early return must also undo the low speed, as the line at the end of the block
            // is not reached.
            _dev->set_speed(NV_HAL::Device::SPEED_HIGH);
            return;
        }
        _set_gyro_raw_sample_rate(_gyro_instance, _backend_rate_hz);
        _set_accel_raw_sample_rate(_accel_instance, _backend_rate_hz);
        // Full scale of 32 g is about 313.8 m/s²; times 104 that is about 32,636, still below the
        // int16 limit of 32,767.
        _set_accel_raw_sampling_multiplier(_accel_instance, ACCEL_RAW_SAMPLING_MULTIPLIER);
        _dev->set_speed(NV_HAL::Device::SPEED_HIGH);
    }
    _temperature_filter.set_cutoff_frequency(_backend_rate_hz, TEMPERATURE_FILTER_HZ);
    _set_gyro_orientation(_gyro_instance, _rotation);
    _set_accel_orientation(_accel_instance, _rotation);
    // Must exist before the callback is registered, since read_fifo() uses it without a null
    // check. It is DMA-capable memory because bus transfers land directly in it.
    _fifo_buffer = static_cast<uint8_t *>(hal.util->malloc_type(FIFO_BUFFER_BYTES, NV_HAL::Util::MEM_DMA_SAFE));
    if (_fifo_buffer == nullptr) {
        NV_HAL::panic("Invensensev3: Unable to allocate FIFO buffer");
    }
    _periodic_handle = _dev->register_periodic_callback(
        _backend_period_us,
        Functor::bind<NV_InertialSensor_Invensensev3, &NV_InertialSensor_Invensensev3::read_fifo>(this));
}

void NV_InertialSensor_Invensensev3::fifo_reset()
{
    switch (_inv_type) {
    case Type::ICM42670:
        register_write(REG_42670_SIGNAL_PATH_RESET, 0x04);
        break;
    case Type::ICM45686:
        // The flush is set and then taken back, and the checked write records 0 as the value the
        // register should hold from then on.
        register_write(REG_456XY_FIFO_CONFIG2, 0x80);
        register_write(REG_456XY_FIFO_CONFIG2, 0x00, true);
        break;
    default:
        // For these variants the reset also writes the FIFO configuration, so the call in start()
        // doubles as their first FIFO set-up.
        register_write(REG_FIFO_CONFIG, 0x80);
        register_write(REG_FIFO_CONFIG1, _fifo_config);
        register_write(REG_INTF_CONFIG0, 0xC0);
        register_write(REG_SIGNAL_PATH_RESET, 0x02);
        break;
    }
    // Samples were dropped, so both sensors are told of the gap. Their instance numbers must be
    // valid by now.
    notify_accel_fifo_reset(_accel_instance);
    notify_gyro_fifo_reset(_gyro_instance);
}

// The first five variants: 1 kHz, or with fast sampling on SPI up to 8 kHz, with the
// anti-alias filters for the rate.
void NV_InertialSensor_Invensensev3::set_filter_and_scaling()
{
    _backend_rate_hz = 1000;
    // Both conditions have to hold: on I2C the rate stays at 1 kHz even with fast sampling
    // enabled.
    if (enable_fast_sampling(_accel_instance) && _dev->bus_type() == NV_HAL::Device::BUS_TYPE_SPI) {
        _fast_sampling = true;
        _backend_rate_hz = calculate_fast_sampling_backend_rate(1000, 8000);
    }
    const uint8_t code = odr_code(_backend_rate_hz);
    // Power goes off before rates and filters change and comes back with the 0x0F at the end, once
    // the settings are in place.
    register_write(REG_PWR_MGMT0, 0x00);
    register_write(REG_GYRO_CONFIG0, code);
    register_write(REG_ACCEL_CONFIG0, code);

    register_write_bank(1, REG_GYRO_CONFIG_STATIC2, uint8_t(register_read_bank(1, REG_GYRO_CONFIG_STATIC2) & ~0x03));
    const AntiAlias gyro = gyro_anti_alias(_inv_type, _backend_rate_hz);
    register_write_bank(1, REG_GYRO_AAF_DELT, gyro.delt);
    register_write_bank(1, REG_GYRO_AAF_DELT + 1, uint8_t(gyro.deltsqr));
    // The third register holds the upper bits of the square below the shift. For 440, or 0x1B8,
    // the second register gets 0xB8 and the third 0x01 | 6 << 4 = 0x61.
    register_write_bank(1, REG_GYRO_AAF_DELT + 2, uint8_t(gyro.deltsqr >> 8 | gyro.bitshift << 4));
    const AntiAlias accel = accel_anti_alias(_inv_type);
    // The accel's delta sits one bit higher in its register than the gyro's, so 5 is written as
    // 10.
    register_write_bank(2, REG_ACCEL_AAF_DELT, uint8_t(accel.delt << 1));
    register_write_bank(2, REG_ACCEL_AAF_DELT + 1, uint8_t(accel.deltsqr));
    register_write_bank(2, REG_ACCEL_AAF_DELT + 2, uint8_t(accel.deltsqr >> 8 | accel.bitshift << 4));

    if (_inv_type == Type::ICM42688 || _inv_type == Type::ICM42605 || _inv_type == Type::IIM42652) {
        // Keeps the low six bits, sets the top two to 01 and has the result watched by the
        // register check.
        register_write(REG_INTF_CONFIG1, uint8_t((register_read(REG_INTF_CONFIG1) & 0x3F) | 0x40), true);
    }
    register_write(REG_PWR_MGMT0, 0x0F);
    hal.scheduler->delay_microseconds(300);
}

void NV_InertialSensor_Invensensev3::set_filter_and_scaling_icm42670()
{
    _backend_rate_hz = 1600;
    // Here power comes on before the settings are written, the reverse of
    // set_filter_and_scaling(). The rate is fixed at 1,600 Hz, and fast sampling is not consulted.
    register_write(REG_42670_PWR_MGMT0, 0x0F);
    hal.scheduler->delay_microseconds(300);
    register_write(REG_42670_GYRO_CONFIG0, 0x05);
    register_write(REG_42670_GYRO_CONFIG1, 0x30);
    register_write(REG_42670_ACCEL_CONFIG0, 0x05);
    register_write(REG_42670_ACCEL_CONFIG1, 0x01);
    register_write(REG_42670_INTF_CONFIG1, uint8_t((register_read(REG_42670_INTF_CONFIG1) & 0x3F) | 0x40));
}

// The ICM-45686 runs at 3.2 kHz at least, 6.4 kHz with fast sampling.
void NV_InertialSensor_Invensensev3::set_filter_and_scaling_icm456xy()
{
    _backend_rate_hz = 1600;
    if (_dev->bus_type() == NV_HAL::Device::BUS_TYPE_SPI) {
        _fast_sampling = true;
        if (enable_fast_sampling(_accel_instance)) {
            _backend_rate_hz = calculate_fast_sampling_backend_rate(1600, 6400);
        }
    }
    // The starting value of 1,600 Hz is lifted to 3,200 Hz, which is what I2C and a chip without
    // fast sampling end up with.
    _backend_rate_hz = constrain_value(_backend_rate_hz, uint16_t(3200), uint16_t(6400));
    const uint8_t code = _backend_rate_hz == 6400 ? 3 : 4;
    // Both FIFO registers are zeroed before the rates change. FIFO_CONFIG3 then gets 0x06, and its
    // lowest bit follows in the last write, after the filters are set.
    register_write(REG_456XY_FIFO_CONFIG3, 0x00);
    register_write(REG_456XY_FIFO_CONFIG0, 0x00);
    register_write(REG_456XY_GYRO_CONFIG0, code);
    register_write(REG_456XY_ACCEL_CONFIG0, code);
    register_write_icm456xy(IREG_456XY_SMC_CONTROL, uint8_t(register_read_icm456xy(IREG_456XY_SMC_CONTROL) | 0x01));
    register_write(REG_456XY_FIFO_CONFIG3, 0x06, true);
    register_write(REG_456XY_FIFO_CONFIG0, 0x87, true);
    // Replaces bits 5 and 6 with the value 2 and keeps the others; the gyro's filter below does
    // the same with its two lowest bits.
    register_write_icm456xy(IREG_456XY_ACCEL_FILTER,
                            uint8_t((register_read_icm456xy(IREG_456XY_ACCEL_FILTER) & 0x9F) | 0x40));
    register_write_icm456xy(IREG_456XY_GYRO_FILTER,
                            uint8_t((register_read_icm456xy(IREG_456XY_GYRO_FILTER) & 0xFC) | 0x02));
    register_write(REG_456XY_FIFO_CONFIG3, 0x07, true);
}

void NV_InertialSensor_Invensensev3::count_error()
{
    // One transfer carries both sensors' data, so a failure counts against both.
    _inc_gyro_error_count(_gyro_instance);
    _inc_accel_error_count(_accel_instance);
}

// Up to eight packets per transfer until the count read at the start is taken; then
// one checked register.
void NV_InertialSensor_Invensensev3::read_fifo()
{
    uint8_t count_reg = REG_FIFO_COUNT;
    uint8_t data_reg = REG_FIFO_DATA;
    if (_inv_type == Type::ICM42670) {
        count_reg = REG_42670_FIFO_COUNT;
        data_reg = REG_42670_FIFO_DATA;
    } else if (_inv_type == Type::ICM45686) {
        count_reg = REG_456XY_FIFO_COUNT;
        data_reg = REG_456XY_FIFO_DATA;
    }
    uint8_t count_bytes[2];
    if (!_dev->read_registers(count_reg, count_bytes, 2)) {
        count_error();
        // The register check runs on this path too, so a failed count read does not suspend it.
        check_registers();
        return;
    }
    // Low byte first, and the count is in packets, not bytes.
    uint16_t remaining = uint16_t(count_bytes[0] | count_bytes[1] << 8);
    if (remaining != 0) {
        _dev->adjust_periodic_callback(_periodic_handle, _backend_period_us);
    }
    // With eight packets per transfer a count of 19 is read as 8, 8 and 3. Packets that arrive
    // meanwhile wait for the next call, which keeps the loop bounded.
    while (remaining > 0) {
        const uint8_t n = uint8_t(remaining < MAX_PACKETS_PER_READ ? remaining : MAX_PACKETS_PER_READ);
        if (!_dev->read_registers(data_reg, _fifo_buffer, n * PACKET_BYTES)) {
            count_error();
            break;
        }
        // A wrong header means the packet boundaries are lost, so the rest of the queue is dropped
        // and the FIFO starts afresh.
        if (!accumulate_samples(_fifo_buffer, n)) {
            fifo_reset();
            break;
        }
        remaining = uint16_t(remaining - n);
    }
    check_registers();
}

void NV_InertialSensor_Invensensev3::check_registers()
{
    // The check runs at low speed, and high speed is restored afterwards for the FIFO reads.
    _dev->set_speed(NV_HAL::Device::SPEED_LOW);
    NV_HAL::Device::checkreg changed;
    if (!_dev->check_next_register(changed)) {
        // A mismatch is logged with the register concerned and counted as an error on both
        // sensors.
        log_register_change(_dev->get_bus_id(), changed);
        count_error();
    }
    _dev->set_speed(NV_HAL::Device::SPEED_HIGH);
}

bool NV_InertialSensor_Invensensev3::accumulate_samples(const uint8_t *packets, uint8_t count)
{
    // Headers are verified for the whole batch before a sample is passed on, so a batch with one
    // bad header contributes nothing.
    for (uint8_t i = 0; i < count; i++) {
        if ((packets[i * PACKET_BYTES] & PACKET_HEADER_MASK) != PACKET_HEADER) {
            return false;
        }
    }
    for (uint8_t i = 0; i < count; i++) {
        const uint8_t *p = packets + i * PACKET_BYTES;
        // After the header byte come six bytes of accel, six of gyro and, at index 13, the
        // temperature.
        Vector3f accel = fifo_axes(p + 1, _accel_scale);
        Vector3f gyro = fifo_axes(p + 7, _gyro_scale);
        _rotate_and_correct_accel(_accel_instance, accel);
        _rotate_and_correct_gyro(_gyro_instance, gyro);
        _notify_new_accel_raw_sample(_accel_instance, accel);
        _notify_new_gyro_raw_sample(_gyro_instance, gyro);
        // The temperature is a signed byte: at 0.5 degrees per count, a raw 0xF6 is -10 and lies 5
        // degrees below _temperature_zero.
        const float temperature = _temperature_zero + float(int8_t(p[13])) * _temperature_sensitivity;
        _temperature_filtered = _temperature_filter.apply(temperature);
    }
    return true;
}

void NV_InertialSensor_Invensensev3::update()
{
    update_accel(_accel_instance);
    update_gyro(_gyro_instance);
    // Publishes the filter's latest output, which accumulate_samples() refreshes with each packet,
    // so no bus access is needed here.
    _publish_temperature(_accel_instance, _temperature_filtered);
}

bool NV_InertialSensor_Invensensev3::get_output_banner(char *banner, uint8_t banner_len)
{
    // Without fast sampling there is no banner and the caller's buffer stays untouched. At 8,000
    // Hz, gyro 0 gives "IMU0: fast sampling enabled 8.0kHz".
    if (!_fast_sampling) {
        return false;
    }
    NV_HAL::snprintf(banner, banner_len, "IMU%u: fast%s sampling enabled %.1fkHz", unsigned(_gyro_instance), "",
                     double(_backend_rate_hz) * 0.001);
    return true;
}
