// The board's drivers after a boot on the host board: reached through `hal`, with
// their pins in the board's default modes and their work done by the board threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "board/chibios/gpio.h"
#include "board/chibios/hal_chibios_class.h"
#include "board/chibios/rc_input.h"
#include "board/chibios/rc_protocol_front_end.h"
#include "board/hal/analog_in.h"
#include "board/hal/gcs_text.h"
#include "board/hal/gpio.h"
#include "board/hal/i2c_device.h"
#include "board/hal/rc_input.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/spi_device.h"
#include "board/hal/storage.h"
#include "board/hal/uart_driver.h"
#include "board/hal/util.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/host/gpio_model.h"
#include "platform/mcu/host/i2c_model.h"
#include "platform/mcu/host/uart_model.h"
#include "sim/devices/i2c_register_port.h"
#include "sim/devices/spi_register_port.h"
#include "sim/devices/test_chip.h"
#include "sim/endpoints/scripted_stream.h"
#include "sim/outputs/output_probes.h"
#include "sim/pins/pulse_generator.h"
#include "tests/board/chibios/board_boot_support.h"

namespace {

using board_test::BootedBoard;
using board_test::vehicle;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// Times in these tests are in microseconds, the unit of kernel::now_us.
constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;

constexpr mcu::Line PA11 = mcu::line(mcu::PORT_A, 11);
constexpr mcu::Line PB3 = mcu::line(mcu::PORT_B, 3);
constexpr mcu::Line PB4 = mcu::line(mcu::PORT_B, 4);
constexpr mcu::Line PB5 = mcu::line(mcu::PORT_B, 5);
constexpr mcu::Line PB6 = mcu::line(mcu::PORT_B, 6);
constexpr mcu::Line PB10 = mcu::line(mcu::PORT_B, 10);
constexpr mcu::Line PB11 = mcu::line(mcu::PORT_B, 11);
constexpr mcu::Line PC0 = mcu::line(mcu::PORT_C, 0);
constexpr mcu::Line PC15 = mcu::line(mcu::PORT_C, 15);
constexpr mcu::Line PE0 = mcu::line(mcu::PORT_E, 0);

std::vector<std::string> &texts()
{
    // Built on first use, so the list exists whenever the first text arrives.
    static std::vector<std::string> list;
    return list;
}

// Each text is stored as its severity, a space and the message, so "3 ISR flood on pin 0" is a
// message of severity 3. Tests can then compare both in one string.
void capture_texts()
{
    NV_HAL::set_gcs_text_sender([](uint8_t severity, const char *text) {
        texts().push_back(std::to_string(severity) + " " + text);
    });
}

TEST(BoardBootPins, EveryPadStartsInTheBoardsDefaultMode)
{
    struct Case {
        const char *what;
        mcu::Line line;
        uint32_t mode;
        int latch;  // -1: not an output
    };
    const Case cases[] = {
        {"RC input, timer 3", PB5, mcu::mode_alternate(2) | mcu::MODE_PULL_UP, -1},
        {"USB data", PA11, mcu::mode_alternate(10) | mcu::MODE_SPEED_VERY_HIGH, -1},
        {"I2C clock", PB6, mcu::mode_alternate(4) | mcu::MODE_OPEN_DRAIN | mcu::MODE_PULL_UP | mcu::MODE_SPEED_HIGH, -1},
        {"chip select, deselected", PB4, mcu::MODE_OUTPUT | mcu::MODE_PULL_UP | mcu::MODE_SPEED_VERY_HIGH, 1},
        {"LED, off", PB3, mcu::MODE_OUTPUT, 0},
        {"safety LED, high", PC15, mcu::MODE_OUTPUT, 1},
        {"battery voltage", PC0, mcu::MODE_ANALOG, -1},
        {"unlisted pad", PE0, mcu::MODE_INPUT | mcu::MODE_PULL_DOWN, -1},
    };
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        BootedBoard board(dir.path());
        // No setup or loop function is installed, so the modes read below are what the boot itself
        // left.
        ASSERT_TRUE(board.boot->run_for(10 * MS));
        for (const Case &c : cases) {
            // The whole mode word is compared, so a stray pull or speed flag fails the case as
            // surely as a wrong function.
            EXPECT_EQ(mcu::line_read_mode(c.line), c.mode) << c.what;
            if (c.latch >= 0) {
                EXPECT_EQ(mcu::line_read_latch(c.line), c.latch) << c.what;
            }
        }
    }));
}

