// The u-blox driver's configuration walk against scripted replies: what each reply kind
// does to the unconfigured mask and which frames the driver answers with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sensors/gps/ublox_fixture.h"

namespace gps_test {
namespace {

using ubx_test::Frame;
using ubx_test::Payload;

constexpr uint8_t NAV = ubx::CLASS_NAV;
constexpr uint8_t CFG = ubx::CLASS_CFG;
constexpr uint8_t ACK = ubx::CLASS_ACK;

// Matches whole strings, so an expected text that ends in the mask, such as "0x1FFE", also pins
// every bit of that mask; a part of a message does not match.
bool contains(const std::vector<std::string> &texts, const std::string &text)
{
    for (const std::string &t : texts) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

// A rate set on the current port: CFG-MSG (class, id, rate).
bool sets_rate(const std::vector<Frame> &frames, uint8_t cls, uint8_t id, uint8_t rate)
{
    for (const Frame &f : frames) {
        // The payload has to be exactly three bytes, so neither a poll nor a reply-style list of
        // rates per port counts as a set. Frames to other ids may be in the list too and are
        // passed over.
        if (f.is(CFG, ubx::CFG_MSG) && f.payload == std::vector<uint8_t>{cls, id, rate}) {
            return true;
        }
    }
    return false;
}

// The tests share one rhythm: reply() puts in what the receiver says, updates(20) lets the driver
// act on it, and sent() hands over the frames written since it was last called. A call to sent()
// therefore uses frames up, and one left out lets old frames into the next check. In mask() a set
// bit means not yet configured.
class UbloxConfig : public UbloxTest {};

// A per-port reply lists a rate for each port, so the driver cannot pick its own until it knows
// which port it is on. It drops the reply, polls CFG-PRT with an empty payload and leaves the mask
// alone.
TEST_F(UbloxConfig, APerPortRateBeforeThePortIsKnownAsksForThePort)
{
    run([&] {
        found();
        EXPECT_EQ(mask(), uint32_t(NV_GPS_UBLOX::CONFIG_ALL));
        reply(CFG, ubx::CFG_MSG, cfg_msg_rates(NAV, ubx::NAV_PVT, 0));
        updates(20);
        std::vector<Frame> frames = sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(frames[0].is(CFG, ubx::CFG_PRT));
        EXPECT_TRUE(frames[0].payload.empty());
        EXPECT_EQ(mask(), uint32_t(NV_GPS_UBLOX::CONFIG_ALL)) << "no rate was checked";

        // Port 1 known: its rate of 0 is corrected, and a 3-byte reply reads its byte 2.
        known_port();
        reply(CFG, ubx::CFG_MSG, cfg_msg_rates(NAV, ubx::NAV_PVT, 0));
        updates(20);
        frames = sent();
        EXPECT_TRUE(sets_rate(frames, NAV, ubx::NAV_PVT, 1));
        // Sending the correction does not count as success. The bit stays set until a later reply
        // shows the rate at 1, which is what the next reply does.
        EXPECT_NE(mask() & NV_GPS_UBLOX::CONFIG_RATE_PVT, 0u);
        reply(CFG, ubx::CFG_MSG, {NAV, ubx::NAV_PVT, 1});
        updates(20);
        EXPECT_EQ(mask() & NV_GPS_UBLOX::CONFIG_RATE_PVT, 0u);
        // A reply that already holds the wanted rate clears the bit without another set.
        EXPECT_TRUE(sent().empty());
    });
}

// The wanted rate of these four messages depends on whether NAV-PVT has arrived: 1 before it, 0
// after. The test takes each message through both states, so the single PVT reply between the two
// loops is what turns the expectation round.
TEST_F(UbloxConfig, OncePvtIsSeenTheLegacyFixMessagesAreSwitchedOff)
{
    struct Legacy {
        uint8_t id;
        uint32_t bit;
    } legacy[] = {
        {ubx::NAV_POSLLH, NV_GPS_UBLOX::CONFIG_RATE_POSLLH},
        {ubx::NAV_STATUS, NV_GPS_UBLOX::CONFIG_RATE_STATUS},
        {ubx::NAV_SOL, NV_GPS_UBLOX::CONFIG_RATE_SOL},
        {ubx::NAV_VELNED, NV_GPS_UBLOX::CONFIG_RATE_VELNED},
    };
    run([&] {
        found();
        known_port();
        // Without PVT each is wanted once per solution.
        for (const Legacy &m : legacy) {
            reply(CFG, ubx::CFG_MSG, cfg_msg_rates(NAV, m.id, 0));
            updates(20);
            EXPECT_TRUE(sets_rate(sent(), NAV, m.id, 1)) << int(m.id);
            reply(CFG, ubx::CFG_MSG, cfg_msg_rates(NAV, m.id, 1));
            updates(20);
            EXPECT_EQ(mask() & m.bit, 0u) << int(m.id);
        }
        // This one solution is the switch: from here on the driver has seen PVT, and a rate of 1,
        // which cleared the bit in the loop above, is now wrong.
        reply(NAV, ubx::NAV_PVT, Payload(92).u4(0, 1000).u1(20, 3).u1(21, 1));
        updates(20);
        for (const Legacy &m : legacy) {
            reply(CFG, ubx::CFG_MSG, cfg_msg_rates(NAV, m.id, 1));
            updates(20);
            EXPECT_TRUE(sets_rate(sent(), NAV, m.id, 0)) << int(m.id);
            // The bit was cleared in the first loop, so finding it set here shows that a reply can
            // take back an earlier success, not just confirm one.
            EXPECT_NE(mask() & m.bit, 0u) << int(m.id);
            reply(CFG, ubx::CFG_MSG, cfg_msg_rates(NAV, m.id, 0));
            updates(20);
            EXPECT_EQ(mask() & m.bit, 0u) << int(m.id);
            // One still arriving is ignored and marks its rate unconfigured again.
            if (m.id != ubx::NAV_SOL) {
                // The same payload serves three different ids, since the point is that the message
                // arrives at all. The bit was cleared just above by the rate of 0, so it must have
                // been set again by this message. NAV-SOL is left out of this check.
                reply(NAV, m.id, Payload(52).u4(0, 1200));
                updates(20);
                EXPECT_NE(mask() & m.bit, 0u) << int(m.id);
            }
        }
    });
}

// The text names the setting of the lowest set bit and ends with the whole mask in hex. With all
// 13 bits set that is 0x1FFF and the navigation rate; once bit 0 is cleared it is 0x1FFE, and bit
// 1, the posllh rate, is named.
TEST_F(UbloxConfig, TheLowestUnconfiguredBitNamesTheReason)
{
    run([&] {
        found();
        gps().broadcast_first_configuration_failure_reason();
        EXPECT_TRUE(contains(texts, "GPS 1: u-blox navigation rate configuration 0x1FFF"));
        texts.clear();
        known_port();
        reply(CFG, ubx::CFG_RATE, Payload(6).u2(0, 200).u2(2, 1));
        updates(20);
        EXPECT_TRUE(sent().empty()) << "the rate is as wanted";
        gps().broadcast_first_configuration_failure_reason();
        EXPECT_TRUE(contains(texts, "GPS 1: u-blox posllh rate configuration 0x1FFE"));

        // A rate on the GPS time grid is corrected to the UTC one.
        reply(CFG, ubx::CFG_RATE, Payload(6).u2(0, 200).u2(2, 1).u2(4, 1));
        updates(20);
        const std::vector<Frame> rate = only(sent(), CFG, ubx::CFG_RATE);
        ASSERT_EQ(rate.size(), 1u);
        // Three little-endian 16-bit fields: 200 ms as 200, 0, then one measurement per solution
        // as 1, 0, then the time reference put back from 1 to 0. The two fields that were right
        // are sent again unchanged.
        EXPECT_EQ(rate[0].payload, (std::vector<uint8_t>{200, 0, 1, 0, 0, 0}));
        EXPECT_NE(mask() & NV_GPS_UBLOX::CONFIG_RATE_NAV, 0u);
    });
}

// The two settings are confirmed in different ways: the navigation settings by an acknowledgement
// of the set, SBAS by a second reply that holds the wanted mode. The parameters are set before
// found(), so the driver has them when the first reply comes.
TEST_F(UbloxConfig, NavigationSettingsAndSbasAreCorrectedAndAcknowledged)
{
    run([&] {
        set_param("GPS_MIN_ELEV", 10);
        set_param("GPS_SBAS_MODE", 0);
        found();
        // Dynamic model 0 and elevation mask 5: both corrected in one message.
        Payload nav5(36);
        // The receiver's own mask field is 0xFFFF here, while the driver must answer with 0x03.
        // This shows that it builds the mask from what it changes and does not echo the one it
        // got.
        nav5.u2(0, 0xFFFF).u1(2, 0).u1(3, 3).u1(12, 5).u1(23, 60);
        reply(CFG, ubx::CFG_NAV5, nav5);
        updates(20);
        std::vector<Frame> frames = only(sent(), CFG, ubx::CFG_NAV5);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].u(0, 2), 0x03u) << "mask: dynamic model and elevation";
        EXPECT_EQ(frames[0].u(2, 1), 8u);
        EXPECT_EQ(frames[0].u(12, 1), 10u);
        EXPECT_EQ(frames[0].u(23, 1), 60u) << "the rest as the receiver had it";
        EXPECT_NE(mask() & NV_GPS_UBLOX::CONFIG_NAV_SETTINGS, 0u);
        // The acknowledgement carries the class and id of the message it answers, and that pair is
        // how the driver knows which bit to clear.
        reply(ACK, ubx::ACK_ACK, {CFG, ubx::CFG_NAV5});
        updates(20);
        EXPECT_EQ(mask() & NV_GPS_UBLOX::CONFIG_NAV_SETTINGS, 0u);

        reply(CFG, ubx::CFG_SBAS, Payload(8).u1(0, 1).u1(1, 7).u1(2, 3));
        updates(20);
        frames = only(sent(), CFG, ubx::CFG_SBAS);
        ASSERT_EQ(frames.size(), 1u);
        // Only byte 0, the mode, changes from 1 to 0 as GPS_SBAS_MODE asks; the 7 and the 3 come
        // back as the receiver reported them.
        EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{0, 7, 3, 0, 0, 0, 0, 0}));
        EXPECT_NE(mask() & NV_GPS_UBLOX::CONFIG_SBAS, 0u);
        reply(CFG, ubx::CFG_SBAS, Payload(8).u1(1, 7).u1(2, 3));
        updates(20);
        EXPECT_EQ(mask() & NV_GPS_UBLOX::CONFIG_SBAS, 0u);
        // Cut replies are ignored.
        reply(CFG, ubx::CFG_NAV5, Payload(35));
        // Each cut reply is one byte short: 35 bytes where the full NAV5 reply above has 36, and 7
        // where SBAS has 8.
        reply(CFG, ubx::CFG_SBAS, Payload(7));
        updates(20);
        EXPECT_TRUE(sent().empty());
    });
}

