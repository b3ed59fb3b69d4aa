/*
 * Checks the I2C driver against a simulated chip on bus 0, from device lookup to recovery from a
 * stuck bus. Most tests get a device from the manager and run transfers through with_bus(), which
 * holds the bus semaphore and measures simulated time; they then compare that time and the
 * controller's counters with exact values. Faults such as time-outs, NACKs, a held data line or an
 * interrupt flood are injected before the transfer that should meet them. The last test puts a
 * second user on the DMA stream of bus 1 to show how a transfer waits for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/chibios/i2c_device.h"
#include "core/common/expanding_string.h"
#include "sim/devices/i2c_register_port.h"
#include "sim/devices/test_chip.h"
#include "tests/board/chibios/bus_test_support.h"

namespace {

using ::testing::ElementsAre;
using sim::devices::TestChip;

constexpr uint8_t CHIP_ADDRESS = 0x68;
constexpr uint8_t EMPTY_ADDRESS = 0x29;

class I2CBus : public ::testing::Test {
protected:
    // The port refers to the chip, so `chip` has to stay declared before `port`: members are built
    // in declaration order and destroyed in reverse.
    I2CBus() : port(chip, ChibiOS::i2c_bus_table[0].controller, CHIP_ADDRESS) {}

    // Runs `body` on a firmware thread holding `dev`'s bus semaphore; returns the
    // simulated time it took.
    uint64_t with_bus(NV_HAL::Device &dev, const std::function<void()> &body)
    {
        uint64_t took = 0;
        board.run(
            [&] {
                dev.get_semaphore()->take_blocking();
                // The clock starts once the semaphore is held, so waiting for it is not counted.
                // Time spent waiting inside the transfer, for a time-out or a DMA stream, is.
                const uint64_t start = kernel::now_us();
                body();
                took = kernel::now_us() - start;
                dev.get_semaphore()->give();
            },
            1000000);
        return took;
    }

    // These counters belong to the controller of bus 0 and add up over a test, so later checks
    // include earlier transfers: three time-outs and three more are expected as 6.
    mcu::host::I2cStats stats() const { return mcu::host::i2c_stats(ChibiOS::i2c_bus_table[0].controller); }

    bus_test::BusBoard board;
    ChibiOS::I2CDeviceManager i2c;
    TestChip chip;
    sim::devices::I2cRegisterPort port;
};

TEST_F(I2CBus, DevicesByBusAndAddress)
{
    // Only buses 0 and 1 exist, so 2 is the first invalid number. In the masks below, bit 0 is bus
    // 0, the internal one, and bit 1 is bus 1, the external one: 1 | 2 = 3.
    EXPECT_FALSE(i2c.get_device(2, 0x10));
    EXPECT_EQ(i2c.get_bus_mask(), 3u);
    EXPECT_EQ(i2c.get_bus_mask_internal(), 1u);
    EXPECT_EQ(i2c.get_bus_mask_external(), 2u);

    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(1, 0x1E);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->get_bus_id(), NV_HAL::Device::make_bus_id(NV_HAL::Device::BUS_TYPE_I2C, 1, 0x1E, 0));
    EXPECT_STREQ(static_cast<ChibiOS::I2CDevice *>(dev.get())->get_name(), "I2C:1:1E") << "hexadecimal digits are capitals";
    dev->set_address(0x0C);
    EXPECT_EQ(dev->get_bus_address(), 0x0C);
    EXPECT_FALSE(dev->read_registers_multiple(0, nullptr, 1, 2));
    EXPECT_TRUE(dev->set_speed(NV_HAL::Device::SPEED_LOW));
}

TEST_F(I2CBus, RegistersOfTheChipAtItsAddress)
{
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(0, CHIP_ADDRESS);
    uint8_t who = 0;
    uint8_t sample[2] = {};
    const uint64_t took = with_bus(*dev, [&] {
        // Four bytes on the wire: address and register number, then the address again and one data
        // byte. The write needs three, and the two-byte read five.
        EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1));
        EXPECT_TRUE(dev->write_register(TestChip::REG_CONFIG, 0x07));
        EXPECT_TRUE(dev->read_registers(TestChip::REG_SAMPLE_L, sample, 2));
    });
    EXPECT_EQ(who, TestChip::WHOAMI);
    EXPECT_EQ(chip.get(TestChip::REG_CONFIG), 0x07);
    EXPECT_THAT(sample, ElementsAre(1, 0));
    // At 100 kHz: (4 + 3 + 5 bytes with the addresses) * 9 clocks + a start and a stop
    // each = 114 clocks.
    EXPECT_EQ(took, 1140u);
    EXPECT_EQ(stats().mode, mcu::I2cMode::i2c);
    EXPECT_EQ(board.services.record.i2c_transfers, 3u);
    EXPECT_GT(board.services.record.i2c_isr_events, 0u);
}

TEST_F(I2CBus, TheLowestRequestedClockRulesTheBus)
{
    // The request for 400 kHz neither raises the bus above its 100 kHz nor prints anything; only a
    // lower request does, as the next one shows.
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> fast = i2c.get_device(0, CHIP_ADDRESS, 400000);
    EXPECT_EQ(bus_test::console(), "");
    EXPECT_EQ(i2c.bus(0).busclock, 100000u);
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> slow = i2c.get_device(0, 0x50, 50000);
    EXPECT_EQ(bus_test::console(), "I2C0 clock 50kHz\n");
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> again = i2c.get_device(0, 0x51, 400000);
    EXPECT_EQ(i2c.bus(0).busclock, 50000u) << "a higher request never raises it";
    EXPECT_EQ(i2c.bus(1).busclock, 100000u);

    uint8_t who = 0;
    // The device that asked for 400 kHz now runs at 50 kHz too, because the clock belongs to the
    // bus and not to the device.
    with_bus(*fast, [&] { EXPECT_TRUE(fast->read_registers(TestChip::REG_WHOAMI, &who, 1)); });
    EXPECT_EQ(stats().clock_speed, 50000u);
}

TEST(I2CTimeout, TwiceTheLineTimePlusOneMillisecond)
{
    // 100 bytes are 800 bits, 8 ms at 100 kHz, which gives 2 * 8 + 1 = 17 ms, and 2 * 16 + 1 = 33
    // ms at 50 kHz. Ten bytes come to less than 3 ms, so the last argument, a lower limit, raises
    // the result to 4.
    EXPECT_EQ(ChibiOS::I2CDevice::transfer_timeout_ms(10, 100000, 4), 4u);
    EXPECT_EQ(ChibiOS::I2CDevice::transfer_timeout_ms(100, 100000, 4), 17u);
    EXPECT_EQ(ChibiOS::I2CDevice::transfer_timeout_ms(100, 50000, 4), 33u);
    EXPECT_EQ(ChibiOS::I2CDevice::transfer_timeout_ms(1, 100000, 0), 1u);
}

TEST_F(I2CBus, TimedOutTransfersAreRetriedWithTheirTimeOut)
{
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(0, CHIP_ADDRESS);
    const uint8_t controller = ChibiOS::i2c_bus_table[0].controller;
    uint8_t buf[100] = {TestChip::REG_CONFIG};
    // Three matches the default number of attempts, the first and two retries, so every attempt
    // times out and the call fails.
    mcu::host::i2c_inject_timeouts(controller, 3);
    EXPECT_EQ(with_bus(*dev, [&] { EXPECT_FALSE(dev->transfer(buf, 10, nullptr, 0)); }), 3 * 4000u);
    mcu::host::i2c_inject_timeouts(controller, 3);
    // Both directions count towards the time-out: 1 byte sent and 99 received make 100 bytes,
    // hence 17 ms for each attempt instead of the 4 ms minimum.
    EXPECT_EQ(with_bus(*dev, [&] { EXPECT_FALSE(dev->transfer(buf, 1, buf, 99)); }), 3 * 17000u);
    EXPECT_EQ(stats().timeouts, 6u);
    EXPECT_EQ(stats().scl_pulses, 0u) << "SDA was high: no bus clear";

    // One time-out, then the retry gets through.
    mcu::host::i2c_inject_timeouts(controller, 1);
    with_bus(*dev, [&] { EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, buf, 1)); });
    EXPECT_EQ(buf[0], TestChip::WHOAMI);

    // Without retries the single injected time-out is enough to fail the call, and the controller
    // sees exactly one more transfer.
    dev->set_retries(0);
    mcu::host::i2c_inject_timeouts(controller, 1);
    const uint32_t before = stats().transfers;
    with_bus(*dev, [&] { EXPECT_FALSE(dev->read_registers(TestChip::REG_WHOAMI, buf, 1)); });
    EXPECT_EQ(stats().transfers, before + 1);
}

TEST_F(I2CBus, AnEmptyAddressNacksAtOnce)
{
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> nobody = i2c.get_device(0, EMPTY_ADDRESS);
    uint8_t who = 0;
    // Three attempts of one address byte each (11 clocks at 100 kHz), no time-out wait.
    EXPECT_EQ(with_bus(*nobody, [&] { EXPECT_FALSE(nobody->read_registers(TestChip::REG_WHOAMI, &who, 1)); }),
              330u);
    EXPECT_EQ(stats().nacks, 3u);
    EXPECT_EQ(stats().timeouts, 0u) << "a NACK is not a time-out";

    // A chip that misses its address once answers the retry.
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(0, CHIP_ADDRESS);
    // One refused address uses up one attempt, and the second succeeds. The NACK count goes from 3
    // to 4.
    port.nack_next(1);
    with_bus(*dev, [&] { EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1)); });
    EXPECT_EQ(who, TestChip::WHOAMI);
    EXPECT_EQ(stats().nacks, 4u);
}

TEST_F(I2CBus, ADataLineHeldLowIsClockedFreeAndTheTransferRetried)
{
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(0, CHIP_ADDRESS);
    const ChibiOS::I2CBusDesc &pins = ChibiOS::i2c_bus_table[0];
    // The modes are noted before the fault, because clocking the bus free takes the pins away from
    // the controller and has to put the same modes back.
    const uint32_t scl_mode = mcu::line_read_mode(pins.scl);
    const uint32_t sda_mode = mcu::line_read_mode(pins.sda);
    // The line is let go after 9 clock pulses, so the 10 pulses of one bus clear are enough.
    mcu::host::i2c_hold_sda_low(pins.controller, 9);
    uint8_t who = 0;
    // The successful read is four bytes of 9 clocks plus a start and a stop: 38 clocks, or 380 us
    // at 100 kHz. The total checked below adds the failed first attempt and the bus clear.
    const uint64_t took = with_bus(*dev, [&] { EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1)); });
    EXPECT_EQ(who, TestChip::WHOAMI);
    EXPECT_FALSE(mcu::host::i2c_sda_held(pins.controller));
    EXPECT_EQ(stats().timeouts, 1u);
    EXPECT_EQ(stats().scl_pulses, 10u) << "20 toggles";
    // The time-out, 20 sleeps of 10 us, then the transfer.
    EXPECT_EQ(took, 4000u + 200u + 380u);
    EXPECT_EQ(mcu::line_read_mode(pins.scl), scl_mode) << "the pins are the controller's again";
    EXPECT_EQ(mcu::line_read_mode(pins.sda), sda_mode);

    // A device that never lets go: three attempts, each followed by a bus clear.
    mcu::host::i2c_hold_sda_low(pins.controller, 1000);
    // Three attempts add three time-outs to the earlier one, and three clears of 10 pulses add 30
    // to the earlier 10.
    with_bus(*dev, [&] { EXPECT_FALSE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1)); });
    EXPECT_EQ(stats().timeouts, 4u);
    EXPECT_EQ(stats().scl_pulses, 40u);
}

TEST_F(I2CBus, TransfersNeedTheBusSemaphore)
{
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(0, 0x76);
    // Goes around with_bus() on purpose, since that would take the semaphore. The call is refused
    // before the controller starts anything, so the transfer count stays 0.
    board.run(
        [&] {
            uint8_t who = 0;
            EXPECT_FALSE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1));
        },
        1000);
    EXPECT_EQ(bus_test::console(), "I2C: not owner of 0x7601 for addr 0x76\n");
    EXPECT_EQ(stats().transfers, 0u);
}

TEST_F(I2CBus, SplitTransfersAndSMBus)
{
    // The last argument asks for SMBus, which shows up as the controller mode after the first
    // transfer.
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(0, CHIP_ADDRESS, 100000, true);
    dev->set_split_transfers(true);
    uint8_t who = 0;
    with_bus(*dev, [&] { EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1)); });
    EXPECT_EQ(who, TestChip::WHOAMI);
    EXPECT_EQ(stats().transfers, 2u) << "the register write and the read went separately";
    EXPECT_EQ(stats().mode, mcu::I2cMode::smbus_host);

    // A failed write part ends the transfer.
    port.nack_next(1);
    // With retries off, the count rises by one only, from 2 to 3: the refused register write. The
    // read part is not started after it.
    dev->set_retries(0);
    with_bus(*dev, [&] { EXPECT_FALSE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1)); });
    EXPECT_EQ(stats().transfers, 3u);
}

TEST_F(I2CBus, AnInterruptFloodFailsAtOnceWithI2cIsr)
{
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(0, CHIP_ADDRESS);
    // A flood differs from a time-out or a NACK: the default retries are still set, yet the driver
    // gives up after one transfer and raises an internal error.
    mcu::host::i2c_inject_isr_flood(ChibiOS::i2c_bus_table[0].controller);
    uint8_t who = 0;
    with_bus(*dev, [&] { EXPECT_FALSE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1)); });
    EXPECT_EQ(stats().transfers, 1u) << "no retry";
    EXPECT_EQ(board.new_errors(), 1u);
    EXPECT_TRUE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::i2c_isr));
    EXPECT_EQ(board.services.record.i2c_isr_events, 0u) << "the flood is not counted as events";
}

// I2C2 shares DMA1 stream 7 with the update DMA of an output timer group: a transfer
// waits for the group's transaction to end, takes the stream from it, and only then
// starts its time-out.
TEST_F(I2CBus, Bus1WaitsForTheOutputGroupOnStream7)
{
    bus_test::AltConfig1 alt_config;
    const ChibiOS::I2CBusDesc &bus1 = ChibiOS::i2c_bus_table[1];
    TestChip chip1;
    sim::devices::I2cRegisterPort port1(chip1, bus1.controller, CHIP_ADDRESS);
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = i2c.get_device(1, CHIP_ADDRESS);
    // Stands in for the output timer group. Its callbacks only note their calls, so the trace
    // shows that it was given the stream once and gave it up once.
    struct Group {
        std::vector<std::string> trace;
        void allocate(ChibiOS::Shared_DMA *) { trace.push_back("allocate"); }
        void deallocate(ChibiOS::Shared_DMA *) { trace.push_back("deallocate"); }
    } group;
    // Built on the transmit stream of bus 1 and no second stream, so the group and the bus compete
    // for exactly one.
    ChibiOS::Shared_DMA group_dma(bus1.dma_tx, ChibiOS::Shared_DMA::SHARED_DMA_NONE,
                                  ChibiOS::DmaFunctor::bind<Group, &Group::allocate>(&group),
                                  ChibiOS::DmaFunctor::bind<Group, &Group::deallocate>(&group));
    std::string page;
    board.threads.spawn("outputs", 120, [&] {
        ExpandingString start;
        // Called for its side effect: it restarts the lock counters, so the text read after the
        // transfer covers just this contest. The first result is thrown away.
        ChibiOS::Shared_DMA::dma_info(start);  // the counters start here
        group_dma.lock();
        kernel::sleep(6000);
        group_dma.unlock();
    });
    uint8_t who = 0;
    const uint64_t took = with_bus(*dev, [&] {
        EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1));
        ExpandingString info;
        // Read right after the transfer, when the stream has been locked twice: once without
        // contention and once with, so the total is 1 + 1 = 2.
        ChibiOS::Shared_DMA::dma_info(info);
        page = info.get_string();
    });
    EXPECT_EQ(who, TestChip::WHOAMI);
    EXPECT_EQ(took, 6000u + 380u) << "the wait, longer than the 4 ms time-out, then the transfer";
    EXPECT_EQ(group.trace, (std::vector<std::string>{"allocate", "deallocate"}));
    // The group locked it freely, the bus had to wait.
    EXPECT_NE(page.find("DMA=1:7 TX=       2 ULCK=       1 CLCK=       1"), std::string::npos) << page;
}

}  // namespace
