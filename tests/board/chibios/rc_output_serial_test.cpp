/*
 * Drives LED strings and a half-duplex serial link through the motor outputs and checks what
 * attached device models see. LED tests prepare a string length, set colours and send, after which
 * the LED thread puts the picture on the pins for the probes to decode. Serial tests take an
 * output over with serial_setup_output, exchange bytes with a bootloader model or a generated
 * waveform, and give it back with serial_end. Setup, exchange and end run in one main-thread body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mcu/gpio.h"
#include "sim/outputs/esc_bootloader.h"
#include "sim/pins/pulse_generator.h"
#include "tests/board/chibios/rc_output_fixture.h"

namespace rcout_test {
namespace {

using ::testing::ElementsAre;
using sim::outputs::Device;
using sim::outputs::Rgb;

// The lock keeps the thread registry from changing during the walk and is released on either
// return.
bool thread_exists(const char *name)
{
    kernel::SysLock lock;
    for (kernel::Thread *t = kernel::registry_first(); t != nullptr; t = kernel::registry_next(t)) {
        if (strcmp(kernel::thread_name(t), name) == 0) {
            return true;
        }
    }
    return false;
}

// Wraps setting a colour and sending in main-thread calls.
class SerialLedTest : public RCOutputTest {
protected:
    // Returns the driver's answer; it is false for a string that was not prepared or an index past
    // its end. An index of -1 sets all LEDs of the string.
    bool set(uint8_t chan, int8_t led, Rgb c)
    {
        bool ok = false;
        on_main([&] { ok = out->set_serial_led_rgb_data(chan, led, c.red, c.green, c.blue); });
        return ok;
    }
    void send(uint8_t chan)
    {
        // The LED thread does the sending, so 20 ms are allowed for the picture to reach the pins.
        on_main([&] { out->serial_led_send(chan); }, 20000);
    }
};

TEST_F(SerialLedTest, NeoPixelStringsInBothColourOrders)
{
    // Each probe decodes in one colour order, so a string sent in the wrong order would show red
    // and green swapped.
    probes.attach(3, Device::neopixel_grb);
    probes.attach(6, Device::neopixel_rgb);
    start_all();
    EXPECT_FALSE(thread_exists("led"));
    bool prepared = false;
    on_main([&] {
        // Outputs 3 and 6 belong to different timer groups, which is why they can have different
        // lengths and colour orders.
        prepared = out->set_serial_led_num_LEDs(3, 3, Mode::MODE_NEOPIXEL) &&
                   out->set_serial_led_num_LEDs(6, 2, Mode::MODE_NEOPIXELRGB);
    });
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(set(3, 0, {255, 0, 0}));
    EXPECT_TRUE(set(3, 1, {0, 128, 0}));
    EXPECT_TRUE(set(3, 2, {1, 2, 3}));
    EXPECT_TRUE(set(6, -1, {10, 20, 30}));
    EXPECT_TRUE(thread_exists("led")) << "created with the first LED mode";
    send(3);
    send(6);
    EXPECT_THAT(probes.led_colours(3), ElementsAre(Rgb{255, 0, 0}, Rgb{0, 128, 0}, Rgb{1, 2, 3}));
    // The single call with index -1 has filled both LEDs.
    EXPECT_THAT(probes.led_colours(6), ElementsAre(Rgb{10, 20, 30}, Rgb{10, 20, 30}));
    EXPECT_EQ(banner(), "RCOut: PWM:1-3 NeoP:4-6 NeoP:7-8") << "the two colour orders are two modes";
    // Two strings were prepared, but they share one LED thread.
    EXPECT_EQ(links.led_threads, 1);

    // A new picture: LEDs not set again go dark.
    EXPECT_TRUE(set(3, 1, {7, 7, 7}));
    send(3);
    EXPECT_THAT(probes.led_colours(3), ElementsAre(Rgb{0, 0, 0}, Rgb{7, 7, 7}, Rgb{0, 0, 0}));
    // Nothing changed: nothing sent.
    const uint32_t updates = probes.led_updates(3);
    // Sending cleared the picture but no LED was set since, so the update count must not move.
    send(3);
    EXPECT_EQ(probes.led_updates(3), updates);
}

TEST_F(SerialLedTest, ProfiLedStringWithClockAndPadding)
{
    probes.attach(0, Device::profiled, 1);
    start_all();
    bool prepared = false;
    // Data goes out on output 0, and the mask names output 1 as the clock, which matches the probe
    // attached above.
    on_main([&] { prepared = out->set_serial_led_num_LEDs(0, 10, Mode::MODE_PROFILED, 1u << 1); });
    ASSERT_TRUE(prepared);
    for (int8_t i = 0; i < 10; i++) {
        ASSERT_TRUE(set(0, i, {uint8_t(i), uint8_t(100 + i), uint8_t(200 + i)}));
    }
    send(0);
    const std::vector<Rgb> &leds = probes.led_colours(0);
    ASSERT_EQ(leds.size(), 10u) << "the two padding frames carry no start bit";
    for (uint8_t i = 0; i < 10; i++) {
        EXPECT_EQ(leds[i], (Rgb{i, uint8_t(100 + i), uint8_t(200 + i)}));
    }
    // Prepared for 12 LEDs: one empty slot, 25 bits for each of 12, 8 empty slots.
    const mcu::host::TimerState &tim1 = mcu::host::timer_state(1);
    // Counter frequency divided by period is the bit rate. It may be off by 15 percent, since the
    // period is a whole number of ticks.
    EXPECT_NEAR(double(tim1.config.counter_hz) / tim1.period, 1500000.0, 1500000.0 * 0.15);
    // Ten LEDs were asked for, yet index 11 is accepted and 12 refused, so the padded length of 12
    // is the one that limits the index.
    EXPECT_TRUE(set(0, 11, {1, 1, 1}));
    EXPECT_FALSE(set(0, 12, {1, 1, 1}));
}

TEST_F(SerialLedTest, RefusalsAndLimits)
{
    bool result = true;
    on_main([&] { result = out->set_serial_led_num_LEDs(3, 4, Mode::MODE_NEOPIXEL); });
    EXPECT_FALSE(result) << "before init";
    start_all();
    // From here on the driver is initialised, so each refusal is due to the argument under test.
    on_main([&] { result = out->set_serial_led_num_LEDs(3, 0, Mode::MODE_NEOPIXEL); });
    EXPECT_FALSE(result);
    on_main([&] { result = out->set_serial_led_num_LEDs(12, 4, Mode::MODE_NEOPIXEL); });
    EXPECT_FALSE(result) << "no such output";
    on_main([&] { result = out->set_serial_led_num_LEDs(3, 4, Mode::MODE_PWM_DSHOT150); });
    EXPECT_FALSE(result) << "not an LED mode";
    EXPECT_FALSE(set(3, 0, {1, 2, 3})) << "not prepared";
    // None of the calls so far has prepared a string, so the LED thread does not exist yet.
    on_main([&] { result = out->serial_led_send(3); });
    EXPECT_FALSE(result) << "no LED thread yet";

    on_main([&] { result = out->set_serial_led_num_LEDs(3, 4, Mode::MODE_NEOPIXEL); });
    EXPECT_TRUE(set(3, 0, {1, 2, 3}));
    // Outputs 3 and 4 share a timer group and so one string length: 8 LEDs clash with the 4
    // already set up, while 4 are accepted below.
    on_main([&] { result = out->set_serial_led_num_LEDs(4, 8, Mode::MODE_NEOPIXEL); });
    EXPECT_FALSE(result) << "a running string keeps its length";
    on_main([&] { result = out->set_serial_led_num_LEDs(4, 4, Mode::MODE_NEOPIXEL); });
    EXPECT_TRUE(result) << "the same string on another output of the group";
}

// ---------------------------------------------------------------------------------
// Serial on a motor pin

constexpr uint32_t BAUD = 19200;
const uint8_t BOOT_INIT[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7D};

// Puts a bootloader model on output 0, which listens and answers at the same baud rate the tests
// use.
class SerialOutputTest : public RCOutputTest {
protected:
    SerialOutputTest() : esc(probes, 0, BAUD) {}
    sim::outputs::EscBootloader esc;
};

TEST_F(SerialOutputTest, BootloaderExchangeOnAMotorPin)
{
    start_all();
    write_all(1500);
    std::vector<uint8_t> identity(8);
    // 16 data bytes, two CRC bytes and one acknowledge byte.
    std::vector<uint8_t> data(16 + 3);
    uint16_t got_identity = 0, got_data = 0;
    kernel::Priority during = 0, after = 0;
    // Marks the first and the last byte of the block to be read: 0x7C00 + 15 = 0x7C0F.
    esc.memory[0x7C00] = 0xAB;
    esc.memory[0x7C0F] = 0xCD;
    // A failed ASSERT leaves only this body and not the test, so the results are kept in locals
    // and checked again afterwards. At 19200 baud a byte of ten bits takes about 521 us, so the
    // time allowed is far more than the exchange needs.
    on_main(
        [&] {
            ASSERT_TRUE(out->serial_setup_output(0, BAUD, ALL_OUTPUTS));
            ASSERT_TRUE(out->serial_setup_output(0, BAUD, ALL_OUTPUTS));  // set up again for the next ESC
            // Read between setup and end to catch the raised priority, which serial_end has to put
            // back.
            during = kernel::running_priority(kernel::self());
            ASSERT_TRUE(out->serial_write_bytes(BOOT_INIT, sizeof(BOOT_INIT)));
            got_identity = out->serial_read_bytes(identity.data(), uint16_t(identity.size()));
            // Set the address, then read 16 bytes, each command with its CRC.
            uint8_t address[6] = {0xFF, 0x00, 0x7C, 0x00};
            // The CRC covers the four command bytes and follows them with its low byte first.
            uint16_t crc = sim::outputs::EscBootloader::crc16_arc(address, 4);
            address[4] = uint8_t(crc), address[5] = uint8_t(crc >> 8);
            uint8_t ack = 0;
            ASSERT_TRUE(out->serial_write_bytes(address, 6));
            ASSERT_EQ(out->serial_read_bytes(&ack, 1), 1);
            EXPECT_EQ(ack, 0x30);
            // The second byte is the number of bytes wanted; the last two are filled with the CRC
            // below.
            uint8_t read[4] = {0x03, 16};
            crc = sim::outputs::EscBootloader::crc16_arc(read, 2);
            read[2] = uint8_t(crc), read[3] = uint8_t(crc >> 8);
            ASSERT_TRUE(out->serial_write_bytes(read, 4));
            got_data = out->serial_read_bytes(data.data(), uint16_t(data.size()));
            out->serial_end();
            after = kernel::running_priority(kernel::self());
        },
        400000);
    EXPECT_EQ(during, kernel::kHighestPriority);
    // 180 is the priority on_main starts its thread with.
    EXPECT_EQ(after, 180);
    // The ten extra bytes are the six of the address command and the four of the read command.
    EXPECT_EQ(esc.received().size(), sizeof(BOOT_INIT) + 10);
    ASSERT_EQ(got_identity, 8);
    EXPECT_THAT(identity, ElementsAre('4', '7', '1', 0x69, 0xE8, 0xB1, 0x06, 0x30));
    ASSERT_EQ(got_data, 19);
    EXPECT_EQ(data[0], 0xAB);
    EXPECT_EQ(data[15], 0xCD);
    const uint16_t crc = sim::outputs::EscBootloader::crc16_arc(data.data(), 16);
    // The answer carries its CRC low byte first, like the commands.
    EXPECT_EQ(data[16], uint8_t(crc));
    EXPECT_EQ(data[17], uint8_t(crc >> 8));
    EXPECT_EQ(data[18], 0x30);
    ASSERT_FALSE(probes.serial_bytes(0).empty());
    EXPECT_EQ(probes.serial_bytes(0)[0].baud, BAUD);

    // The outputs are back to PWM.
    write_all(1400);
    // Output 3 is in another timer group than the serial pin, but the setup named all outputs, so
    // it has to recover as well.
    EXPECT_DOUBLE_EQ(probes.pulse(3).width_us, 1400.0);
    EXPECT_DOUBLE_EQ(probes.pulse(0).frequency_hz, 50.0);
}

TEST_F(SerialOutputTest, ByteWithBadStopBitEndsTheRead)
{
    start_all();
    // 1000000 / 19200 is 52.08, cut to 52 us. Over the ten bits of a byte the error is below 1 us,
    // so sampling is not affected.
    const uint32_t bit = 1000000 / BAUD;
    // 0x55 framed correctly, then 0x0F with its stop bit low.
    sim::pins::Train train = {{1, 500}};
    // A low start bit, eight data bits with the lowest first, then the stop bit at the given
    // level.
    auto add_byte = [&](uint8_t value, uint8_t stop) {
        train.push_back({0, bit});
        for (int b = 0; b < 8; b++) {
            train.push_back({uint8_t((value >> b) & 1), bit});
        }
        train.push_back({stop, bit});
    };
    add_byte(0x55, 1);
    add_byte(0x0F, 0);
    train.push_back({1, 2000});
    sim::pins::PulseGenerator line(sim::outputs::output_line(0));
    uint8_t buf[4] = {};
    // Preset to a count that a read of four bytes cannot return, so a body that never got to the
    // read would fail the check.
    uint16_t n = 99;
    on_main(
        [&] {
            ASSERT_TRUE(out->serial_setup_output(0, BAUD, TIM1_OUTPUTS));
            // Played only after setup, when the output already listens; the 500 us of idle level
            // come before the first start bit.
            line.play(train);
            // Four bytes are wanted, but the low stop bit of the second one ends the read with the
            // one good byte.
            n = out->serial_read_bytes(buf, 4);
            out->serial_end();
        },
        100000);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buf[0], 0x55);
}

TEST_F(SerialOutputTest, LastByteEndingHighIsReadInFull)
{
    start_all();
    const uint32_t bit = 1000000 / BAUD;
    // The line rises after the start bit and stays high for eight data bits and the stop bit, nine
    // bits in all. No further edge marks the end of the byte, so the reader has to complete it by
    // time.
    sim::pins::Train train = {{1, 300}, {0, bit}, {1, 9 * bit}, {1, 1000}};  // 0xFF: one edge after the start
    sim::pins::PulseGenerator line(sim::outputs::output_line(0));
    uint8_t buf[2] = {};
    uint16_t n = 0;
    on_main(
        [&] {
            ASSERT_TRUE(out->serial_setup_output(0, BAUD, TIM1_OUTPUTS));
            line.play(train);
            // Asks for one byte more than is sent, so the read also has to give up on the second.
            n = out->serial_read_bytes(buf, 2);
            out->serial_end();
        },
        100000);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buf[0], 0xFF);
}

TEST_F(SerialOutputTest, BrushedGroupRefusesSerial)
{
    start_all();
    bool ok = true;
    on_main([&] {
        out->set_output_mode(TIM8_OUTPUTS, Mode::MODE_PWM_BRUSHED);
        // Output 6 belongs to the group just set to brushed mode, so the setup has to be refused.
        ok = out->serial_setup_output(6, BAUD, ALL_OUTPUTS);
    });
    EXPECT_FALSE(ok);
    uint8_t b = 0;
    // With || the read is tried only if the write was refused, and ok ends up false only if both
    // were.
    on_main([&] { ok = out->serial_write_bytes(&b, 1) || out->serial_read_bytes(&b, 1) != 0; });
    EXPECT_FALSE(ok) << "serial output is off";
}

}  // namespace
}  // namespace rcout_test
