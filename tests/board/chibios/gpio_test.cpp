/*
 * Exercises the GPIO driver, and the PWM pulse reader that attaches to its pins, against simulated
 * pads and a simulated clock. The fixture plugs a driver into the HAL object; a test initialises
 * it, posts pad levels for chosen times and runs the simulation, which delivers the edges to
 * handlers that record or count them. Tests that need GPIO outputs or another pin configuration
 * set the links first and call init() afterwards. The flood tests add a guard thread and a burst
 * of edges, then follow the pin from shutdown through the wait to its retry.
 */
#include "board/chibios/gpio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <tuple>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "sim/pins/pulse_generator.h"
#include "tests/board/chibios/pins_test_support.h"

namespace {

using ::testing::ElementsAre;
using pins_testing::texts;

// In the driver's pin numbers, PA0 is 58, PA1 is 55, PB1 is 50 and PB3, the LED, is 0. PA1 and PB1
// are chosen because they have the same pad number on different ports.
constexpr mcu::Line PA0 = mcu::line(mcu::PORT_A, 0);
constexpr mcu::Line PA1 = mcu::line(mcu::PORT_A, 1);
constexpr mcu::Line PB1 = mcu::line(mcu::PORT_B, 1);
constexpr mcu::Line PB3 = mcu::line(mcu::PORT_B, 3);

// Outputs 1 (PB1) and 6 (PA1) are GPIOs, the others drive motors.
bool outputs_1_and_6_are_gpio(uint8_t channel)
{
    // Channels count from 0 and outputs from 1, so channel 0 is output 1 (pin 50) and channel 5 is
    // output 6 (pin 55).
    return channel == 0 || channel == 5;
}

// Board comes first among the bases, so the pad models are powered on and the simulation exists
// before the driver is built. Its destructor clears the HAL pointer that the constructor here
// sets.
struct Gpio : pins_testing::Board, ::testing::Test {
    ChibiOS::GPIO gpio;

    Gpio() { NV_HAL::get_HAL_mutable().gpio = &gpio; }

    void init_with_gpio_outputs()
    {
        gpio.set_links(ChibiOS::GPIO::Links{outputs_1_and_6_are_gpio, nullptr});
        gpio.init();
    }

    // Edges seen by a handler: (pin, level, time).
    std::vector<std::tuple<uint8_t, bool, uint32_t>> edges;
    void on_edge(uint8_t pin, bool level, uint32_t time) { edges.emplace_back(pin, level, time); }
    NV_HAL::GPIO::irq_handler_fn_t recorder()
    {
        return NV_HAL::GPIO::irq_handler_fn_t::bind<Gpio, &Gpio::on_edge>(this);
    }

