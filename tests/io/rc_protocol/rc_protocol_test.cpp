// The front end on the booted board: receivers of every protocol on the RC input pin and
// on a UART assigned to RC input, found, locked and read through the RC channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/chibios/board_pin_table.h"
#include "board/hal/hal.h"
#include "board/hal/rc_input.h"
#include "platform/mcu/host/capture_model.h"
#include "tests/io/rc_protocol/rc_protocol_rig.h"

namespace {

using rc_test::on_board;
using rc_test::Receiver;
using rc_test::Rig;

// One receiver on the RC input pin: `text` is the single status line expected, with its severity
// in front, and `frames` is how many frames must decode before the front end locks.
struct PinCase {
    Receiver receiver;
    const char *text;
    uint32_t frames;  // decoded frames that lock it
};

TEST(RcProtocolPin, EveryReceiverOnThePinLocksWithOneTextAndReachesTheChannels)
{
    // The counts are exact, so a change in how many good frames a protocol needs shows up here.
    // The non-inverted SBUS receiver locks its own protocol value, yet its text is the same as
    // that of SBUS.
    const PinCase cases[] = {
        {rc_test::ppm_receiver(), "7 RCInput: decoding PPM(2)", 3},
        {rc_test::sbus_receiver(), "7 RCInput: decoding SBUS(2)", 3},
        {rc_test::sbus_non_inverted_receiver(), "7 RCInput: decoding SBUS(2)", 3},
        {rc_test::fast_sbus_receiver(), "7 RCInput: decoding FastSBUS(2)", 3},
        {rc_test::dsm_receiver(), "7 RCInput: decoding DSM(2)", 3 + 6},
        {rc_test::ibus_receiver(), "7 RCInput: decoding IBUS(2)", 1},
        {rc_test::sumd_receiver(), "7 RCInput: decoding SUMD(2)", 1},
        {rc_test::srxl_receiver(), "7 RCInput: decoding SRXL(2)", 1},
        {rc_test::st24_receiver(), "7 RCInput: decoding ST24(2)", 1},
    };
    for (const PinCase &c : cases) {
        SCOPED_TRACE(c.receiver.name);
        on_board([&](Rig &rig) {
            rig.start();
            rig.play_on_pin(c.receiver);
            // The wait ends at the lock, not after the full second, so `frames_sent` below is the
            // count at the moment of locking. IBUS locks on one decoded frame and gives 2; PPM
            // needs three and gives 4.
            rig.wait_for_lock(1000);
            EXPECT_EQ(rig.rc.protocol_detected(), c.receiver.protocol);
            // A frame's last byte (PPM: its sync gap) ends at the next frame's first edge.
            EXPECT_EQ(rig.frames_sent, c.frames + 1);
            // 100 ms spans at least four periods of the slowest receiver here, PPM at 22.5 ms, so
            // a radio read is bound to meet a new frame.
            EXPECT_TRUE(rig.read_input_for(100));
            EXPECT_EQ(rig.channel_pulses(c.receiver.readback.size()), c.receiver.readback);
            EXPECT_FALSE(rig.rc.detected_with_bytes());
            rig.wait_ms(500);
            // The whole list is compared after another 500 ms of frames, so a text repeated while
            // locked fails as well as a wrong one.
            EXPECT_EQ(rig.decoding_texts(), std::vector<std::string>{c.text});
        });
    }
}

}  // namespace