// The order of the replies matters: each answer, good or refused, makes the driver ask for the
// next key, so the test has to answer the keys in the order of the first request. The bit clears
// only when the key that was wrong is reported with its wanted value.
TEST_F(UbloxConfig, TheKeyListIsCheckedWholeOrKeyByKeyWhenRefused)
{
    run([&] {
        set_param("GPS_TYPE", 17);  // a moving-baseline base linked on UART1
        found();
        known_port();
        reply(ubx::CLASS_MON, ubx::MON_VER, mon_ver("00190000", "EXT CORE 1.00 (61ce84)", {}));
        updates(20);
        EXPECT_EQ(ublox.driver->hardware_generation(), NV_GPS_UBLOX::UBLOX_F9);
        // The walk reaches the moving-baseline step: one request of all 18 keys. Fixes keep
        // the receiver from timing out meanwhile.
        std::vector<Frame> valget;
        // The limit of 2000 rounds makes a walk that never gets to this step fail the size check
        // below instead of running for ever.
        for (int i = 0; i < 2000 && valget.empty(); i++) {
            if (i % 10 == 0) {
                reply(NAV, ubx::NAV_PVT, Payload(92).u4(0, 1000 + 200 * i).u1(20, 3));
            }
            updates(20);
            for (const Frame &f : only(sent(), CFG, ubx::CFG_VALGET)) {
                // A request is a 4-byte header and 4 bytes per key, so 8 bytes is a single key and
                // anything longer is a list. The 18 keys give 4 + 72 = 76 bytes.
                if (f.payload.size() > 8) {
                    valget.push_back(f);
                }
            }
        }
        ASSERT_EQ(valget.size(), 1u);
        ASSERT_EQ(valget[0].payload.size(), 4u + 4 * 18);
        EXPECT_EQ(valget[0].u(4, 4), uint32_t(NV_GPS_UBLOX::CFG_UART1OUTPROT_RTCM3X));
        std::vector<uint32_t> keys;
        for (size_t at = 4; at < valget[0].payload.size(); at += 4) {
            keys.push_back(valget[0].u(at, 4));
        }
        EXPECT_NE(mask() & NV_GPS_UBLOX::CONFIG_RTK_MOVBASE, 0u);

        // Refused whole: the keys are fetched one by one. The receiver knows key 0 with
        // the wanted value, refuses key 1 (unknown to it: nothing to set), holds a wrong
        // value in key 2 and the wanted ones in the rest.
        auto single_key = [&]() -> uint32_t {
            const std::vector<Frame> frames = only(sent(), CFG, ubx::CFG_VALGET);
            EXPECT_EQ(frames.size(), 1u);
            // Returning 0 when nothing was sent lets the comparison with the expected key fail in
            // the ordinary way instead of reading from an empty vector.
            return frames.empty() ? 0 : frames[0].u(4, 4);
        };
        // The same refusal means two things by state: here it rejects the whole list and starts
        // the fetch key by key, while below it rejects one key, which is then skipped.
        reply(ACK, ubx::ACK_NAK, {CFG, ubx::CFG_VALGET});
        updates(20);
        EXPECT_EQ(single_key(), keys[0]);
        reply(CFG, ubx::CFG_VALGET, Payload(4).u1(0, 1).u4(4, keys[0]).u1(8, 1));
        updates(20);
        EXPECT_EQ(single_key(), keys[1]);
        reply(ACK, ubx::ACK_NAK, {CFG, ubx::CFG_VALGET});
        updates(20);
        EXPECT_EQ(single_key(), keys[2]);
        reply(CFG, ubx::CFG_VALGET, Payload(4).u1(0, 1).u4(4, keys[2]).u1(8, 1));  // wants 0
        updates(20);
        std::vector<Frame> frames = sent();
        const std::vector<Frame> valset = only(frames, CFG, ubx::CFG_VALSET);
        ASSERT_EQ(valset.size(), 1u);
        // After the four header bytes comes key 2 with its low byte first, 0x2091008E, and then
        // the wanted value 0 in one byte.
        EXPECT_EQ(valset[0].payload, (std::vector<uint8_t>{1, 7, 0, 0, 0x8E, 0x00, 0x91, 0x20, 0}));
        // The request for key 3 goes out together with the correction of key 2, so the fetch does
        // not wait for the set to be acknowledged.
        EXPECT_EQ(only(frames, CFG, ubx::CFG_VALGET).size(), 1u);
        for (size_t i = 3; i < keys.size(); i++) {
            // Indexes 4 to 10 want 1; index 3 and indexes 11 to 17 want 0. Each reply here holds
            // the right value, so no set may follow.
            const uint8_t wanted = i >= 4 && i < 11 ? 1 : 0;  // the seven RTCM3 outputs on UART1 are on
            reply(CFG, ubx::CFG_VALGET, Payload(4).u1(0, 1).u4(4, keys[i]).u1(8, wanted));
            updates(20);
            frames = sent();
            EXPECT_TRUE(only(frames, CFG, ubx::CFG_VALSET).empty()) << i;
            // Each answer brings one new request until index 17, the last of the 18, after which
            // there is nothing left to ask.
            EXPECT_EQ(only(frames, CFG, ubx::CFG_VALGET).size(), i + 1 < keys.size() ? 1u : 0u) << i;
        }
        EXPECT_NE(mask() & NV_GPS_UBLOX::CONFIG_RTK_MOVBASE, 0u) << "key 2 is not confirmed";
        // Confirmed in a later reply: every key as wanted.
        reply(CFG, ubx::CFG_VALGET, Payload(4).u1(0, 1).u4(4, keys[2]).u1(8, 0));
        updates(20);
        // This reply holds key 2 alone and still clears the bit, although the fetch is over by
        // then.
        EXPECT_EQ(mask() & NV_GPS_UBLOX::CONFIG_RTK_MOVBASE, 0u);
    });
}