    // The posted callbacks keep pointers to these elements until they fire. A deque leaves its
    // elements in place when it grows at the end; a vector could move them and leave the pointers
    // dangling.
    std::deque<std::pair<mcu::Line, uint8_t>> drives;
    void drive_at(uint64_t at_us, mcu::Line l, uint8_t level)
    {
        drives.emplace_back(l, level);
        // `at_us` is absolute simulated time while the clock takes a delay: 5000 requested at 4000
        // becomes 1000. It must not lie in the past, since the unsigned difference would wrap to a
        // huge delay.
        sim.clock().post_in(at_us - sim.now(), [](void *d) {
            auto &drive = *static_cast<std::pair<mcu::Line, uint8_t> *>(d);
            mcu::host::pin_drive(drive.first, drive.second);
        }, &drives.back());
    }
};

TEST_F(Gpio, PinTableAndItsAccessRules)
{
    // The pad is driven high so that the 0 read below comes from the access rule, not from a low
    // level.
    mcu::host::pin_drive(PB1, 1);
    gpio.init();  // no servo library: every output drives a motor
    EXPECT_EQ(gpio.read(50), 0) << "output 1 is a motor";
    EXPECT_FALSE(gpio.valid_pin(50));
    EXPECT_EQ(gpio.channel(50), nullptr);
    uint8_t servo = 0xFF;
    EXPECT_TRUE(gpio.pin_to_servo_channel(50, servo)) << "a disabled row still names its output";
    EXPECT_EQ(servo, 0);
    EXPECT_FALSE(gpio.pin_to_servo_channel(0, servo)) << "the LED has no output";
    EXPECT_TRUE(gpio.valid_pin(0));
    EXPECT_TRUE(gpio.valid_pin(58));
    EXPECT_FALSE(gpio.valid_pin(7));
    EXPECT_EQ(gpio.read(7), 0);

    // The second init() applies the new links to the same driver, so pins 50 and 55 become usable
    // while 51 stays a motor output.
    init_with_gpio_outputs();
    EXPECT_EQ(gpio.read(50), 1) << "output 1 as GPIO reads PB1";
    EXPECT_TRUE(gpio.valid_pin(55));
    EXPECT_FALSE(gpio.valid_pin(51));

    // The caller owns the returned object, hence the delete at the end of the test.
    NV_HAL::DigitalSource *led = gpio.channel(0);
    ASSERT_NE(led, nullptr);
    led->mode(1);
    led->write(1);
    EXPECT_EQ(mcu::line_read(PB3), 1);
    led->toggle();
    EXPECT_EQ(led->read(), 0);
    delete led;
}

TEST_F(Gpio, PinModesReadBack)
{
    gpio.init();
    uint32_t mode = 0;
    gpio.pinMode(0, 1);
    ASSERT_TRUE(gpio.get_mode(0, mode));
    EXPECT_EQ(mode, mcu::MODE_OUTPUT);
    gpio.write(0, 1);
    EXPECT_EQ(mcu::line_read(PB3), 1);

    // An open-drain output stays open drain; an input keeps its pull.
    const uint32_t open_drain = mcu::MODE_OUTPUT | mcu::MODE_OPEN_DRAIN | mcu::MODE_SPEED_HIGH;
    gpio.set_mode(0, open_drain);
    gpio.pinMode(0, 1);
    ASSERT_TRUE(gpio.get_mode(0, mode));
    EXPECT_EQ(mode, open_drain);
    gpio.set_mode(0, mcu::MODE_INPUT | mcu::MODE_PULL_DOWN);
    gpio.pinMode(0, 0);
    ASSERT_TRUE(gpio.get_mode(0, mode));
    EXPECT_EQ(mode, mcu::MODE_INPUT | mcu::MODE_PULL_DOWN);
    // Analog is neither an output nor an input with a pull, so nothing of it survives the change
    // to input.
    gpio.set_mode(0, mcu::MODE_ANALOG);
    gpio.pinMode(0, 0);
    ASSERT_TRUE(gpio.get_mode(0, mode));
    EXPECT_EQ(mode, mcu::MODE_INPUT) << "anything else becomes a plain input";
    EXPECT_FALSE(gpio.get_mode(50, mode)) << "a motor output is not a pin";

    // Writing an input selects its pull instead of driving it.
    gpio.pinMode(58, 0);
    // Nothing drives PA0 here, so the level read back is the pull's. The latch staying 0 shows
    // that the write did not go to the output register.
    gpio.write(58, 1);
    ASSERT_TRUE(gpio.get_mode(58, mode));
    EXPECT_EQ(mode, mcu::MODE_INPUT | mcu::MODE_PULL_UP);
    EXPECT_EQ(mcu::line_read_latch(PA0), 0);
    EXPECT_EQ(gpio.read(58), 1);
    gpio.write(58, 0);
    EXPECT_EQ(gpio.read(58), 0);
}

TEST_F(Gpio, LineEventsWithEdgeSelectionOnePerPadNumber)
{
    init_with_gpio_outputs();
    gpio.pinMode(58, 0);
    const uint32_t t0 = NV_HAL::micros();  // the 32-bit clock runs on from earlier boots
    EXPECT_FALSE(gpio.attach_interrupt(58, recorder(), NV_HAL::GPIO::INTERRUPT_NONE));
    // Of the three level changes, only those at 1000 and 3000 rise; the fall at 2000 must not
    // reach the handler.
    ASSERT_TRUE(gpio.attach_interrupt(58, recorder(), NV_HAL::GPIO::INTERRUPT_RISING));
    drive_at(1000, PA0, 1);
    drive_at(2000, PA0, 0);
    drive_at(3000, PA0, 1);
    sim.run_for(4000);
    EXPECT_THAT(edges, ElementsAre(std::make_tuple(58, true, t0 + 1000), std::make_tuple(58, true, t0 + 3000)));

    edges.clear();
    // Attaching again without a detach replaces the edge selection on the same pin.
    ASSERT_TRUE(gpio.attach_interrupt(58, recorder(), NV_HAL::GPIO::INTERRUPT_BOTH));
    drive_at(5000, PA0, 0);
    sim.run_for(2000);
    EXPECT_THAT(edges, ElementsAre(std::make_tuple(58, false, t0 + 5000)));

    // PA1 and PB1 share pad number 1: only one of them can interrupt.
    ASSERT_TRUE(gpio.attach_interrupt(55, recorder(), NV_HAL::GPIO::INTERRUPT_BOTH));
    EXPECT_FALSE(gpio.attach_interrupt(50, recorder(), NV_HAL::GPIO::INTERRUPT_BOTH));
    ASSERT_TRUE(gpio.detach_interrupt(55));
    EXPECT_TRUE(gpio.attach_interrupt(50, recorder(), NV_HAL::GPIO::INTERRUPT_FALLING));
    edges.clear();
    // Three edges, one event: PA1 was detached, the rise of PB1 is filtered out by the falling
    // selection, and its fall at +30 is reported as pin 50.
    drive_at(sim.now() + 10, PA1, 1);
    drive_at(sim.now() + 20, PB1, 1);
    drive_at(sim.now() + 30, PB1, 0);
    sim.run_for(100);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(std::get<0>(edges[0]), 50);

    // A plain function handler.
    static int plain_calls;
    // A plain handler is a captureless function and can only count in a static, which outlives the
    // test and so needs the reset.
    plain_calls = 0;
    ASSERT_TRUE(gpio.attach_interrupt(58, NV_HAL::GPIO::irq_handler_plain_t([] { plain_calls++; }),
                                      NV_HAL::GPIO::INTERRUPT_BOTH));
    drive_at(sim.now() + 10, PA0, 1);
    sim.run_for(100);
    EXPECT_EQ(plain_calls, 1);
}

TEST_F(Gpio, WaitPinReturnsOnTheEdgeOrAfterTheClampedTimeout)
{
    gpio.init();
    gpio.pinMode(58, 0);
    std::vector<std::string> log;
    threads.spawn("waiter", 100, [&] {
        const uint64_t t0 = NV_HAL::micros64();
        const bool edge = gpio.wait_pin(58, NV_HAL::GPIO::INTERRUPT_RISING, 1000000);
        log.push_back(std::to_string(edge) + " after " + std::to_string(NV_HAL::micros64() - t0));
        const uint64_t t1 = NV_HAL::micros64();
        // PA0 is still high from the first wait, so no rising edge can come and the full clamped
        // time passes: 30,000 us instead of the 1,000,000 asked for.
        const bool late = gpio.wait_pin(58, NV_HAL::GPIO::INTERRUPT_RISING, 1000000);
        log.push_back(std::to_string(late) + " after " + std::to_string(NV_HAL::micros64() - t1));
        log.push_back(std::to_string(gpio.wait_pin(58, NV_HAL::GPIO::INTERRUPT_RISING, 0)));
    });
    drive_at(500, PA0, 1);
    sim.run_for(100000);
    EXPECT_THAT(log, ElementsAre("1 after 500", "0 after 30000", "0"));
    EXPECT_FALSE(mcu::line_event_enabled(PA0)) << "waiting leaves the pin detached";
}

// Starts each test at 100 ms with pin 58 attached and the guard running, so the flood fills one
// guard window exactly.
struct Flood : Gpio {
    uint32_t served = 0;
    void count(uint8_t, bool, uint32_t) { served++; }

