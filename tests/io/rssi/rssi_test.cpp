// Receiver signal strength on the host board from each source: a voltage on an analog
// pin, an RC channel, the receiver protocol, pulses on a GPIO pin and the telemetry
// radio's reports; the scaling of both ranges, the RSSI record and the singleton.
#include <gtest/gtest.h>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/host/gpio_model.h"
#include "sim/pins/pulse_generator.h"
#include "tests/io/camera/peripheral_rig.h"

namespace {

using namespace peripheral_test;

// Analog pin 12 is the second battery's voltage sense on PC2.
constexpr uint8_t ANALOG_PIN = 12;
const mcu::Line ANALOG_LINE = mcu::line(mcu::PORT_C, 2);
// Output 6's pin is PA1.
const mcu::Line OUTPUT6_LINE = mcu::line(mcu::PORT_A, 1);

TEST(Rssi, ScalesEitherWayRoundAndClamps)
{
    struct Case {
        float value, low, high, expected;
    };
    // The result is the value's share of the way from low to high, so a low above the high simply
    // turns the direction round: 1.65 in 3.3..0 is -1.65 / -3.3 = 0.5. Values outside end at 0 or
    // 1, and a range without width gives 0, even for a value equal to both ends.
    const Case cases[] = {
        {0.0f, 3.3f, 0.0f, 1.0f},    {3.3f, 3.3f, 0.0f, 0.0f},   {1.65f, 3.3f, 0.0f, 0.5f},
        {-1.0f, 3.3f, 0.0f, 1.0f},   {5.0f, 3.3f, 0.0f, 0.0f},   {1500, 1000, 2000, 0.5f},
        {900, 1000, 2000, 0.0f},     {2100, 1000, 2000, 1.0f},   {1.0f, 2.0f, 2.0f, 0.0f},
        {2.0f, 2.0f, 2.0f, 0.0f},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(NV_RSSI::scale_and_constrain_float_rssi(c.value, c.low, c.high), c.expected, 1e-5f)
            << c.value << " in " << c.low << ".." << c.high;
    }
}

TEST(Rssi, AnalogPinWithAnInvertedRange)
{
    // The low end is 3.3 V and the high end 0 V, so a falling voltage means a stronger signal.
    const Params params = {{"RSSI_TYPE", 1}, {"RSSI_ANA_PIN", ANALOG_PIN}, {"RSSI_PIN_LOW", 3.3f}, {"RSSI_PIN_HIGH", 0}};
    on_board(params, [](Rig &rig) {
        const struct {
            float volts, rssi;
        } steps[] = {{0.0f, 1.0f}, {3.3f, 0.0f}, {1.65f, 0.5f}};
        for (const auto &s : steps) {
            mcu::host::pin_set_voltage(ANALOG_LINE, s.volts);
            rig.run_ms(100);
            rig.rssi.read_receiver_rssi();  // the samples of the old voltage
            rig.run_ms(50);
            EXPECT_NEAR(rig.rssi.read_receiver_rssi(), s.rssi, 0.002f) << s.volts << " V";
        }
        // An analog voltage says nothing about link quality, and -1 is how that is told apart from
        // a quality of 0.
        EXPECT_EQ(rig.rssi.read_receiver_link_quality(), -1.0f);
        // The pin is changed while running, so this also shows that the parameter is looked at
        // again on a later read and not just at start-up.
        Rig::set("RSSI_ANA_PIN", 14);
        EXPECT_EQ(rig.rssi.read_receiver_rssi(), 0.0f) << "not an analog input";
    });
}

TEST(Rssi, RcChannelAndReceiverProtocol)
{
    on_board({{"RSSI_TYPE", 2}, {"RSSI_CHANNEL", 8}}, [](Rig &rig) {
        // 1750 lies three quarters of the way from 1000 to 2000, hence 0.75.
        rig.frame_with({{8, 1750}});
        EXPECT_NEAR(rig.rssi.read_receiver_rssi(), 0.75f, 1e-5f);
        // Channels outside the receiver's sixteen and the unset 0 both read as no signal instead
        // of failing.
        Rig::set("RSSI_CHANNEL", 17);
        EXPECT_EQ(rig.rssi.read_receiver_rssi(), 0.0f) << "no such channel";
        Rig::set("RSSI_CHANNEL", 0);
        EXPECT_EQ(rig.rssi.read_receiver_rssi(), 0.0f) << "no channel chosen";

        Rig::set("RSSI_TYPE", 3);
        // The receiver's own scale ends at 255, so 51 / 255 = 0.2. A report of -1, no value, gives
        // the same 0 as a real 0. Full strength comes between the two, so the 0 after it is a
        // fresh reading and not a left-over.
        const struct {
            int16_t reported;
            float rssi;
        } reports[] = {{-1, 0.0f}, {255, 1.0f}, {0, 0.0f}, {51, 0.2f}};
        for (const auto &r : reports) {
            rig.receiver.rssi = r.reported;
            // The report is set first and a frame sent after it, with no channel changed, so that
            // the reading below belongs to this row.
            rig.frame_with({});
            EXPECT_NEAR(rig.rssi.read_receiver_rssi(), r.rssi, 1e-5f) << r.reported;
        }
        // The test sets no link quality of its own; 95 is what the rig's receiver gives.
        EXPECT_EQ(rig.rssi.read_receiver_link_quality(), 95.0f);
    });
}

TEST(Rssi, PwmPinKeepsItsLastValueForASecond)
{
    // For this type RSSI_ANA_PIN names a GPIO pin. Function -1 frees output 6 from servo use so
    // that its pin can take the pulses.
    const Params params = {{"RSSI_TYPE", 4}, {"RSSI_ANA_PIN", OUTPUT6_PIN}, {"SERVO6_FUNCTION", -1}};
    on_board(params, [](Rig &rig) {
        EXPECT_EQ(rig.rssi.read_receiver_rssi(), 0.0f) << "no pulse yet";
        sim::pins::PulseGenerator generator(OUTPUT6_LINE);
        // 1600 us high and 18400 us low make a 20 ms period. The strength comes from the high time
        // alone: (1600 - 1000) / 1000 = 0.6.
        generator.play({{1, 1600}, {0, 18400}}, true);
        rig.run_ms(100);
        EXPECT_NEAR(rig.rssi.read_receiver_rssi(), 0.6f, 0.002f);
        generator.stop();
        // The pin is held low once the generator stops, so no further edge can count as a pulse.
        mcu::host::pin_drive(OUTPUT6_LINE, 0);
        rig.run_ms(100);
        // The last pulse is already some 100 ms old here. The reads in the loop therefore stay
        // below 1 s after it, and the 300 ms that follow the loop take the age well past 1 s.
        const uint64_t gone_ms = NV_HAL::millis64();
        // Read at the vehicle's 10 Hz: the value holds 1 s after the last pulse, then 0.
        while (NV_HAL::millis64() < gone_ms + 800) {
            EXPECT_NEAR(rig.rssi.read_receiver_rssi(), 0.6f, 0.002f);
            rig.run_ms(100);
        }
        rig.run_ms(300);
        EXPECT_EQ(rig.rssi.read_receiver_rssi(), 0.0f);
    });
}

TEST(Rssi, TelemetryRadioReportsAndTheRecord)
{
    on_board({{"RSSI_TYPE", 5}}, [](Rig &rig) {
        // Packs a report as the radio would send it and hands it to the first telemetry channel,
        // so the value takes the same way in as a received message.
        const auto radio_status = [&](uint8_t rssi) {
            mavlink_radio_status_t radio{};
            radio.rssi = rssi;
            radio.txbuf = 100;
            mavlink_message_t msg;
            mavlink_msg_radio_status_encode_chan(3, 68, MAVLINK_COMM_0, &msg, &radio);
            rig.front.chan(0)->handle_radio_status(msg, false);
        };
        EXPECT_EQ(rig.rssi.read_receiver_rssi(), 0.0f) << "no report yet";
        // Full scale is 254 here, because 255 stands for an unknown strength: 127 / 254 = 0.5.
        radio_status(127);
        EXPECT_NEAR(rig.rssi.read_receiver_rssi(), 0.5f, 1e-5f);
        // Logged now, while the strength is 0.5; the reports that follow must not change this
        // record.
        NV::logger()->Write_RSSI();
        radio_status(255);
        EXPECT_EQ(rig.rssi.read_receiver_rssi(), 0.0f) << "255: not known";
        // 254 would read as full strength, so the 0 after 5100 ms can come from nothing but the
        // report's age.
        radio_status(254);
        rig.run_ms(5100);
        EXPECT_EQ(rig.rssi.read_receiver_rssi(), 0.0f) << "older than 5 s";
        rig.run_ms(20);
        const std::vector<logreader::Record> records = rig.records("RSSI");
        // One explicit write, one record: the reads in between log nothing.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NEAR(records[0]["RXRSSI"].d, 0.5, 1e-5);
        EXPECT_EQ(records[0]["RXLQ"].d, -1.0);
    });
}

TEST(Rssi, ASecondOneStopsTheSystem)
{
    expect_panic(
        [] {
            // Statics inside the function are constructed when it runs, first to last, so the
            // panic of the second constructor falls inside the call that expects it and not at
            // program start.
            static NV_RSSI first;
            static NV_RSSI second;
        },
        "Too many RSSI sensors");
}

}  // namespace
