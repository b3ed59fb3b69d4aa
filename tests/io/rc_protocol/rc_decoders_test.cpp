// Each serial decoder fed the generators' frames directly: good frames from the serial
// port and from the pin, and bad input of every kind, after which the next good frame
// must be decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "io/rc_protocol/rc_protocol_crsf.h"
#include "io/rc_protocol/rc_protocol_dsm.h"
#include "io/rc_protocol/rc_protocol_fport.h"
#include "io/rc_protocol/rc_protocol_ghst.h"
#include "io/rc_protocol/rc_protocol_ibus.h"
#include "io/rc_protocol/rc_protocol_sbus.h"
#include "io/rc_protocol/rc_protocol_srxl.h"
#include "io/rc_protocol/rc_protocol_srxl2.h"
#include "io/rc_protocol/rc_protocol_st24.h"
#include "io/rc_protocol/rc_protocol_sumd.h"
#include "tests/io/rc_protocol/decoder_feed.h"
#include "tests/io/rc_protocol/rc_frames.h"

namespace {

using rc_frames::Bytes;
using rc_frames::Channels;
using rc_frames::Knobs;
using rc_test::Feed;
using rc_test::Line;

const Channels pilot = {1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800,
                        1900, 1000, 2000, 1150, 1250, 1350, 1450, 1550};

Channels first(size_t n)
{
    return Channels(pilot.begin(), pilot.begin() + long(n));
}

uint16_t same(uint16_t us)
{
    return us;
}

uint16_t dsm11(uint16_t us)
{
    return rc_frames::dsm_readback(us, 11);
}

struct Protocol {
    const char *name;
    Line line;
    rc_test::MakeDecoder make;
    Bytes (*frame)(const Channels &, Knobs);
    size_t channels;  // carried by a frame and checked
    uint16_t (*readback)(uint16_t);
    uint32_t priming;  // good frames that only teach the decoder the format
    bool checksum;
    bool pin;          // frames come from the RC input pin too
    size_t reported;   // channels the decoder reports
    Bytes (*opening)();  // what the receiver sends before its first frame
};

Bytes dsm_frame(const Channels &us, Knobs)
{
    return rc_frames::dsm(us, 11)[0];
}
Bytes srxl2_frame(const Channels &us, Knobs k)
{
    return rc_frames::srxl(2, us, k);
}
Bytes st24_frame(const Channels &us, Knobs k)
{
    return rc_frames::st24(0, us, k);
}
Bytes fport_frame(const Channels &us, Knobs k)
{
    return rc_frames::fport_control(us, k);
}
Bytes fport2_frame(const Channels &us, Knobs k)
{
    return rc_frames::fport2_control(us, 16, k);
}
Bytes crsf_frame(const Channels &us, Knobs k)
{
    return rc_frames::crsf_channels(us, k);
}
// Channels 1-4 in a normal-range frame.
Bytes ghst_frame(const Channels &us, Knobs k)
{
    Bytes f = rc_frames::ghst_channels(0x30, {rc_frames::ghst_raw(us[0]), rc_frames::ghst_raw(us[1]),
                                              rc_frames::ghst_raw(us[2]), rc_frames::ghst_raw(us[3])});
    f.back() = uint8_t(f.back() + (k.bad_checksum ? 1 : 0));
    return f;
}
Bytes srxl2_channel_frame(const Channels &us, Knobs k)
{
    return rc_frames::srxl2_channel_data(us, k);
}
// The receiver's handshake, which starts the library.
Bytes srxl2_handshake()
{
    return rc_frames::srxl2_handshake(0x21, 0x30);
}

using rc_test::LINE_115200;
using rc_test::make;

const Protocol protocols[] = {
    {"SBUS", {100000, true, true}, [](NV_RCProtocol &f) -> NV_RCProtocol_Backend * {
         return new NV_RCProtocol_SBUS(f, true, 100000);
     }, rc_frames::sbus, 16, rc_frames::sbus_readback, 0, false, true, 16, nullptr},
    {"FastSBUS", {200000, true, true}, [](NV_RCProtocol &f) -> NV_RCProtocol_Backend * {
         return new NV_RCProtocol_SBUS(f, true, 200000);
     }, rc_frames::sbus, 16, rc_frames::sbus_readback, 0, false, true, 16, nullptr},
    {"DSM", {115200, false, false}, make<NV_RCProtocol_DSM>, dsm_frame, 7, dsm11, 6, false, true, 7, nullptr},
    {"IBUS", {115200, false, false}, make<NV_RCProtocol_IBUS>, rc_frames::ibus, 14, same, 0, true, true, 14, nullptr},
    {"SUMD", {115200, false, false}, make<NV_RCProtocol_SUMD>, rc_frames::sumd, 16, same, 0, true, true, 16, nullptr},
    {"SRXL", {115200, false, false}, make<NV_RCProtocol_SRXL>, srxl2_frame, 16, rc_frames::srxl_readback, 0, true,
     true, 16, nullptr},
    {"ST24", {115200, false, false}, make<NV_RCProtocol_ST24>, st24_frame, 12, rc_frames::st24_readback, 0, true,
     true, 12, nullptr},
    {"FPORT", {115200, false, true}, make<NV_RCProtocol_FPort>, fport_frame, 16, rc_frames::sbus_readback, 0, true,
     true, 16, nullptr},
    {"FPORT2", {115200, false, true}, make<NV_RCProtocol_FPort2>, fport2_frame, 16, rc_frames::sbus_readback, 0,
     true, true, 16, nullptr},
    {"CRSF", {416666, false, false}, make<NV_RCProtocol_CRSF>, crsf_frame, 16, rc_frames::crsf_readback, 0, true,
     false, 18, nullptr},
    {"GHST", {416666, false, false}, make<NV_RCProtocol_GHST>, ghst_frame, 4, same, 0, true, false, 16, nullptr},
    {"SRXL2", {115200, false, false}, make<NV_RCProtocol_SRXL2>, srxl2_channel_frame, 16, rc_frames::srxl2_readback,
     0, true, false, 18, srxl2_handshake},
};

void PrintTo(const Protocol &p, std::ostream *os)
{
    *os << p.name;
}

class Decoder : public ::testing::TestWithParam<Protocol> {
protected:
    const Protocol &p = GetParam();

