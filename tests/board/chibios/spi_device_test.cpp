/*
 * Exercises the SPI driver against register chips wired to simulated chip select lines. A test
 * gets a device by name, runs its transfers on a firmware thread that holds the bus semaphore, and
 * then compares what the chip, the lines, the controller statistics and the error record saw. Time
 * is simulated, so line times and time-outs are compared to the microsecond. The last tests bring
 * in an I2C bus and a serial port that use the same DMA streams and check that the controller
 * gives its streams up and recovers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/chibios/i2c_device.h"
#include "board/chibios/spi_device.h"
#include "board/chibios/uart_driver.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/common/expanding_string.h"
#include "platform/mcu/host/uart_model.h"
#include "sim/devices/spi_register_port.h"
#include "sim/devices/test_chip.h"
#include "sim/endpoints/scripted_stream.h"
#include "tests/board/chibios/bus_test_support.h"

namespace {

using bus_test::chip_select;
using ::testing::ElementsAre;
using sim::devices::TestChip;

constexpr uint32_t MHZ = 1000000;

class SPIBus : public ::testing::Test {
protected:
    SPIBus()
        : imu_port(imu_chip, 1, chip_select("bmi270")), baro_port(baro_chip, 1, chip_select("lps22h"))
    {
    }

    // Runs `body` on a firmware thread holding `dev`'s bus semaphore.
    void with_bus(NV_HAL::Device &dev, const std::function<void()> &body, uint64_t run_us = 100000)
    {
        // An ASSERT that fails inside `body` returns from `body` alone, so the semaphore is still
        // given. run_us is the simulated time allowed for all of it; a body with long time-outs
        // needs more than the default.
        board.run(
            [&] {
                dev.get_semaphore()->take_blocking();
                body();
                dev.get_semaphore()->give();
            },
            run_us);
    }

    bus_test::BusBoard board;
    ChibiOS::SPIDeviceManager spi;
    TestChip imu_chip;
    TestChip baro_chip;
    // Members are built in the order they are declared, so the chips must stay above the ports
    // that refer to them. Both ports are on controller 1 and differ in their chip select.
    sim::devices::SpiRegisterPort imu_port;
    sim::devices::SpiRegisterPort baro_port;
};

TEST_F(SPIBus, DeviceTableNamesBusIdsClocksAndModes)
{
    struct Row {
        const char *name;
        uint8_t controller;
        uint32_t bus_id;
        const char *device_name;
        uint32_t low_hz, high_hz;
        uint8_t mode;
    };
    // In these rows the low byte of the bus id is 2 plus eight times the controller, and the high
    // byte is the last number of the device name. For icm42688 on controller 2 that is 2 + 16 =
    // 0x12 with 1 above it: 0x0112. The middle number of the name is the controller counted from
    // zero.
    const Row rows[] = {
        {"bmi270", 1, 0x010A, "SPI:bmi270:0:1", 5250000, 5250000, 3},
        {"icm42688", 2, 0x0112, "SPI:icm42688:1:1", 1312500, 10500000, 3},
        {"bmp280", 2, 0x0212, "SPI:bmp280:1:2", 656250, 5250000, 3},
        {"lps22h", 1, 0x020A, "SPI:lps22h:0:2", 656250, 5250000, 3},
        {"sdcard", 3, 0x011A, "SPI:sdcard:2:1", 328125, 21000000, 0},
    };
    for (const Row &r : rows) {
        NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device(r.name);
        ASSERT_TRUE(dev) << r.name;
        EXPECT_EQ(dev->get_bus_id(), r.bus_id) << r.name;
        EXPECT_STREQ(static_cast<ChibiOS::SPIDevice *>(dev.get())->get_name(), r.device_name);
        uint8_t byte = 0;
        with_bus(*dev, [&] {
            EXPECT_TRUE(dev->transfer(&byte, 1, nullptr, 0)) << "devices start at low speed";
            EXPECT_EQ(mcu::host::spi_stats(r.controller).clock_hz, r.low_hz) << r.name;
            dev->set_speed(NV_HAL::Device::SPEED_HIGH);
            EXPECT_TRUE(dev->transfer(&byte, 1, nullptr, 0));
            EXPECT_EQ(mcu::host::spi_stats(r.controller).clock_hz, r.high_hz) << r.name;
            EXPECT_EQ(mcu::host::spi_stats(r.controller).mode, r.mode) << r.name;
        });
    }
    // A name that is not in the table gives an empty pointer, so callers have to test the result.
    EXPECT_FALSE(spi.get_device("bmi088"));
    // Two requests for one name give two objects, each with its own owner, but both lock the same
    // bus.
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> a = spi.get_device("bmp280");
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> b = spi.get_device("bmp280");
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->get_semaphore(), b->get_semaphore()) << "one bus";
    EXPECT_EQ(spi.get_count(), 0);
}

TEST(SPIClockDivider, FastestClockNotAboveTheRequest)
{
    struct Case {
        uint8_t bus;
        uint32_t hz;
        uint8_t divider;
    };
    // Divider n divides the bus clock by 2^(n+1); buses 1, 4 and 6 run from 84 MHz, 2 and 3 from
    // 42 MHz. For 10 MHz on bus 1, 84 / 8 = 10.5 is too fast, so divider 3 gives 5.25. A request
    // below the slowest clock still gets divider 7: 100 kHz on bus 2 becomes 42 MHz / 256, about
    // 164 kHz, and a request of 0 is treated the same way.
    const Case cases[] = {
        {1, 42 * MHZ, 0}, {1, 50 * MHZ, 0}, {1, 41 * MHZ, 1}, {1, 10 * MHZ, 3}, {2, 10 * MHZ, 2},
        {3, 21 * MHZ, 0}, {4, 21 * MHZ, 1}, {6, 1 * MHZ, 6}, {2, 100000, 7}, {1, 0, 7},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ChibiOS::SPIDevice::derive_freq_flag_bus(c.bus, c.hz), mcu::spi_divider_bits(c.divider))
            << unsigned(c.bus) << " " << c.hz;
    }
}

TEST_F(SPIBus, RegistersThroughTheChipSelectWithTheReadFlag)
{
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("bmi270");
    // read_registers adds this bit to the register address, while write_register sends the address
    // plain. The chip tells a read from a write by it.
    dev->set_read_flag(0x80);
    with_bus(*dev, [&] {
        uint8_t who = 0;
        EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1));
        EXPECT_EQ(who, TestChip::WHOAMI);
        EXPECT_TRUE(dev->write_register(TestChip::REG_CONFIG, 0x42));
    });
    EXPECT_EQ(imu_chip.get(TestChip::REG_CONFIG), 0x42);
    EXPECT_EQ(imu_port.selections(), 2u) << "one selection per transfer";
    EXPECT_EQ(baro_port.selections(), 0u) << "the other chip select stayed high";
    EXPECT_EQ(baro_chip.reads(TestChip::REG_WHOAMI), 0u);
    EXPECT_EQ(board.services.record.spi_transfers, 2u);
}

TEST_F(SPIBus, SeparateBuffersRunFullDuplexAndTakeTheLineTime)
{
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("bmi270");
    for (uint8_t i = 0; i < 6; i++) {
        imu_chip.set(uint8_t(0x30 + i), uint8_t(0xA0 + i));
    }
    with_bus(*dev, [&] {
        // A plain transfer sends the bytes as they are, so the read bit is put in by hand.
        const uint8_t reg = 0x30 | 0x80;
        uint8_t answer[6] = {};
        const uint64_t start = kernel::now_us();
        EXPECT_TRUE(dev->transfer(&reg, 1, answer, 6));
        // 7 bytes at 5.25 MHz: 56 clocks, 10.7 us.
        EXPECT_EQ(kernel::now_us() - start, 11u);
        EXPECT_THAT(answer, ElementsAre(0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5));
        // One byte sent plus six received: the line is clocked for both parts, although the
        // caller's buffers do not overlap.
        EXPECT_EQ(mcu::host::spi_stats(1).bytes, 7u);

        const uint8_t out[3] = {0x80 | TestChip::REG_WHOAMI, 0, 0};
        uint8_t in[3] = {};
        EXPECT_TRUE(dev->transfer_fullduplex(out, in, 3));
        // The first byte comes in while the address is still going out, so it carries no data. The
        // register's value follows, then that of the next register.
        EXPECT_THAT(in, ElementsAre(0xFF, TestChip::WHOAMI, 0x00));

        // One buffer both ways.
        uint8_t io[2] = {0x80 | 0x31, 0};
        // The buffer is overwritten as it is sent: the byte after the address becomes register
        // 0x31, set to 0xA1 above.
        EXPECT_TRUE(dev->transfer(io, 2, io, 2));
        EXPECT_EQ(io[1], 0xA1);

        // A long read goes through a buffer off the bus thread's stack.
        uint8_t big[200];
        EXPECT_TRUE(dev->transfer(&reg, 1, big, sizeof(big)));
        EXPECT_EQ(big[5], 0xA5);
    });
}

TEST_F(SPIBus, TransfersNeedTheBusSemaphore)
{
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("lps22h");
    // Run without with_bus, so that nobody holds the semaphore.
    board.run(
        [&] {
            uint8_t buf[2] = {0x8F, 0};
            EXPECT_FALSE(dev->transfer(buf, 1, buf + 1, 1));
            EXPECT_FALSE(dev->transfer_fullduplex(buf, buf, 2));
            EXPECT_FALSE(dev->set_chip_select(true));
        },
        1000);
    // The refusal comes before the hardware is touched: no exchange was started and no chip
    // selected.
    EXPECT_EQ(mcu::host::spi_stats(1).exchanges, 0u);
    EXPECT_EQ(baro_port.selections(), 0u);
}

TEST_F(SPIBus, TimeOutRaisesSpiFailOnceTheSystemIsUp)
{
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("bmi270");
    const uint8_t reg = 0x8F;
    uint8_t answer[6];
    // Three failures are armed, one for each failing transfer below; the fourth transfer runs
    // normally.
    mcu::host::spi_inject_timeouts(1, 3);
    with_bus(*dev, [&] {
        // Before start-up ends every wait counts as announced: no error.
        ASSERT_TRUE(hal.scheduler->in_expected_delay());
        EXPECT_FALSE(dev->transfer(&reg, 1, answer, 6));
        EXPECT_EQ(board.new_errors(), 0u);

        // This ends the expected delay. From here on the same failure is raised as an internal
        // error.
        hal.scheduler->set_system_initialized();
        const uint64_t start = kernel::now_us();
        EXPECT_FALSE(dev->transfer(&reg, 1, answer, 6));
        // The time-out depends on the whole length on the line, the one byte sent plus the six
        // received.
        EXPECT_EQ(kernel::now_us() - start, ChibiOS::SPIDevice::transfer_timeout_us(7));
        EXPECT_EQ(board.new_errors(), 1u);
        EXPECT_TRUE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::spi_fail));

        // A time-out longer than the longest kernel wait is waited in full.
        const std::vector<uint8_t> block(2000, 0xFF);
        const uint64_t long_start = kernel::now_us();
        EXPECT_FALSE(dev->transfer(block.data(), uint32_t(block.size()), nullptr, 0));
        EXPECT_EQ(kernel::now_us() - long_start, ChibiOS::SPIDevice::transfer_timeout_us(2000));
        EXPECT_EQ(board.new_errors(), 2u);

        // The controller works again after the aborted exchange; the chip is released.
        EXPECT_TRUE(dev->transfer(&reg, 1, answer, 1));
        EXPECT_EQ(answer[0], TestChip::WHOAMI);
        EXPECT_EQ(board.new_errors(), 2u);
    }, 300000);
    // Chip selects are active low, so 1 means released.
    EXPECT_EQ(mcu::line_read(chip_select("bmi270")), 1);
}

// A bus whose board gives it no DMA streams: the bytes move in the calling thread.
TEST_F(SPIBus, AControllerWithoutDmaExchangesByPolling)
{
    // Set before the device is used, so that its first transfer already goes this way.
    mcu::host::spi_set_polled(1, true);
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("bmi270");
    dev->set_read_flag(0x80);
    imu_chip.set(0x30, 0xA0);
    imu_chip.set(0x31, 0xA1);
    with_bus(*dev, [&] {
        hal.scheduler->set_system_initialized();
        // Each transfer is rounded up to whole microseconds by itself: 2 bytes are 16 clocks or
        // 3.05 us and count as 4. Summing first would give a smaller total.
        const uint64_t start = kernel::now_us();
        uint8_t who = 0;
        EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1));
        EXPECT_EQ(who, TestChip::WHOAMI);
        uint8_t two[2] = {};
        EXPECT_TRUE(dev->read_registers(0x30, two, 2));
        EXPECT_THAT(two, ElementsAre(0xA0, 0xA1));
        EXPECT_TRUE(dev->write_register(TestChip::REG_CONFIG, 0x42));
        // 2, 3 and 2 bytes at 5.25 MHz: 4, 5 and 4 us on the line.
        EXPECT_EQ(kernel::now_us() - start, 13u);

        // A byte that does not move fails the transfer at once, without the time-out's
        // wait, raising the error a time-out raises; the chip is released.
        mcu::host::spi_inject_timeouts(1, 1);
        const uint64_t failed_at = kernel::now_us();
        EXPECT_FALSE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1));
        EXPECT_EQ(kernel::now_us(), failed_at);
        EXPECT_EQ(board.new_errors(), 1u);
    });
    EXPECT_EQ(imu_chip.get(TestChip::REG_CONFIG), 0x42);
    // Three transfers that worked and the one that failed: the chip was selected for the failed
    // one too, and the transfer count includes it.
    EXPECT_EQ(imu_port.selections(), 4u);
    EXPECT_EQ(board.services.record.spi_transfers, 4u);
    EXPECT_EQ(mcu::line_read(chip_select("bmi270")), 1);
}

TEST_F(SPIBus, ChipSelectHeldAcrossTransfersAndClockPulsesWithoutIt)
{
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("bmi270");
    with_bus(*dev, [&] {
        // While the select is held, transfers leave the line alone. The chip therefore takes the
        // two single bytes as one write, first the register and then its value; with a selection
        // for each, the second byte would be read as an address.
        EXPECT_TRUE(dev->set_chip_select(true));
        const uint8_t write[2] = {TestChip::REG_CONFIG, 0x11};
        EXPECT_TRUE(dev->transfer(write, 1, nullptr, 0));
        EXPECT_TRUE(dev->transfer(write + 1, 1, nullptr, 0));
        EXPECT_EQ(mcu::line_read(chip_select("bmi270")), 0);
        EXPECT_TRUE(dev->set_chip_select(false));
    });
    EXPECT_EQ(imu_port.selections(), 1u) << "one selection for both bytes";
    EXPECT_EQ(imu_chip.get(TestChip::REG_CONFIG), 0x11);
    EXPECT_EQ(mcu::line_read(chip_select("bmi270")), 1);

    // Wake-up clocks go out with every chip deselected, and take the bus themselves.
    const uint32_t bytes = mcu::host::spi_stats(1).bytes;
    // Called without with_bus, as clock_pulse takes the semaphore itself.
    board.run([&] { EXPECT_TRUE(dev->clock_pulse(10)); }, 1000);
    EXPECT_EQ(mcu::host::spi_stats(1).bytes, bytes + 10);
    EXPECT_EQ(imu_port.selections(), 1u);
}

TEST_F(SPIBus, SlowdownDividesTheHighSpeedClock)
{
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("icm42688");
    uint8_t byte = 0;
    with_bus(*dev, [&] {
        // The divider works in powers of two, so slowdowns 1 and 2 end on the same 5.25 MHz. 200
        // gives the same clock as 31, so large values are capped; without that, the request would
        // fall to the slowest clock, 42 MHz / 256.
        const uint32_t expected[] = {10500000, 5250000, 5250000, 2625000, 328125, 328125};
        const uint8_t slowdowns[] = {0, 1, 2, 3, 31, 200};
        for (size_t i = 0; i < sizeof(slowdowns); i++) {
            dev->set_slowdown(slowdowns[i]);
            dev->set_speed(NV_HAL::Device::SPEED_HIGH);
            EXPECT_TRUE(dev->transfer(&byte, 1, nullptr, 0));
            EXPECT_EQ(mcu::host::spi_stats(2).clock_hz, expected[i]) << unsigned(slowdowns[i]);
        }
    });
}

// SPI2 shares DMA1 stream 3 with I2C2: when I2C2 takes it, SPI2 is stopped and its
// clock pin parked at the idle level of mode 3 (high).
TEST_F(SPIBus, LosingADmaStreamParksTheController)
{
    bus_test::AltConfig1 alt_config;  // I2C bus 1 has its pins
    // The table counts from zero: entry 1 is controller 2.
    const mcu::Line sck = ChibiOS::spi_bus_table[1].sck;
    mcu::line_set_mode(sck, mcu::mode_alternate(5));  // as the board's pin setup leaves it
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("bmp280");
    ChibiOS::I2CDeviceManager i2c;
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> other = i2c.get_device(1, 0x50);
    uint8_t byte = 0;
    // The controller stays started after a transfer, keeping its streams for the next one until
    // another user asks for them.
    with_bus(*dev, [&] { EXPECT_TRUE(dev->transfer(&byte, 1, nullptr, 0)); });
    EXPECT_TRUE(mcu::spi_started(2));
    EXPECT_EQ(mcu::line_read_mode(sck), mcu::mode_alternate(5)) << "the clock pin is the controller's";

    // The result is not checked: what matters here is that I2C2 locks the stream, whether or not a
    // device answers.
    with_bus(*other, [&] { other->transfer(&byte, 1, nullptr, 0); });
    EXPECT_FALSE(mcu::spi_started(2));
    // The mask keeps the mode bits alone, so the test does not fix the pin's other settings while
    // it is parked.
    EXPECT_EQ(mcu::line_read_mode(sck) & mcu::MODE_MASK, mcu::MODE_OUTPUT);
    EXPECT_EQ(mcu::line_read(sck), 1);

    // The next transfer takes the stream back, starts the controller again and returns the clock
    // pin to it, with nothing to do for the caller.
    with_bus(*dev, [&] { EXPECT_TRUE(dev->transfer(&byte, 1, nullptr, 0)); });
    EXPECT_TRUE(mcu::spi_started(2));
    EXPECT_EQ(mcu::line_read_mode(sck), mcu::mode_alternate(5));
}

// SPI2 and the transmitter of USART3 share DMA1 stream 4. Above 115,200 baud each
// takes the stream from the other in turn (SPI2 parks its controller when it loses
// it) and both go on working, the information page counting the waits; at 115,200 or
// less the serial port sends without DMA and leaves the stream to SPI2.
struct Stream4Case {
    uint32_t baud;
    // Whether the serial port is expected to compete for the stream at this rate.
    bool shared;
};

class Stream4 : public SPIBus, public ::testing::WithParamInterface<Stream4Case> {};

TEST_P(Stream4, Spi2AndUsart3Transmit)
{
    const Stream4Case c = GetParam();
    const mcu::Line sck = ChibiOS::spi_bus_table[1].sck;
    // The pin starts as the board leaves it, so that it is the controller's before the stream
    // first changes hands.
    mcu::line_set_mode(sck, mcu::mode_alternate(5));
    // A chip on controller 2, as those of the fixture are on controller 1.
    TestChip chip2;
    sim::devices::SpiRegisterPort port2(chip2, 2, chip_select("icm42688"));
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> dev = spi.get_device("icm42688");
    dev->set_read_flag(0x80);
    sim::ScriptedStream peer;
    mcu::host::uart_attach(3, &peer);
    ChibiOS::UARTDriver usart3(2);
    const std::string text(100, 'u');
    int whoami_reads = 0;
    bool parked = false;
    std::string page;
    board.run(
        [&] {
            ExpandingString start;
            ChibiOS::Shared_DMA::dma_info(start);  // the counters start here
            usart3.begin(c.baud);
            for (int i = 0; i < 10; i++) {
                // The device keeps the bus, and the stream, for 1 ms at a time.
                dev->get_semaphore()->take_blocking();
                // Holding the select across the sleep is what keeps the stream locked while the
                // bus is idle.
                EXPECT_TRUE(dev->set_chip_select(true));
                // The text is queued in the third round while SPI2 has the stream, so a port that
                // uses DMA must wait for it. At 230400 baud the 100 characters need over 4 ms,
                // more than one 300 us gap.
                if (i == 2) {
                    usart3.write(text.c_str());
                }
                kernel::sleep(1000);
                uint8_t who = 0;
                EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, &who, 1));
                whoami_reads += who == TestChip::WHOAMI ? 1 : 0;
                EXPECT_TRUE(dev->set_chip_select(false));
                dev->get_semaphore()->give();
                kernel::sleep(300);
                // Checked after the gap in which the serial port can get the stream. The flag
                // stays set once SPI2 has been seen stopped, since the next round starts it again.
                parked = parked || !mcu::spi_started(2);
            }
            // Leaves time for the rest of the text before the page is read; the ten rounds and
            // this sleep come to about 33 ms of the 100 allowed.
            kernel::sleep(20000);
            ExpandingString info;
            ChibiOS::Shared_DMA::dma_info(info);
            page = info.get_string();
        },
        100000);
    EXPECT_EQ(peer.sent_text(), text);
    // All ten reads must be right, including those made just after the stream came back to SPI2.
    EXPECT_EQ(whoami_reads, 10);
    EXPECT_EQ(parked, c.shared) << "the serial port took the stream from SPI2";
    unsigned tx = 0, ulck = 0, clck = 0;
    const char *line = strstr(page.c_str(), "DMA=1:4 ");
    ASSERT_NE(line, nullptr) << page;
    ASSERT_EQ(sscanf(line, "DMA=1:4 TX=%u ULCK=%u CLCK=%u", &tx, &ulck, &clck), 3) << page;
    EXPECT_EQ(clck > 0, c.shared) << page;
}

// One rate at the 115200 limit and one above it, so both sides of the choice are covered.
INSTANTIATE_TEST_SUITE_P(LowAndHighBaud, Stream4,
                         ::testing::Values(Stream4Case{115200, false}, Stream4Case{230400, true}));

}  // namespace