TEST(BoardBootDrivers, AnalogInputAndAnSpiChipThroughHal)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        // The setup and loop lambdas capture nothing, so what they share with the checks has to be
        // static. The other tests here do the same.
        static NV_HAL::AnalogSource *battery;
        static uint8_t whoami;
        static float volts;
        vehicle.on_setup = [] {
            battery = hal.analogin->channel(10);
            NV_HAL::OwnPtr<NV_HAL::SPIDevice> imu = hal.spi->get_device("bmi270");
            ASSERT_NE(imu, nullptr);
            imu->set_read_flag(0x80);
            // Holds the bus semaphore to the end of the setup, so the register read below runs
            // with the bus owned.
            WITH_SEMAPHORE(imu->get_semaphore());
            // A failed ASSERT only returns from this lambda and the board runs on; whoami then
            // stays 0 unless the read filled it, and the check after the run reports it.
            ASSERT_TRUE(imu->read_registers(sim::devices::TestChip::REG_WHOAMI, &whoami, 1));
        };
        vehicle.on_loop = [](uint32_t) { volts = battery->voltage_average(); };
        BootedBoard board(dir.path());
        // The chip select and the bus pins are the board's defaults: no test setup.
        sim::devices::TestChip chip;
        // Chip and voltage are put in place before run_for, because the setup that reads the chip
        // executes during that run.
        sim::devices::SpiRegisterPort port(chip, 1, PB4);
        mcu::host::pin_set_voltage(PC0, 1.2f);
        ASSERT_TRUE(board.boot->run_for(200 * MS));
        EXPECT_EQ(whoami, sim::devices::TestChip::WHOAMI);
        // One count is about 0.8 mV, so the tolerance allows roughly two and a half counts.
        EXPECT_NEAR(volts, 1.2f, 0.002f);
    }));
}

// Stands in for the protocol decoders: keeps the pulse periods the rcin thread hands it.
struct PulseRecorder : ChibiOS::RCProtocolFrontEnd {
    std::vector<uint32_t> periods;
    void init() override {}
    // A PPM channel value is the time from one pulse to the next, so the high and low parts are
    // added: 400 high and 700 low make a channel of 1100.
    void process_pulse(uint32_t high, uint32_t low) override { periods.push_back(high + low); }
    // Claims no decoded input; the recorder only collects pulses, and the answers below are the
    // matching "nothing received" values.
    bool new_input() override { return false; }
    uint8_t num_channels() override { return 0; }
    void read(uint16_t *, uint8_t) override {}
    int16_t get_RSSI() override { return -1; }
    int16_t get_rx_link_quality() override { return -1; }
    const char *protocol_name() override { return nullptr; }
    bool detected_with_bytes() override { return false; }
    void start_bind() override {}
};

TEST(BoardBootDrivers, APpmTrainOnTheRcInputPinReachesTheDecoders)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static PulseRecorder decoders;
        vehicle.on_setup = [] {
            hal_chibios_rcin().set_front_end(&decoders);
            hal.rcin->init();
        };
        BootedBoard board(dir.path());
        sim::pins::PulseGenerator receiver(PB5);
        const std::vector<uint16_t> widths{1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800};
        // The widths add up to 11,600, which leaves a sync gap of 10,900 in the 22,500 frame. At
        // nine periods a frame, 200 ms gives about 80 periods, well over the 50 asked for below.
        receiver.play(sim::pins::ppm_sum_frame(widths, 22500, 400), true);
        ASSERT_TRUE(board.boot->run_for(200 * MS));
        // Eight channels and the sync gap per frame, every one of them.
        ASSERT_GE(decoders.periods.size(), 50u);
        const std::vector<uint32_t> expected(widths.begin(), widths.end());
        size_t sync = 0;
        // Channels reach 1800 at most and the gap is 10,900, so the first period of 3000 or more
        // marks the end of a frame. Starting after it makes the comparison independent of where
        // the capture began.
        while (decoders.periods[sync] < 3000) {
            sync++;
        }
        // Takes the eight periods that follow the gap. The gap is among the first few periods, so
        // the 50 or more recorded leave room for them.
        EXPECT_EQ(std::vector<uint32_t>(decoders.periods.begin() + long(sync) + 1,
                                        decoders.periods.begin() + long(sync) + 9),
                  expected);
    }));
}

