// RC_PROTOCOLS and RC_OPTIONS on the booted board: which protocols are searched, an
// unlock at run time, several receivers, failsafe frames as input, raw frames logged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/logger/log_reader.h"
#include "tests/core/logger/main_loop.h"
#include "tests/io/rc_protocol/rc_protocol_rig.h"

namespace {

using P = NV_RCProtocol;
using rc_test::on_board;
using rc_test::Receiver;
using rc_test::Rig;

// The test names give these options by value: bit 2 is 4, bit 4 is 16 and bit 10 is 1024.
constexpr uint32_t OPTION_FAILSAFE_IS_INPUT = 1U << 2;
constexpr uint32_t OPTION_LOG_RAW_DATA = 1U << 4;
constexpr uint32_t OPTION_MULTI_RECEIVER = 1U << 10;

// Each case boots a board of its own through on_board, so no lock or parameter carries over from
// one case to the next. The mask is set before start, so the search runs under it from the first
// frame.
TEST(RcProtocols, OnlyTheEnabledProtocolsAreSearched)
{
    struct Case {
        uint32_t mask;
        Receiver receiver;
        bool on_uart;
        P::rcprotocol_t locked;
    };
    // Mask 8 is 1 << 3, so the first two cases share a mask and differ only in the receiver: the
    // PPM pulses must be passed over and the SBUS frames locked. Mask 0 enables nothing, which is
    // tried on the pin and on the UART.
    const Case cases[] = {
        {8, rc_test::ppm_receiver(), false, P::NONE},  // bit 3: inverted SBUS alone
        {8, rc_test::sbus_receiver(), false, P::SBUS},
        {0, rc_test::sbus_receiver(), false, P::NONE},
        {0, rc_test::ibus_receiver(), true, P::NONE},
        {0, rc_test::ppm_receiver(), false, P::NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mask) + " " + c.receiver.name);
        on_board([&](Rig &rig) {
            rig.set_protocols(c.mask);
            rig.start(c.on_uart);
            c.on_uart ? rig.play_on_uart(c.receiver) : rig.play_on_pin(c.receiver);
            // A case that expects NONE uses up the whole wait, as wait_for_lock returns early only
            // on a lock. The UART gets 6500 ms against 1000 on the pin.
            rig.wait_for_lock(c.on_uart ? 6500 : 1000);
            EXPECT_EQ(rig.rc.protocol_detected(), c.locked);
            EXPECT_EQ(rig.read_input_for(100), c.locked != P::NONE);
        });
    }
}

TEST(RcProtocols, ClearingTheLockedProtocolsBitStartsTheSearchAgain)
{
    on_board([](Rig &rig) {
        rig.set_protocols(Rig::only(P::SBUS) | Rig::only(P::IBUS));
        rig.start();
        rig.play_on_pin(rc_test::sbus_receiver());
        rig.wait_for_lock(1000);
        ASSERT_EQ(rig.rc.protocol_detected(), P::SBUS);
        // The SBUS train is still playing here, and it has to be: the lock is dropped when a pulse
        // comes in, so on a silent pin the check 5 ms later would have nothing to trigger it.
        rig.set_protocols(Rig::only(P::IBUS));
        rig.wait_ms(5);
        EXPECT_EQ(rig.rc.protocol_detected(), P::NONE) << "at the next pulse";
        rig.play_on_pin(rc_test::ibus_receiver());
        rig.wait_for_lock(1000);
        EXPECT_EQ(rig.rc.protocol_detected(), P::IBUS);
        EXPECT_TRUE(rig.read_input_for(50));
        // The whole list is compared, so a repeated announcement or a third protocol would fail as
        // surely as a missing one. The leading 7 is the severity that the rig puts before each
        // text.
        EXPECT_EQ(rig.decoding_texts(),
                  (std::vector<std::string>{"7 RCInput: decoding SBUS(2)", "7 RCInput: decoding IBUS(2)"}));
    });
}

// An SBUS receiver on the pin and an IBUS receiver on a UART; the SBUS one goes silent.
TEST(RcProtocols, SeveralReceiversSearchAgainAfter200msOfSilenceOnlyWithOption1024)
{
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "option 1024" : "no option");
        on_board([&](Rig &rig) {
            rig.set_options(multi ? OPTION_MULTI_RECEIVER : 0);
            rig.start(true);
            rig.play_on_pin(rc_test::sbus_receiver());
            rig.wait_for_lock(1000);
            ASSERT_EQ(rig.rc.protocol_detected(), P::SBUS);
            // From here both receivers send at once. The second must not take over while the
            // locked one is still heard, with or without the option.
            rig.play_on_uart(rc_test::ibus_receiver());
            rig.wait_ms(1000);
            EXPECT_EQ(rig.rc.protocol_detected(), P::SBUS) << "SBUS frames keep coming";
            rig.pin.stop();
            // Takes up what is left of the SBUS input. Otherwise the last read_input_for could
            // return true for an old frame in the run without the option, where false is expected.
            // The 20 ms also count as silence: 20 + 150 = 170 ms at the next check, still below
            // 200.
            rig.read_input_for(20);  // the last SBUS frame
            rig.wait_ms(150);
            EXPECT_EQ(rig.rc.protocol_detected(), P::SBUS) << "silent for less than 200 ms";
            rig.wait_ms(2000);
            EXPECT_EQ(rig.rc.protocol_detected(), multi ? P::IBUS : P::SBUS);
            // Without the option the lock stays on the silent pin, so the IBUS frames still
            // arriving on the UART give no input.
            EXPECT_EQ(rig.read_input_for(50), multi);
        });
    }
}

