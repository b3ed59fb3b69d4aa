// The host SPI and I2C controllers as the board layer drives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/host/gpio_model.h"
#include "platform/mcu/host/i2c_model.h"
#include "platform/mcu/host/spi_model.h"
#include "platform/mcu/i2c.h"
#include "platform/mcu/spi.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace {

using ::testing::ElementsAre;

// Answers each byte with the byte before it, and logs selects.
struct EchoTarget final : mcu::host::SpiTarget {
    std::string log;
    uint8_t last = 0x00;
    void select() override { log += "S"; }
    void deselect() override { log += "D"; }
    uint8_t exchange(uint8_t mosi) override
    {
        // The answer is taken before `last` changes: bytes 1, 2, 3 sent to a new target come back
        // as 0, 1, 2.
        const uint8_t answer = last;
        last = mosi;
        log += "x";
        return answer;
    }
    // Clocks that arrive while deselected are logged but leave `last` alone, so the next selected
    // exchange still answers with the last byte really received.
    void clocked_deselected(uint8_t) override { log += "."; }
};

struct Controllers : ::testing::Test {
    Controllers()
    {
        mcu::host::gpio_power_on();
        mcu::host::spi_reset();
        mcu::host::i2c_reset();
        // The latch is set high before the pad becomes an output, so a chip select does not go low
        // for a moment and select its target.
        for (mcu::Line cs : {cs_a, cs_b}) {
            mcu::line_write(cs, 1);
            mcu::line_set_mode(cs, mcu::MODE_OUTPUT);
        }
    }

    const mcu::Line cs_a = mcu::line(mcu::PORT_B, 4);
    const mcu::Line cs_b = mcu::line(mcu::PORT_A, 4);
    kernel::host::Simulation sim;
    kernel::testing::Threads threads;
};

// One blocking exchange on top of the callback interface: `run` starts it and suspends the calling
// thread, and `done` resumes that thread from interrupt context. The object is the callback's
// argument, so it has to live until the exchange is over or aborted.
struct Exchange {
    kernel::ThreadReference waiter;
    static void done(void *arg) { kernel::resume_from_isr(static_cast<Exchange *>(arg)->waiter, kernel::kMsgOk); }
    // Starts an exchange and waits for it; the time it took, or 0 on a time-out.
    uint64_t run(uint8_t controller, size_t n, const uint8_t *send, uint8_t *receive)
    {
        const uint64_t start = kernel::now_us();
        // Held from before the start until the thread is suspended, so the completion cannot try
        // to resume a waiter that is not there yet.
        kernel::SysLock lock;
        mcu::spi_start_exchange(controller, n, send, receive, done, this);
        if (kernel::suspend(waiter, 20000) != kernel::kMsgOk) {
            // After a time-out the exchange is still under way as far as the controller knows; it
            // is aborted so that it no longer uses the caller's buffers or this object.
            mcu::spi_abort(controller);
            return 0;
        }
        return kernel::now_us() - start;
    }
};

TEST_F(Controllers, SpiTargetsAnswerOnlyWhileTheirChipSelectIsLow)
{
    EchoTarget a, b;
    mcu::host::spi_attach(1, cs_a, &a);
    mcu::host::spi_attach(1, cs_b, &b);
    std::vector<uint8_t> got;
    // The start values are the opposite of what is expected, so a thread that never gets this far
    // fails the checks below.
    uint64_t took = 0, timed_out = 1;
    threads.spawn("t", 100, [&] {
        Exchange x;
        // 2 MHz mode 3: 84 MHz / 2^(5 + 1) = 1.3125 MHz.
        mcu::spi_start(1, mcu::SpiConfig{cs_a, uint16_t(mcu::spi_divider_bits(5) | mcu::spi_mode_bits(3))});
        mcu::spi_select(1);
        const uint8_t out[3] = {1, 2, 3};
        uint8_t in[3] = {};
        took = x.run(1, 3, out, in);
        got.assign(in, in + 3);
        x.run(1, 1, nullptr, in);  // receive only: 0xFF goes out
        got.push_back(in[0]);
        mcu::spi_unselect(1);
        x.run(1, 2, out, in);  // nobody selected: the line floats high
        got.push_back(in[0]);
        mcu::host::spi_inject_timeouts(1, 1);
        timed_out = x.run(1, 1, out, in);
    });
    sim.run_for(100000);
    // 24 / 1.3125 MHz is 18.3 us, seen as 19 on the whole-microsecond clock.
    EXPECT_EQ(took, 19u) << "24 clocks at 1.3125 MHz";
    EXPECT_THAT(got, ElementsAre(0x00, 1, 2, 3, 0xFF));
    // Four bytes while selected (three, then the receive-only one), then the two sent after the
    // unselect. The exchange that timed out clocks nothing.
    EXPECT_EQ(a.log, "SxxxxD..");
    EXPECT_EQ(b.log, "......") << "it sees every clock, never selected";
    EXPECT_EQ(a.last, 0xFF);
    EXPECT_EQ(timed_out, 0u);
    const mcu::host::SpiStats stats = mcu::host::spi_stats(1);
    // 3 + 1 + 2 bytes in three exchanges; the one that timed out is not counted.
    EXPECT_EQ(stats.exchanges, 3u);
    EXPECT_EQ(stats.bytes, 6u);
    EXPECT_EQ(stats.clock_hz, 1312500u);
    EXPECT_EQ(stats.mode, 3);
}