// Counts the edges of the LED pad once it is an input.
std::atomic<uint32_t> edges;

TEST(BoardBootDrivers, TheMonitorGuardsAgainstAnInterruptFlood)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static bool attached;
        static uint64_t flood_at, retry_at;
        capture_texts();
        vehicle.on_setup = [] {
            // The pad boots as an output driving the LED low; it has to become an input before the
            // pulse generator's edges can count.
            hal.gpio->pinMode(0, 0);
            attached = hal.gpio->attach_interrupt(
                0, NV_HAL::GPIO::irq_handler_fn_t(nullptr, [](void *, uint8_t, bool, uint32_t) { edges++; }),
                NV_HAL::GPIO::INTERRUPT_RISING);
        };
        vehicle.on_loop = [](uint32_t) {
            const uint64_t now = kernel::now_us();
            // The loop polls the captured texts and notes when the first one (the flood) and the
            // second one (the retry) appear. Zero means not seen yet, so each time is stored once.
            if (flood_at == 0 && !texts().empty()) {
                flood_at = now;
            }
            if (retry_at == 0 && texts().size() == 2) {
                retry_at = now;
            }
        };
        BootedBoard board(dir.path());
        sim::pins::PulseGenerator source(PB3);
        // Lets the setup attach the interrupt before the flood begins; otherwise early edges would
        // go uncounted.
        ASSERT_TRUE(board.boot->run_for(100 * MS));
        ASSERT_TRUE(attached);
        // 300 ms of 166,000 rising edges a second: more than the 10,000 of a 100 ms
        // window.
        const uint64_t flood_start = board.boot->simulation().now();
        // Three microseconds high and three low make a 6 us cycle; 50,000 of them last 300 ms. A
        // 100 ms window then sees about 16,700 rising edges.
        source.play(sim::pins::square_wave(3, 50000));
        ASSERT_TRUE(board.boot->run_for(250 * MS));
        const uint32_t edges_after_flood = edges;
        // The generator is still running in these last 50 ms, so an unchanged count shows that the
        // handler was detached and not that the edges ended.
        ASSERT_TRUE(board.boot->run_for(50 * MS));
        EXPECT_EQ(edges, edges_after_flood) << "the flooded pin is off";
        // The retry comes at least 10 s after the flood report, so the run goes on a second longer
        // than that.
        ASSERT_TRUE(board.boot->run_for(11 * SECOND));

        ASSERT_EQ(texts().size(), 2u);
        EXPECT_EQ(texts()[0], "3 ISR flood on pin 0");
        EXPECT_LE(flood_at - flood_start, 300 * MS);
        EXPECT_EQ(texts()[1], "5 Retrying pin 0 after ISR flood");
        EXPECT_GE(retry_at - flood_at, 10 * SECOND);
        // Attached again: a single edge counts.
        source.play(sim::pins::square_wave(1000, 1));
        ASSERT_TRUE(board.boot->run_for(10 * MS));
        EXPECT_EQ(edges, edges_after_flood + 1);
    }));
}