    Bytes good() const { return p.frame(first(p.channels), Knobs{}); }
    Channels expected() const
    {
        Channels v;
        for (size_t i = 0; i < p.channels; i++) {
            v.push_back(p.readback(pilot[i]));
        }
        return v;
    }
    // The channels checked of those reported.
    Channels checked(const Feed &f) const
    {
        const Channels values = f.values();
        return Channels(values.begin(), values.begin() + long(std::min(values.size(), p.channels)));
    }
    // What the receiver sends before the frames that count: its opening, and the frames
    // that only teach the decoder.
    void prime(Feed &f, bool from_pin = false) const
    {
        if (p.opening != nullptr) {
            f.bytes(p.opening());
        }
        for (uint32_t i = 0; i < p.priming; i++) {
            from_pin ? f.pulses(good()) : f.bytes(good());
        }
        ASSERT_EQ(f.frames(), 0u);
    }
};

// One decoder lives at a time: some allow no second.
TEST_P(Decoder, GoodFramesFromThePortAndFromThePin)
{
    {
        Feed feed(p.line, p.make);
        prime(feed);
        for (int i = 0; i < 3; i++) {
            feed.bytes(good());
        }
        EXPECT_EQ(feed.frames(), 3u);
        EXPECT_TRUE(feed.new_input());
        EXPECT_EQ(feed.values().size(), p.reported);
        EXPECT_EQ(checked(feed), expected());
    }
    if (p.pin) {
        Feed pin(p.line, p.make);
        prime(pin, true);
        for (int i = 0; i < 3; i++) {
            pin.pulses(good());
        }
        EXPECT_EQ(pin.frames(), 2u) << "the last frame's last byte ends at the next edge";
        pin.close();
        EXPECT_EQ(pin.frames(), 3u);
        EXPECT_EQ(checked(pin), expected());
    }

    // Bytes at another rate are not this protocol's.
    Feed wrong_rate(p.line, p.make);
    for (int i = 0; i < 10; i++) {
        wrong_rate.now_us += 20000;
        Bytes bytes = i == 0 && p.opening != nullptr ? p.opening() : good();
        for (uint8_t b : bytes) {
            wrong_rate.decoder->process_byte(b, p.line.baud == 115200 ? 100000 : 115200, wrong_rate.now_us);
            wrong_rate.now_us += 100;
        }
    }
    EXPECT_EQ(wrong_rate.frames(), 0u);
}

// Pseudo-random bytes of a fixed seed.
Bytes garbage(size_t n, uint32_t seed)
{
    Bytes out;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525U + 1013904223U;
        out.push_back(uint8_t(seed >> 24));
    }
    return out;
}

Bytes interleave(const Bytes &a, const Bytes &b)
{
    Bytes out;
    for (size_t i = 0; i < a.size() || i < b.size(); i++) {
        if (i < a.size()) {
            out.push_back(a[i]);
        }
        if (i < b.size()) {
            out.push_back(b[i]);
        }
    }
    return out;
}