// Accepts every address and byte and logs each bus event with one letter, so a test can compare
// the whole order of a transfer as a string.
struct Register final : mcu::host::I2cTarget {
    uint8_t value = 0x42;
    std::string log;
    bool start(bool read) override
    {
        log += read ? "R" : "W";
        return true;
    }
    bool write(uint8_t) override
    {
        log += "w";
        return true;
    }
    uint8_t read() override
    {
        log += "r";
        return value;
    }
    void stop() override { log += "P"; }
};

TEST_F(Controllers, I2cTransfersNacksAndTheLockAfterATimeOut)
{
    Register chip;
    mcu::host::i2c_attach(1, 0x50, &chip);
    const mcu::I2cConfig config{mcu::I2cMode::i2c, 100000, mcu::I2cDuty::standard};
    std::vector<std::string> results;
    threads.spawn("t", 100, [&] {
        // Writes each outcome as result/error bits@time in us, so that one list checks what was
        // returned, what was flagged and how long it took.
        auto note = [&](mcu::I2cResult r) {
            results.push_back(std::to_string(int(r)) + "/" + std::to_string(mcu::i2c_errors(1)) + "@" +
                              std::to_string(kernel::now_us()));
        };
        mcu::i2c_start(1, config);
        uint8_t reg = 0x10, value = 0;
        // One byte written and one read in a single transfer: the log shows "WwRrP", a second
        // start without a stop in between.
        note(mcu::i2c_master_transmit(1, 0x50, &reg, 1, &value, 1, 4));
        EXPECT_EQ(value, 0x42);
        note(mcu::i2c_master_receive(1, 0x51, &value, 1, 4));  // nobody there
        mcu::host::i2c_inject_timeouts(1, 1);
        note(mcu::i2c_master_receive(1, 0x50, &value, 1, 4));
        note(mcu::i2c_master_receive(1, 0x50, &value, 1, 4));  // locked until stopped
        mcu::i2c_soft_stop(1);
        mcu::i2c_start(1, config);
        note(mcu::i2c_master_receive(1, 0x50, &value, 1, 4));
    });
    sim.run_for(100000);
    // A clock is 10 us at 100 kHz, and a transfer takes 9 clocks a byte, address bytes included,
    // plus 2. Four bytes give 38 clocks or 380 us, the lone unanswered address 11 clocks or 110
    // us, and the last read 20 clocks or 200 us. The time-out of 4 adds 4000 us, and the locked
    // call returns without any time passing.
    EXPECT_THAT(results, ElementsAre("0/0@380", "-1/4@490", "-2/32@4490", "-1/1@4490", "0/0@4690"));
    // Neither the unanswered address, the time-out nor the locked call reaches the chip, so only
    // the first and last transfers are logged.
    EXPECT_EQ(chip.log, "WwRrPRrP");
}

TEST_F(Controllers, AHeldDataLineIsFreedByClockPulses)
{
    const mcu::Line scl = mcu::line(mcu::PORT_B, 6), sda = mcu::line(mcu::PORT_B, 7);
    mcu::host::i2c_route(1, scl, sda);
    EXPECT_EQ(mcu::line_read(sda), 1) << "pulled up";
    mcu::host::i2c_hold_sda_low(1, 3);
    EXPECT_EQ(mcu::line_read(sda), 0);
    threads.spawn("t", 100, [&] {
        mcu::line_set_mode(scl, mcu::MODE_OUTPUT);
        // Six toggles make three full clock pulses, just as many as the data line is held for, and
        // take 60 us of the 1000 us run below.
        for (int i = 0; i < 6; i++) {
            mcu::line_toggle(scl);
            kernel::sleep(10);
        }
    });
    sim.run_for(1000);
    EXPECT_EQ(mcu::line_read(sda), 1);
    EXPECT_FALSE(mcu::host::i2c_sda_held(1));
    EXPECT_EQ(mcu::host::i2c_stats(1).scl_pulses, 3u);
}

}  // namespace
