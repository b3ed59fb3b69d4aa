// The bus framework end to end: a small driver finds the test chip on SPI and on I2C,
// configures it with a checked register, samples it from a periodic callback on the
// bus thread, and restores the configuration the chip lost behind its back.
#include <gtest/gtest.h>

#include <memory>

#include "board/chibios/i2c_device.h"
#include "board/chibios/spi_device.h"
#include "sim/devices/i2c_register_port.h"
#include "sim/devices/spi_register_port.h"
#include "sim/devices/test_chip.h"
#include "tests/board/chibios/bus_test_support.h"

namespace {

using sim::devices::TestChip;

constexpr uint8_t CONFIG = 0x3C;

// What a sensor driver does with its device.
class TestChipDriver {
public:
    explicit TestChipDriver(NV_HAL::Device *dev) : dev(dev) {}

    bool probe()
    {
        WITH_SEMAPHORE(dev->get_semaphore());
        uint8_t who = 0;
        if (!dev->read_registers(TestChip::REG_WHOAMI, &who, 1) || who != TestChip::WHOAMI) {
            return false;
        }
        dev->setup_checked_registers(1, 5);
        dev->set_device_type(0x42);
        if (!dev->write_register(TestChip::REG_CONFIG, CONFIG, true)) {
            return false;
        }
        return dev->register_periodic_callback(1000, Functor::bind<TestChipDriver, &TestChipDriver::sample>(this)) !=
               nullptr;
    }

    void sample()
    {
        uint8_t raw[2];
        if (dev->read_registers(TestChip::REG_SAMPLE_L, raw, 2)) {
            last_sample = uint16_t(raw[0] | raw[1] << 8);
            samples++;
        }
        NV_HAL::Device::checkreg fail;
        if (!dev->check_next_register(fail)) {
            failures++;
            last_fail = fail;
        }
    }

    NV_HAL::Device *dev;
    uint32_t samples = 0;
    uint16_t last_sample = 0;
    uint32_t failures = 0;
    NV_HAL::Device::checkreg last_fail{};
};

enum class Bus { spi, i2c };

class TestChipEndToEnd : public ::testing::TestWithParam<Bus> {
protected:
    TestChipEndToEnd()
    {
        if (GetParam() == Bus::spi) {
            spi_port = std::make_unique<sim::devices::SpiRegisterPort>(chip, 1, mcu::line(mcu::PORT_B, 4));
            spi_dev = spi.get_device("bmi270");
            spi_dev->set_read_flag(0x80);
            driver = std::make_unique<TestChipDriver>(spi_dev.get());
        } else {
            i2c_port = std::make_unique<sim::devices::I2cRegisterPort>(chip, ChibiOS::i2c_bus_table[0].controller, 0x68);
            i2c_dev = i2c.get_device(0, 0x68);
            driver = std::make_unique<TestChipDriver>(i2c_dev.get());
        }
    }

    bus_test::BusBoard board;
    ChibiOS::SPIDeviceManager spi;
    ChibiOS::I2CDeviceManager i2c;
    TestChip chip;
    std::unique_ptr<sim::devices::SpiRegisterPort> spi_port;
    std::unique_ptr<sim::devices::I2cRegisterPort> i2c_port;
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> spi_dev;
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> i2c_dev;
    std::unique_ptr<TestChipDriver> driver;
};

TEST_P(TestChipEndToEnd, ProbesSamplesAndRestoresALostConfiguration)
{
    bool found = false;
    board.run([&] { found = driver->probe(); }, 70000);
    ASSERT_TRUE(found);
    EXPECT_EQ(chip.get(TestChip::REG_CONFIG), CONFIG);
    // The bus thread's first wake-up is 50 ms after it started; then one sample a ms
    // (the probe's own transfers delay the start a little).
    EXPECT_GE(driver->samples, 19u);
    EXPECT_LE(driver->samples, 20u);
    const uint32_t before = driver->samples;
    EXPECT_EQ(driver->last_sample, chip.samples());
    EXPECT_EQ(driver->failures, 0u);

    chip.reset_config(0x00);
    board.sim.run_for(10000);
    EXPECT_EQ(driver->failures, 1u);
    EXPECT_EQ(driver->last_fail.regnum, TestChip::REG_CONFIG);
    EXPECT_EQ(driver->last_fail.value, 0x00);
    EXPECT_EQ(chip.get(TestChip::REG_CONFIG), CONFIG) << "written back";
    EXPECT_EQ(chip.writes(TestChip::REG_CONFIG), 2u);
    // On I2C the call that finds the register changed, reads it again and writes it
    // back takes longer than its period: the period after it is skipped.
    const uint32_t skipped = GetParam() == Bus::i2c ? 1 : 0;
    EXPECT_EQ(driver->samples, before + 10 - skipped);
    EXPECT_EQ(driver->dev->get_devtype(), 0x42);
}

INSTANTIATE_TEST_SUITE_P(Buses, TestChipEndToEnd, ::testing::Values(Bus::spi, Bus::i2c),
                         [](const ::testing::TestParamInfo<Bus> &info) {
                             return info.param == Bus::spi ? std::string("SPI") : std::string("I2C");
                         });

}  // namespace