TEST(BoardBootDrivers, TheRcoutThreadSendsDShotFrames)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        vehicle.on_loop = [](uint32_t pass) {
            NV_HAL::RCOutput &out = *hal.rcout;
            // The outputs are set up once, on the first pass, before the first write. Mask 0x07
            // covers the channels 0 to 2 that were just enabled.
            if (pass == 0) {
                hal.util->set_soft_armed(true);
                out.init();
                for (uint8_t ch = 0; ch < 3; ch++) {
                    out.enable_ch(ch);
                }
                out.force_safety_off();
                out.set_output_mode(0x07, NV_HAL::RCOutput::MODE_PWM_DSHOT600);
            }
            // The write is held back between cork and push, and push releases it for sending.
            out.cork();
            out.write(0, 1500);
            out.push();
            // One push every 2.5 ms gives about 40 in the 100 ms run; the check below asks for at
            // least 20 frames.
            hal.scheduler->delay_microseconds(2500);
        };
        BootedBoard board(dir.path());
        sim::outputs::OutputProbes probes;
        ASSERT_TRUE(board.boot->run_for(100 * MS));
        const std::vector<sim::outputs::DShotFrame> &frames = probes.dshot_frames(0);
        ASSERT_GE(frames.size(), 20u);
        for (const sim::outputs::DShotFrame &f : frames) {
            EXPECT_TRUE(f.well_formed && f.checksum_ok) << f.time_us;
            EXPECT_EQ(f.bitrate, 600000u);
        }
        // (1500 - 1000) * 2 + 48 = 1048: DShot throttle values start at 48, as the lower ones are
        // commands.
        EXPECT_EQ(frames.back().value, 1048);  // half throttle
    }));
}

// PB10 and PB11 are USART3's (serial port 2) under alternate configuration 0 and
// I2C bus 1's under configuration 1; each user touches them only when they are its.
// Bus 1 is probed with SDA held low, so that a timed-out transfer clears the bus.
struct AltConfigCase {
    uint8_t config;
    uint32_t pin_mode;    // of PB10 and PB11 from start-up on
    bool i2c_reads_chip;  // bus 1 reaches the chip
    uint32_t scl_pulses;  // clocked by hand on PB10
};

class BoardBootAltConfig : public ::testing::TestWithParam<AltConfigCase> {};

TEST_P(BoardBootAltConfig, Pb10AndPb11BelongToOneUser)
{
    static AltConfigCase c;
    c = GetParam();
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        static uint32_t pb10_pb11_changes, modes_after_init[2], modes_after_use[2];
        static bool read_ok;
        static uint8_t who;
        static std::string looped;
        vehicle.on_setup = [] {
            ChibiOS::GPIO &gpio = *static_cast<ChibiOS::GPIO *>(hal.gpio);
            // The second link supplies the configuration number, and it must be set before init,
            // which settles the pins' modes from it.
            gpio.set_links(ChibiOS::GPIO::Links{nullptr, [] { return c.config; }});
            gpio.init();  // as the board configuration's start-up does
            modes_after_init[0] = mcu::line_read_mode(PB10);
            modes_after_init[1] = mcu::line_read_mode(PB11);
            // Added after init, so that only level changes during the serial and I2C use below are
            // counted.
            mcu::host::add_level_listener([](mcu::Line line, uint8_t, void *) {
                pb10_pb11_changes += line == PB10 || line == PB11 ? 1 : 0;
            }, nullptr);
            NV_HAL::UARTDriver &usart3 = *hal.serial(2);
            // Each of these calls could set the pins' modes. Under configuration 1 the pins are
            // the I2C bus's, and the modes read at the end must still be unchanged.
            usart3.disable_rxtx();
            EXPECT_TRUE(usart3.set_options(0));
            usart3.begin(115200);
            usart3.write("ping");
            NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = hal.i2c->get_device(1, 0x68);
            ASSERT_NE(dev, nullptr);
            WITH_SEMAPHORE(dev->get_semaphore());
            // The result is stored rather than asserted, since under configuration 0 the read is
            // meant to fail.
            read_ok = dev->read_registers(sim::devices::TestChip::REG_WHOAMI, &who, 1);
            modes_after_use[0] = mcu::line_read_mode(PB10);
            modes_after_use[1] = mcu::line_read_mode(PB11);
        };
        vehicle.on_loop = [](uint32_t) {
            char buf[8];
            const int32_t n = hal.serial(2)->read(reinterpret_cast<uint8_t *>(buf), sizeof(buf));
            // A negative result from read counts as no bytes, so it never turns into a huge
            // length.
            looped.append(buf, size_t(n > 0 ? n : 0));
            hal.scheduler->delay(1);
        };
        BootedBoard board(dir.path());
        sim::LoopbackEndpoint wire;
        mcu::host::uart_attach(3, &wire);
        sim::devices::TestChip chip;
        sim::devices::I2cRegisterPort port(chip, 2, 0x68);
        // The driver's bus 1 is the controller the model numbers 2, just as serial port 2 is USART
        // 3. With SDA low from the start, configuration 1 has to clear the bus before its read can
        // succeed.
        mcu::host::i2c_hold_sda_low(2, 9);
        ASSERT_TRUE(board.boot->run_for(200 * MS));

        EXPECT_EQ(modes_after_init[0], c.pin_mode);
        EXPECT_EQ(modes_after_init[1], c.pin_mode);
        EXPECT_EQ(modes_after_use[0], c.pin_mode);
        EXPECT_EQ(modes_after_use[1], c.pin_mode);
        EXPECT_EQ(read_ok, c.i2c_reads_chip);
        // who starts at 0 and must stay so when the read fails.
        EXPECT_EQ(who, c.i2c_reads_chip ? sim::devices::TestChip::WHOAMI : 0);
        EXPECT_EQ(mcu::host::i2c_stats(2).scl_pulses, c.scl_pulses);
        // Only here do the pins belong to USART3: the bytes must come back through the loopback,
        // and the I2C side must neither transfer nor clock the pins.
        if (c.config == 0) {
            EXPECT_EQ(mcu::host::i2c_stats(2).transfers, 0u) << "a bus without pins does not start";
            EXPECT_EQ(pb10_pb11_changes, 0u) << "no level change on USART3's pins";
            EXPECT_EQ(looped, "ping");
        }
    }));
}