namespace {

sim::LineFormat line(uint32_t baud, bool parity_8e2)
{
    sim::LineFormat f;
    f.baud = baud;
    f.parity = parity_8e2 ? sim::LineFormat::Parity::even : sim::LineFormat::Parity::none;
    f.stop_bits = parity_8e2 ? 2 : 1;
    return f;
}

// The first setting is applied at the start and six more follow about a second apart, the sixth at
// 6.018 s at the latest, so 7.5 s covers the full cycle and its return to the first setting.
TEST(RcProtocolUart, SearchingCyclesTheSixLineSettingsOnceASecond)
{
    on_board([](Rig &rig) {
        rig.start(true);
        rig.wait_ms(7500);
        const std::vector<sim::ReceiverEndpoint::Setting> &seen = rig.uart.settings();
        // The inverted settings leave the line as it is: the board has no inverter.
        const std::vector<sim::LineFormat> cycle = {line(115200, false), line(115200, false), line(100000, true),
                                                    line(200000, true),  line(416666, false), line(2000000, false),
                                                    line(115200, false)};
        // Must be an assertion that stops the test, because the loop indexes `seen` up to the
        // length of `cycle`.
        ASSERT_GE(seen.size(), cycle.size());
        for (size_t i = 0; i < cycle.size(); i++) {
            EXPECT_EQ(seen[i].format, cycle[i]) << i;
            if (i > 0) {
                // The first setting has no predecessor to measure from. A step is strictly longer
                // than one second and at most 3 ms late.
                const uint64_t step_us = seen[i].time_us - seen[i - 1].time_us;
                EXPECT_GT(step_us, 1000000u) << i;
                EXPECT_LE(step_us, 1003000u) << i;
            }
        }
        EXPECT_EQ(rig.rc.protocol_detected(), NV_RCProtocol::NONE);
    });
}

// As the pin cases, but the lock is tied to a place in the search: `setting` is an index from 0
// into the cycle of the test above.
struct UartCase {
    Receiver receiver;
    const char *text;
    size_t setting;  // the setting at which it is found
};

TEST(RcProtocolUart, ReceiversAreFoundAtTheirSetting)
{
    const UartCase cases[] = {
        {rc_test::ibus_receiver(), "7 RCInput: decoding IBUS(3)", 0},
        {rc_test::dsm_receiver(), "7 RCInput: decoding DSM(3)", 0},
        {rc_test::sumd_receiver(), "7 RCInput: decoding SUMD(3)", 0},
        {rc_test::srxl_receiver(), "7 RCInput: decoding SRXL(3)", 0},
        {rc_test::st24_receiver(), "7 RCInput: decoding ST24(3)", 0},
        // SBUS reaches a UART only through an inverter.
        {rc_test::sbus_inverter_receiver(), "7 RCInput: decoding SBUS(3)", 2},
    };
    for (const UartCase &c : cases) {
        SCOPED_TRACE(c.receiver.name);
        on_board([&](Rig &rig) {
            rig.start(true);
            rig.play_on_uart(c.receiver);
            // 8 s is longer than one whole search cycle of about 6 s, so a receiver at a later
            // setting is still met. SBUS, at index 2, has to wait for two changes, about 2 s.
            rig.wait_for_lock(8000);
            EXPECT_EQ(rig.rc.protocol_detected(), c.receiver.protocol);
            EXPECT_TRUE(rig.rc.detected_with_bytes());
            // The settings applied so far are the index plus one: an IBUS lock leaves 1 and an
            // SBUS lock leaves 3, which shows that no setting was tried after the right one.
            EXPECT_EQ(rig.uart.settings().size(), c.setting + 1);
            EXPECT_TRUE(rig.read_input_for(100));
            EXPECT_EQ(rig.channel_pulses(c.receiver.readback.size()), c.receiver.readback);
            // An unlocked port would change its setting at least twice in these 3 s.
            rig.wait_ms(3000);
            EXPECT_EQ(rig.uart.settings().size(), c.setting + 1) << "a locked port keeps its setting";
            EXPECT_EQ(rig.decoding_texts(), std::vector<std::string>{c.text});
        });
    }
}

TEST(RcProtocolUart, AfterASerialLockThePinIsNotListenedToAgain)
{
    on_board([](Rig &rig) {
        rig.start(true);
        // The pin is captured while nothing is locked; without this check, the stopped capture
        // below could not be put down to the serial lock.
        EXPECT_TRUE(mcu::host::capture_running(board_pins::RCIN_TIMER));
        rig.play_on_uart(rc_test::ibus_receiver());
        rig.wait_for_lock(1000);
        ASSERT_EQ(rig.rc.protocol_detected(), NV_RCProtocol::IBUS);
        EXPECT_FALSE(mcu::host::capture_running(board_pins::RCIN_TIMER));
        // The serial receiver unplugged, one on the pin: nothing changes.
        rig.uart.stop();
        // Takes up frames already received over the UART; left unread, they would count as new
        // input in the check at the end.
        rig.read_input_for(50);  // the last frames before the plug came out
        rig.play_on_pin(rc_test::sbus_receiver());
        // Pulse input is even asked for again, and the lock must still hold with no input from the
        // pin.
        hal.rcin->pulse_input_enable(true);
        rig.wait_ms(2000);
        EXPECT_EQ(rig.rc.protocol_detected(), NV_RCProtocol::IBUS);
        EXPECT_FALSE(rig.read_input_for(100));
        EXPECT_EQ(rig.decoding_texts(), std::vector<std::string>{"7 RCInput: decoding IBUS(3)"});
    });
}

}  // namespace