    void SetUp() override
    {
        gpio.init();
        gpio.pinMode(58, 0);
        ASSERT_TRUE(gpio.attach_interrupt(
            58, NV_HAL::GPIO::irq_handler_fn_t::bind<Flood, &Flood::count>(this), NV_HAL::GPIO::INTERRUPT_BOTH));
        // The monitor's flood guard every 100 ms.
        every("monitor", 183, 50000, [this, n = 0]() mutable {
            if (++n % 2 == 0) {
                gpio.timer_tick();
            }
        });
        sim.run_for(100000);  // the first window starts with a full quota
    }

    // 20,000 edges in the next 100 ms.
    sim::pins::PulseGenerator generator{PA0};
    // 10,000 pulses have two edges each, and 20,000 edges at 5 us apart last 100 ms.
    void flood() { generator.play(sim::pins::square_wave(5, 10000)); }
};

TEST_F(Flood, DisablesThePinRetriesTenSecondsLaterWhenDisarmed)
{
    flood();
    // Stops at 199 ms, just before the next guard tick. The quota ran out near 150 ms, so the pin
    // is already off although nothing has been reported.
    sim.run_for(99000);
    EXPECT_EQ(served, 9999u) << "the 10,000th edge of the window disables the pin";
    EXPECT_FALSE(mcu::line_event_enabled(PA0));
    char reason[50] = {};
    EXPECT_TRUE(gpio.arming_checks(sizeof(reason), reason)) << "noticed only by the next guard tick";

    sim.run_for(101000);  // the guard tick at 200 ms
    EXPECT_THAT(texts(), ElementsAre("3 ISR flood on pin 58"));
    EXPECT_FALSE(gpio.arming_checks(sizeof(reason), reason));
    EXPECT_STREQ(reason, "Pin 58 disabled (ISR flood)");

    // Ends at 10.1 s; the flood was noticed at 0.2 s, so the retry is due at 10.2 s, inside the
    // next run.
    sim.run_for(9800000);
    EXPECT_EQ(texts().size(), 1u) << "still waiting 9.9 s after the flood was noticed";
    sim.run_for(200000);
    EXPECT_THAT(texts(), ElementsAre("3 ISR flood on pin 58", "5 Retrying pin 58 after ISR flood"));
    EXPECT_TRUE(gpio.arming_checks(sizeof(reason), reason));

    served = 0;
    generator.play(sim::pins::square_wave(1000, 5));
    sim.run_for(20000);
    EXPECT_EQ(served, 10u) << "the retried pin serves edges again";
}

TEST_F(Flood, ArmedRaisesTheInternalErrorAndHoldsThePinOff)
{
    hal.util->set_soft_armed(true);
    // Compared as a difference, so errors raised by earlier tests do not matter.
    const uint32_t before = NV::internalerror().count();
    flood();
    sim.run_for(200000);
    EXPECT_THAT(texts(), ElementsAre("3 ISR flood on pin 58"));
    EXPECT_EQ(NV::internalerror().count(), before + 1);
    EXPECT_NE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::gpio_isr), 0u);

    sim.run_for(20000000);
    EXPECT_EQ(texts().size(), 1u) << "never retried while armed";
    char reason[50] = {};
    EXPECT_FALSE(gpio.arming_checks(sizeof(reason), reason));

    hal.util->set_soft_armed(false);
    // Long enough for a whole ten-second wait plus two guard ticks, so the check holds even if the
    // wait only starts at disarming.
    sim.run_for(10200000);
    EXPECT_EQ(texts().back(), "5 Retrying pin 58 after ISR flood");
}