// What bad input gives: frames made of it, and good frames after it lost with it.
struct Outcome {
    uint32_t frames = 0;
    uint32_t lost = 0;
};

struct BadCase {
    const char *name;
    // The bad input, or nothing for a case that does not apply to the protocol.
    bool (*feed)(Feed &feed, const Protocol &p, const Bytes &good);
};

const BadCase bad_cases[] = {
    {"truncated", [](Feed &f, const Protocol &, const Bytes &g) {
         f.bytes(Bytes(g.begin(), g.begin() + long(g.size() / 2)));
         return true;
     }},
    {"bit_flipped", [](Feed &f, const Protocol &p, const Bytes &g) {
         Bytes b = g;
         b[b.size() / 2] ^= 0x10;
         f.bytes(b);
         return p.checksum;
     }},
    {"bad_checksum", [](Feed &f, const Protocol &p, const Bytes &) {
         if (p.checksum) {
             Knobs k;
             k.bad_checksum = true;
             f.bytes(p.frame(first(p.channels), k));
         }
         return p.checksum;
     }},
    {"over_long", [](Feed &f, const Protocol &, const Bytes &g) {
         Bytes b = g;
         b.insert(b.end(), 20, 0x00);
         f.bytes(b);
         return true;
     }},
    {"garbage_between_frames", [](Feed &f, const Protocol &, const Bytes &) {
         f.bytes(garbage(64, 7));
         return true;
     }},
    {"interleaved_with_another_protocol", [](Feed &f, const Protocol &p, const Bytes &g) {
         const Bytes other = p.line.baud == 115200 && p.frame != rc_frames::ibus ? rc_frames::ibus(pilot, {})
                                                                                  : rc_frames::sumd(pilot, {});
         f.bytes(interleave(g, other));
         return true;
     }},
    {"edges_lost_on_the_pin", [](Feed &f, const Protocol &p, const Bytes &g) {
         if (!p.pin) {
             return false;
         }
         f.pulses(Bytes(g.begin(), g.begin() + long(g.size() / 2)));
         f.pair(17, 0);  // the capture's marker
         f.pulses(Bytes(g.begin() + long(g.size() / 2), g.end()), 0);
         return true;
     }},
};

// What the design lets through, and why.
Outcome expected_outcome(const std::string &protocol, const std::string &bad)
{
    const bool sbus = protocol == "SBUS" || protocol == "FastSBUS";
    if (protocol == "DSM") {
        // DSM carries no checksum: after a frame any 16 bytes are a frame. A frame left
        // unfinished is found only at the next frame's first byte, which is lost with it.
        if (bad == "truncated") {
            return {0, 1};
        }
        if (bad == "over_long") {
            return {2, 1};  // the frame, the first 16 of the 20 bytes after it, and 4 over
        }
        if (bad == "garbage_between_frames") {
            return {4, 0};  // 64 bytes
        }
        if (bad == "interleaved_with_another_protocol") {
            return {3, 0};  // 16 + 32 bytes
        }
    }
    if (bad == "over_long") {
        return {1, 0};  // a whole frame comes first; the bytes after it make none
    }
    if (sbus && bad == "interleaved_with_another_protocol") {
        return {1, 0};  // no checksum: 25 bytes after a silence that start with 0x0F are a frame
    }
    if ((protocol == "ST24" || protocol == "SRXL2") && bad == "truncated") {
        return {0, 1};  // no timing: the next frame's bytes finish the cut one
    }
    return {};
}

TEST_P(Decoder, BadInputGivesNoFrameAndTheNextGoodFrameIsDecoded)
{
    for (const BadCase &bad : bad_cases) {
        SCOPED_TRACE(bad.name);
        const bool pin = bad.name == std::string("edges_lost_on_the_pin");
        Feed f(p.line, p.make);
        auto send_good = [&] { pin ? f.pulses(good()) : f.bytes(good()); };
        prime(f, pin);
        send_good();
        if (!bad.feed(f, p, good())) {
            continue;
        }
        const Outcome want = expected_outcome(p.name, bad.name);
        for (uint32_t i = 0; i <= want.lost; i++) {
            send_good();
        }
        f.close();
        EXPECT_EQ(f.frames(), 1 + want.frames + 1) << "a good frame, the bad input, " << want.lost
                                                   << " good frames lost, a good frame";
        // DSM keeps channels that bad frames named beyond the receiver's.
        EXPECT_EQ(checked(f), expected());
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Decoder, ::testing::ValuesIn(protocols),
                         [](const ::testing::TestParamInfo<Protocol> &info) { return std::string(info.param.name); });

}  // namespace