TEST_F(UbloxConfig, MonVerTellsTheNewerReceiversApart)
{
    struct Row {
        const char *hardware;
        const char *software;
        // MON-VER gives each extension 30 bytes. In the fourth row "L1L5" lies at bytes 40 to 43
        // and is found; in the fifth the third extension starts at byte 60, so its "L1L5" is not.
        std::vector<const char *> extensions;
        uint8_t generation;
        uint32_t set;    // bits the reply sets
        uint32_t clear;  // bits it clears
        bool l5;
    } rows[] = {
        {"00190000", "EXT CORE 1.00 (61ce84)", {"FWVER=HPG 1.32", "MOD=ZED-F9P"}, NV_GPS_UBLOX::UBLOX_F9,
         NV_GPS_UBLOX::CONFIG_TMODE_MODE, 0, false},
        {"00190000", "EXT CORE 4.04 (7f89f7)", {"FWVER=SPG 4.04"}, NV_GPS_UBLOX::UBLOX_M9, 0, 0, false},
        {"000A0000", "ROM SPG 5.10 (7b202e)", {"FWVER=SPG 5.10"}, NV_GPS_UBLOX::UBLOX_M10, NV_GPS_UBLOX::CONFIG_M10,
         NV_GPS_UBLOX::CONFIG_GNSS, false},
        {"00190000", "EXT CORE 1.00 (7c3a29)", {"ROM BASE 0x118B2060", "FWVER=HPG-L1L5 1.40"}, NV_GPS_UBLOX::UBLOX_F9,
         NV_GPS_UBLOX::CONFIG_TMODE_MODE | NV_GPS_UBLOX::CONFIG_L5, 0, true},
        // Beyond the first 50 bytes of the extensions.
        {"00190000", "EXT CORE 1.00 (7c3a29)", {"ROM BASE", "FWVER=HPG 1.40", "MOD=NEO-F9P-L1L5"},
         NV_GPS_UBLOX::UBLOX_F9, NV_GPS_UBLOX::CONFIG_TMODE_MODE, 0, false},
        // Older receivers are told apart by NAV-SVINFO, and only the newer ones by L5.
        {"00080000", "ROM CORE 3.01 (107888)", {"L1L5"}, NV_GPS_UBLOX::UBLOX_UNKNOWN_HARDWARE_GENERATION, 0, 0,
         false},
    };
    for (const Row &row : rows) {
        // A fresh driver for each row, as the checks below need one whose generation is still
        // unknown.
        rebuild();
        run([&] {
            found();
            const uint32_t before = mask();
            float lag = 0;
            EXPECT_FALSE(ublox.driver->get_lag(lag)) << "generation not known yet";
            // The lag is filled in even when get_lag returns false: the longer 0.22 s stands until
            // the generation is known.
            EXPECT_FLOAT_EQ(lag, 0.22f);
            reply(ubx::CLASS_MON, ubx::MON_VER, mon_ver(row.hardware, row.software, row.extensions));
            updates(20);
            EXPECT_EQ(ublox.driver->hardware_generation(), row.generation) << row.software;
            // The whole mask is compared, so a reply that touches any bit beyond those in the row
            // fails.
            EXPECT_EQ(mask(), (before | row.set) & ~row.clear) << row.software;
            EXPECT_TRUE(contains(texts, std::string("u-blox 1 HW: ") + row.hardware + " SW: " + row.software));
            EXPECT_EQ(contains(texts, "u-blox supports L5 Band"), row.l5) << row.software;
            // The last row leaves the generation unknown, so it has no settled lag to check.
            if (row.generation != NV_GPS_UBLOX::UBLOX_UNKNOWN_HARDWARE_GENERATION) {
                EXPECT_TRUE(ublox.driver->get_lag(lag));
                EXPECT_FLOAT_EQ(lag, 0.12f);
            }
        });
    }
}