TEST_F(Gpio, AlternateConfigurationMovesSerialPort2PinsToI2CBus2)
{
    constexpr mcu::Line PB10 = mcu::line(mcu::PORT_B, 10);
    constexpr mcu::Line PB11 = mcu::line(mcu::PORT_B, 11);
    gpio.init();
    EXPECT_EQ(gpio.resolve_alt_config(PB10, ChibiOS::GPIO::UART_TX, 2), PB10);

    // The second link supplies the number of the alternate configuration, here 1. The serial
    // functions then lose their pins and the I2C functions gain them, even when asked with no
    // line.
    gpio.set_links(ChibiOS::GPIO::Links{nullptr, [] { return uint8_t(1); }});
    gpio.init();
    EXPECT_EQ(gpio.resolve_alt_config(PB10, ChibiOS::GPIO::UART_TX, 2), mcu::kNoLine);
    EXPECT_EQ(gpio.resolve_alt_config(PB11, ChibiOS::GPIO::UART_RX, 2), mcu::kNoLine);
    EXPECT_EQ(gpio.resolve_alt_config(mcu::kNoLine, ChibiOS::GPIO::I2C_SCL, 2), PB10);
    EXPECT_EQ(gpio.resolve_alt_config(mcu::kNoLine, ChibiOS::GPIO::I2C_SDA, 2), PB11);
    EXPECT_EQ(gpio.resolve_alt_config(PB3, ChibiOS::GPIO::OTHER, 0), PB3);
    EXPECT_EQ(mcu::line_read_mode(PB10), mcu::mode_alternate(4) | mcu::MODE_OPEN_DRAIN | mcu::MODE_SPEED_HIGH);
}

TEST_F(Gpio, PwmSourceWidthsAndAverages)
{
    init_with_gpio_outputs();
    NV_HAL::PWMSource source;
    EXPECT_FALSE(source.set_pin(-1, "Test"));
    ASSERT_TRUE(source.set_pin(58, "Test"));
    EXPECT_TRUE(source.set_pin(58, "Test")) << "the same pin again";
    EXPECT_EQ(source.get_pwm_avg_us(), 0) << "no pulse yet";

    sim::pins::PulseGenerator generator(PA0);
    // High times of 1000, 1500 and 2000 us: the last is the latest width, and their mean is 4500 /
    // 3 = 1500. The train takes 6100 us, well within the run.
    generator.play(sim::pins::Train{{0, 100}, {1, 1000}, {0, 500}, {1, 1500}, {0, 500}, {1, 2000}, {0, 500}});
    sim.run_for(10000);
    EXPECT_EQ(source.get_pwm_us(), 2000);
    EXPECT_EQ(source.get_pwm_us(), 0) << "cleared by reading";
    // Reading the latest width above did not disturb the average, which is kept and cleared
    // separately.
    EXPECT_EQ(source.get_pwm_avg_us(), 1500);
    EXPECT_EQ(source.get_pwm_avg_us(), 0) << "no pulse since the last average";

    // PA1 (pin 55) shares its pad number with PB1: attaching there fails, with a text.
    ASSERT_TRUE(gpio.attach_interrupt(50, recorder(), NV_HAL::GPIO::INTERRUPT_BOTH));
    EXPECT_FALSE(source.set_pin(55, "Test"));
    EXPECT_THAT(texts(), ElementsAre("4 Test: Failed to attach interrupt to 55"));
    EXPECT_FALSE(mcu::line_event_enabled(PA0)) << "the old pin was detached";
}

}  // namespace