TEST(RcOptions, FailsafeFramesLockButAreInputOnlyWithOption4)
{
    Receiver failsafe = rc_test::sbus_receiver();
    // Only the frame maker is replaced; timing and line format stay those of the SBUS receiver.
    // The frame number is ignored, so the flag is set from the first frame on and the lock has to
    // be won on failsafe frames alone.
    failsafe.frame = [](uint32_t) {
        rc_frames::Knobs k;
        k.failsafe = true;
        return rc_frames::sbus(rc_test::pilot_channels(), k);
    };
    for (bool option : {false, true}) {
        SCOPED_TRACE(option ? "option 4" : "no option");
        on_board([&](Rig &rig) {
            rig.set_options(option ? OPTION_FAILSAFE_IS_INPUT : 0);
            rig.start();
            rig.play_on_pin(failsafe);
            rig.wait_for_lock(1000);
            EXPECT_EQ(rig.rc.protocol_detected(), P::SBUS);
            // The lock is expected in both runs, so this is where the option shows: the same
            // frames count as new input only when it is set.
            EXPECT_EQ(rig.read_input_for(200), option);
        });
    }
}

// An ST24 receiver of 24 channels: 45-byte frames, of which the record holds 40. While
// the port is searched the other decoders log what they take for frames too.
TEST(RcOptions, RawFramesAreLoggedWithOption16)
{
    Receiver st24 = rc_test::st24_receiver();
    // The frame is the same whatever its number, so each logged record can be compared with the
    // one copy made below.
    st24.frame = [](uint32_t) { return rc_frames::st24(1, rc_frames::Channels(24, 1500)); };
    const rc_frames::Bytes frame = st24.frame(0);
    ASSERT_EQ(frame.size(), 45u);
    for (bool option : {false, true}) {
        SCOPED_TRACE(option ? "option 16" : "no option");
        on_board([&](Rig &rig) {
            rig.set_options(option ? OPTION_LOG_RAW_DATA : 0);
            rig.make_logger();
            logtest::MainLoop loop(rig.scheduler());
            // This comes before start, so the log is already open when the first bytes reach the
            // decoders.
            loop.passes(1, [] { NV::logger()->Write_Event(1); });  // opens the log
            rig.start(true);
            rig.play_on_uart(st24);
            loop.passes(400);  // a second: 100 frames
            ASSERT_NE(rig.rc.protocol_detected(), P::NONE);

            const logreader::Log log = logreader::parse(rig.log_bytes());
            EXPECT_EQ(log.error, "");
            size_t records = 0;
            for (const logreader::Record &r : log.records) {
                // Records of other decoders are skipped, as their contents depend on how they cut
                // up the stream.
                if (r.name != "RCDA" || r["Prot"].u != P::ST24) {
                    continue;
                }
                records++;
                EXPECT_EQ(r["Len"].u, 45u) << "the length, not the 40 bytes kept";
                EXPECT_LE(r["TS"].u, r["TimeUS"].u);
                EXPECT_LT(r["TimeUS"].u - r["TS"].u, 2000u) << "the byte's time, just before";
                // The words are little-endian: U0 holds frame bytes 0 to 3 with byte 0 lowest, and
                // U9 ends at byte 39. The last 5 of the 45 bytes are not in the record.
                for (int w = 0; w < 10; w++) {
                    const uint32_t want = uint32_t(frame[4 * w]) | uint32_t(frame[4 * w + 1]) << 8 |
                                          uint32_t(frame[4 * w + 2]) << 16 | uint32_t(frame[4 * w + 3]) << 24;
                    EXPECT_EQ(r["U" + std::to_string(w)].u, want) << w;
                }
            }
            if (option) {
                // Of about 100 frames sent, up to five may go unlogged.
                EXPECT_GE(records, 95u);
                for (const auto &[id, f] : log.formats) {
                    if (f.name == "RCDA") {
                        EXPECT_EQ(f.format, "QIBBIIIIIIIIII");
                    }
                }
            } else {
                EXPECT_EQ(records, 0u);
                // Stricter than the count above, which covers ST24 alone: no decoder may log raw
                // data with the option off.
                for (const logreader::Record &r : log.records) {
                    EXPECT_NE(r.name, "RCDA");
                }
            }
        });
    }
}

}  // namespace
