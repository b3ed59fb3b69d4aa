// Every receiver on its own path, with each other protocol enabled alone in
// RC_PROTOCOLS, locks nothing; enabled all, it locks its own protocol.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/io/rc_protocol/rc_protocol_rig.h"

namespace {

using P = NV_RCProtocol;
using rc_test::on_board;
using rc_test::Receiver;
using rc_test::Rig;

// One test case. FPort and FPort2 appear twice in the table, once on the input pin and once on a
// UART, since the two routes reach the decoders differently: pulses on one, bytes on the other.
struct Path {
    Receiver receiver;
    bool on_uart;
};

// What a receiver locks when only another protocol is enabled, and why the design lets it.
struct Exception {
    // Matched against the receiver's name by exact text, so renaming a receiver means changing its
    // entry here too.
    const char *receiver;
    P::rcprotocol_t enabled;
    const char *why;
};
// A listed pair must lock the other protocol, not merely may: an entry that no longer holds fails
// the test.
const Exception exceptions[] = {
    {"SBUS through an inverter", P::SBUS_NI,
     "bytes from a UART carry no polarity: both SBUS decoders take 100000-baud bytes"},
};

const char *exception_for(const std::string &receiver, P::rcprotocol_t enabled)
{
    // A null result means that this pair must lock nothing.
    for (const Exception &e : exceptions) {
        if (receiver == e.receiver && enabled == e.enabled) {
            return e.why;
        }
    }
    return nullptr;
}

class DetectionMatrix : public ::testing::TestWithParam<Path> {};

TEST_P(DetectionMatrix, LocksOnlyItsOwnProtocol)
{
    const Path path = GetParam();
    on_board([&](Rig &rig) {
        rig.start_for(path.receiver, path.on_uart);
        // A serial port needs a whole cycle of its six settings to have tried them all.
        const uint32_t listen_ms = path.on_uart ? 6500 : 1000;
        // Started once, before the loop: the receiver plays on while only the set of enabled
        // protocols changes.
        path.on_uart ? rig.play_on_uart(path.receiver) : rig.play_on_pin(path.receiver);
        for (P::rcprotocol_t other : rc_test::decoded_protocols()) {
            // The receiver's own protocol is left for the end, where all protocols are enabled.
            if (other == path.receiver.protocol) {
                continue;
            }
            SCOPED_TRACE(P::protocol_name_from_protocol(other) + std::to_string(other));
            rig.set_protocols(Rig::only(other));
            rig.wait_for_lock(listen_ms);
            if (const char *why = exception_for(path.receiver.name, other)) {
                EXPECT_EQ(rig.rc.protocol_detected(), other) << why;
                // The expected wrong lock has to go before the next protocol is tried, or it would
                // be taken for that one's result.
                rig.set_protocols(0);
                rig.wait_ms(50);  // the next byte or pulse drops the lock
                ASSERT_EQ(rig.rc.protocol_detected(), P::NONE);
                continue;
            }
            EXPECT_EQ(rig.rc.protocol_detected(), P::NONE);
        }
        rig.set_protocols(1);
        rig.wait_for_lock(listen_ms);
        EXPECT_EQ(rig.rc.protocol_detected(), path.receiver.protocol);
        EXPECT_TRUE(rig.read_input_for(100));
        // The receiver's readback list sets how many channels are compared.
        EXPECT_EQ(rig.channel_pulses(path.receiver.readback.size()), path.receiver.readback);
    });
}

const Path paths[] = {
    {rc_test::ppm_receiver(), false},        {rc_test::sbus_receiver(), false},
    {rc_test::sbus_non_inverted_receiver(), false}, {rc_test::fast_sbus_receiver(), false},
    {rc_test::dsm_receiver(), true},         {rc_test::ibus_receiver(), true},
    {rc_test::sumd_receiver(), true},        {rc_test::srxl_receiver(), true},
    {rc_test::st24_receiver(), true},        {rc_test::sbus_inverter_receiver(), true},
    {rc_test::crsf_receiver(), true},        {rc_test::fport_receiver(false), false},
    {rc_test::fport_receiver(true), true},   {rc_test::fport2_receiver(false), false},
    {rc_test::fport2_receiver(true), true},  {rc_test::ghst_receiver(), true},
    {rc_test::srxl2_receiver(), true},
};

std::string path_name(const ::testing::TestParamInfo<Path> &info)
{
    std::string name;
    // gtest takes only letters, digits and underscores in a parameter name. The cast keeps a
    // negative char out of isalnum, where it would be undefined.
    for (char c : info.param.receiver.name) {
        name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    // The suffix separates the pin and UART cases of one receiver, as gtest refuses duplicate
    // names.
    return name + (info.param.on_uart ? "_on_a_uart" : "_on_the_pin");
}

INSTANTIATE_TEST_SUITE_P(Receivers, DetectionMatrix, ::testing::ValuesIn(paths), path_name);

}  // namespace