// The same two pads under both configurations: alternate function 7 with a pull-up for the USART,
// and function 4 open-drain for I2C. Only the second expects a good read and hand-clocked pulses.
INSTANTIATE_TEST_SUITE_P(
    Configurations, BoardBootAltConfig,
    ::testing::Values(
        AltConfigCase{0, mcu::mode_alternate(7) | mcu::MODE_PULL_UP | mcu::MODE_SPEED_HIGH, false, 0},
        AltConfigCase{1, mcu::mode_alternate(4) | mcu::MODE_OPEN_DRAIN | mcu::MODE_SPEED_HIGH, true, 10}));

TEST(BoardBootDrivers, TheStorageThreadKeepsTheImageAcrossAReset)
{
    // Declared outside both processes, so the second boot opens the state file that the first one
    // left.
    TempDir dir;
    static const char kept[] = "kept across a reset";
    EXPECT_TRUE(in_fresh_process([&] {
        // sizeof includes the terminating zero, so the block read back is a complete string.
        vehicle.on_setup = [] { hal.storage->write_block(100, kept, sizeof(kept)); };
        vehicle.on_loop = [](uint32_t) {
            // Waiting 4 s before the reset leaves the storage thread time to save the block
            // written in the setup.
            if (kernel::now_us() > 4 * SECOND) {
                hal.scheduler->reboot(false);
            }
        };
        BootedBoard board(dir.path());
        // The reboot ends the run before its 5 s are over, so run_for returns false; true would
        // mean that no reset happened.
        EXPECT_FALSE(board.boot->run_for(5 * SECOND));
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        static char read_back[sizeof(kept)];
        // This process never writes the block, and its buffer starts zeroed, so a match can only
        // come from the saved image.
        vehicle.on_setup = [] { hal.storage->read_block(read_back, 100, sizeof(read_back)); };
        BootedBoard board(dir.path());
        ASSERT_TRUE(board.boot->run_for(10 * MS));
        EXPECT_STREQ(read_back, kept);
    }));
}

}  // namespace