// Generations 1 and 2 keep the 0.22 s lag and drop the GNSS step, while 3 and 4 get 0.12 s and
// keep it. The values on either side, 0 and 5, bring a warning but still count as an answer:
// get_lag returns true and the version bit clears.
TEST_F(UbloxConfig, SvinfoGivesTheChipGenerationOnce)
{
    struct Row {
        uint8_t generation;
        float lag;
        bool warned;
        bool gnss_cleared;
    } rows[] = {
        {0, 0.22f, true, false}, {1, 0.22f, false, true}, {2, 0.22f, false, true},
        {3, 0.12f, false, false}, {4, 0.12f, false, false}, {5, 0.22f, true, false},
    };
    for (const Row &row : rows) {
        rebuild();
        run([&] {
            found();
            // Emptied so that a warning found below comes from this row's reply.
            test_board::console().clear();
            // The five high bits are all set to show that only the low three are read: generation
            // 2 is sent as 0xFA and must still come out as 2.
            reply(NAV, ubx::NAV_SVINFO, Payload(8).u1(5, 0xF8 | row.generation));
            updates(20);
            const int g = row.generation;
            EXPECT_EQ(ublox.driver->hardware_generation(), row.generation) << g;
            float lag = 0;
            EXPECT_TRUE(ublox.driver->get_lag(lag)) << g;
            EXPECT_FLOAT_EQ(lag, row.lag) << g;
            const bool warned = test_board::console().find("Wrong Ublox Hardware Version" + std::to_string(g)) !=
                                std::string::npos;
            EXPECT_EQ(warned, row.warned) << g;
            EXPECT_EQ((mask() & NV_GPS_UBLOX::CONFIG_GNSS) == 0, row.gnss_cleared) << g;
            EXPECT_EQ(mask() & NV_GPS_UBLOX::CONFIG_VERSION, 0u) << g;
            // With the generation read, the message has done its work, and the driver turns its
            // rate to 0.
            EXPECT_TRUE(sets_rate(sent(), NAV, ubx::NAV_SVINFO, 0)) << g;
        });
    }
}

}  // namespace
}  // namespace gps_test
