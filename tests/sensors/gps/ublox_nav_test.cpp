// The u-blox driver's navigation decoding against scripted messages: the fix record, when
// a fix is complete, the rover's baseline and the messages it does not expect.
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

// NAV-PVT of one epoch with a 3D fix unless told otherwise.
Payload pvt(uint32_t itow, uint8_t fix_type = 3, uint8_t flags = 0x01)
{
    Payload p(92);
    p.u4(0, itow).u1(20, fix_type).u1(21, flags).u1(23, 12).i4(24, -1234567).i4(28, 515000000);
    p.i4(32, 60000).i4(36, 47000).u4(40, 800).u4(44, 1300).i4(48, 1000).i4(52, -2000).i4(56, 300);
    p.i4(60, 2236).i4(64, 29656505).u4(68, 200).u2(76, 150);
    return p;
}

// The rates the driver set with CFG-MSG (class, id, rate).
std::vector<std::vector<uint8_t>> rate_sets(const std::vector<Frame> &frames)
{
    std::vector<std::vector<uint8_t>> out;
    for (const Frame &f : frames) {
        if (f.is(CFG, ubx::CFG_MSG) && f.payload.size() == 3) {
            out.push_back(f.payload);
        }
    }
    return out;
}

class UbloxNav : public UbloxTest {
protected:
    // Whether the front end took a complete fix in the next update: it clears the flag
    // a new time of week sets only when the fix is complete.
    bool fix_completes()
    {
        updates(20);
        return !st().corrected_time_updated;
    }
    const NV_GPS::GPS_State &st() { return gps().get_state(0); }
};

TEST_F(UbloxNav, ThePvtFixTypeAndFlagsGiveTheStatus)
{
    struct Row {
        uint8_t fix_type;
        uint8_t flags;
        NV_GPS::GPS_Status status;
        bool unexpected;
    } rows[] = {
        {0, 0x01, NV_GPS::NO_FIX, false},
        {1, 0x01, NV_GPS::NO_FIX, false},
        {2, 0x01, NV_GPS::FIX_2D, false},
        {3, 0x01, NV_GPS::FIX_3D, false},
        {3, 0x03, NV_GPS::FIX_3D_DGPS, false},
        {3, 0x43, NV_GPS::FIX_3D_RTK_FLOAT, false},
        {3, 0x83, NV_GPS::FIX_3D_RTK_FIXED, false},
        {4, 0x83, NV_GPS::FIX_3D, true},
        {5, 0x01, NV_GPS::NO_FIX, false},
    };
    run([&] {
        found();
        uint32_t itow = 100000;
        for (const Row &row : rows) {
            texts.clear();
            reply(NAV, ubx::NAV_PVT, pvt(itow += 200, row.fix_type, row.flags));
            EXPECT_TRUE(fix_completes());
            EXPECT_EQ(st().status, row.status) << int(row.fix_type) << " " << int(row.flags);
            EXPECT_EQ(texts.size() == 1 && texts[0] == "Unexpected state 131", row.unexpected);
        }
    });
}

TEST_F(UbloxNav, TheWorkedPvtFrameFillsTheFixRecord)
{
    run([&] {
        found();
        reply(ubx_test::worked_nav_pvt_frame());
        EXPECT_TRUE(fix_completes());
        EXPECT_EQ(st().status, NV_GPS::FIX_3D_RTK_FIXED);
        EXPECT_EQ(st().week_ms, 302400000u);
        EXPECT_EQ(st().location.lat, 473977419);
        EXPECT_EQ(st().location.lng, 85455938);
        EXPECT_EQ(st().location.alt, 48762);
        EXPECT_FLOAT_EQ(st().undulation, -47.5f);
        EXPECT_EQ(st().num_sats, 18);
        EXPECT_FLOAT_EQ(st().ground_speed, 1.25f);
        EXPECT_NEAR(st().ground_course, 343.7398f, 1e-3f);
        EXPECT_FLOAT_EQ(st().velocity.x, 1.2f);
        EXPECT_FLOAT_EQ(st().velocity.y, -0.35f);
        EXPECT_FLOAT_EQ(st().velocity.z, -0.15f);
        EXPECT_TRUE(st().have_vertical_velocity);
        EXPECT_FLOAT_EQ(st().horizontal_accuracy, 0.014f);
        EXPECT_FLOAT_EQ(st().vertical_accuracy, 0.021f);
        EXPECT_FLOAT_EQ(st().speed_accuracy, 0.04f);
        // Until NAV-DOP arrives both DOPs are the position DOP.
        EXPECT_EQ(st().hdop, 112);
        EXPECT_EQ(st().vdop, 112);
        reply(NAV, ubx::NAV_DOP, Payload(18).u2(10, 140).u2(12, 90));
        updates(20);
        EXPECT_EQ(st().hdop, 90);
        EXPECT_EQ(st().vdop, 140);
        reply(NAV, ubx::NAV_PVT, pvt(302400200));
        updates(20);
        EXPECT_EQ(st().hdop, 90) << "the DOP message rules from now on";

        // The week, from NAV-TIMEGPS while it says the week is valid.
        reply(NAV, ubx::NAV_TIMEGPS, Payload(16).u2(8, 2318).u1(11, 0x03));
        updates(20);
        EXPECT_EQ(st().week, 2318);
        reply(NAV, ubx::NAV_TIMEGPS, Payload(16).u2(8, 9).u1(11, 0x01));
        updates(20);
        EXPECT_EQ(st().week, 2318);
    });
}

TEST_F(UbloxNav, WithoutPvtAFixNeedsPositionAndVelocityOfOneEpoch)
{
    run([&] {
        found();
        const auto posllh = [](uint32_t itow) {
            return Payload(28).u4(0, itow).i4(4, 80000000).i4(8, 470000000).i4(12, 500000).i4(16, 452000).u4(20, 1500);
        };
        const auto velned = [](uint32_t itow) {
            return Payload(36).u4(0, itow).i4(4, 300).i4(8, 400).i4(12, -50).u4(20, 500).u4(28, 30);
        };
        reply(NAV, ubx::NAV_STATUS, Payload(16).u4(0, 1000).u1(4, 3).u1(5, 0x01));
        reply(NAV, ubx::NAV_POSLLH, posllh(1000));
        EXPECT_FALSE(fix_completes());
        EXPECT_EQ(st().status, NV_GPS::FIX_3D) << "the position takes the status";
        reply(NAV, ubx::NAV_VELNED, velned(1200));
        EXPECT_FALSE(fix_completes()) << "another epoch's velocity";
        reply(NAV, ubx::NAV_POSLLH, posllh(1200));
        EXPECT_TRUE(fix_completes());
        EXPECT_EQ(st().location.lat, 470000000);
        EXPECT_EQ(st().location.alt, 45200);
        EXPECT_FLOAT_EQ(st().ground_speed, 5.0f) << "from the velocity";
        EXPECT_FLOAT_EQ(st().velocity.z, -0.5f);
        EXPECT_FLOAT_EQ(st().speed_accuracy, 0.3f);
        // NAV-SOL: the satellites and, before NAV-DOP, the position DOP.
        reply(NAV, ubx::NAV_SOL, Payload(52).u4(0, 1400).u2(8, 2300).u1(10, 3).u1(11, 0x0D).u2(44, 180).u1(47, 9));
        updates(20);
        EXPECT_EQ(st().num_sats, 9);
        EXPECT_EQ(st().hdop, 180);
        EXPECT_EQ(st().week, 2300);

        // A lost fix counts at once; a new fix waits for its position.
        reply(NAV, ubx::NAV_STATUS, Payload(16).u4(0, 1400).u1(4, 3).u1(5, 0x00));
        updates(20);
        EXPECT_EQ(st().status, NV_GPS::NO_FIX);
        reply(NAV, ubx::NAV_STATUS, Payload(16).u4(0, 1600).u1(4, 3).u1(5, 0x03));
        updates(20);
        EXPECT_EQ(st().status, NV_GPS::NO_FIX);
        reply(NAV, ubx::NAV_VELNED, velned(1600));
        reply(NAV, ubx::NAV_POSLLH, posllh(1600));
        EXPECT_TRUE(fix_completes());
        EXPECT_EQ(st().status, NV_GPS::FIX_3D_DGPS);
    });
}

TEST_F(UbloxNav, TheRoversBaselineGivesYawAndHoldsTheFixForItsEpoch)
{
    run([&] {
        set_param("GPS_TYPE", 18);
        // The base's antenna 1 m ahead of the rover's.
        gps()._antenna_offset[1].set(Vector3f(1, 0, 0));
        found();
        EXPECT_TRUE(st().yaw_configured);
        const auto relposned = [](uint32_t itow, uint32_t flags, int32_t heading) {
            // Base to rover: 1 m behind the base, level.
            return Payload(64).u1(0, 1).u4(4, itow).i4(20, 100).i4(24, heading).u4(52, 40000).u4(60, flags);
        };
        // The vehicle points east: base to rover points west.
        attitude.rotation.from_euler(0, 0, radians(90));
        reply(NAV, ubx::NAV_PVT, pvt(5000));
        reply(NAV, ubx::NAV_RELPOSNED, relposned(5000, 0x135, 27000000));
        EXPECT_TRUE(fix_completes());
        EXPECT_TRUE(st().have_yaw);
        EXPECT_NEAR(st().yaw_deg, 90.0f, 1e-3f);
        EXPECT_TRUE(st().have_yaw_accuracy);
        EXPECT_FLOAT_EQ(st().yaw_accuracy, 0.4f);
        EXPECT_FLOAT_EQ(st().relpos_length_m, 1.0f);

        // With a fresh baseline the next fix waits for the baseline of its epoch.
        reply(NAV, ubx::NAV_PVT, pvt(5200));
        EXPECT_FALSE(fix_completes());
        reply(NAV, ubx::NAV_RELPOSNED, relposned(5200, 0x135, 27000000));
        EXPECT_TRUE(fix_completes());

        // A float solution or a missing base observation gives no yaw accuracy.
        for (uint32_t flags : {0x135u | 0x08u, 0x135u | 0x80u, 0x125u}) {
            reply(NAV, ubx::NAV_RELPOSNED, relposned(5200, flags, 27000000));
            updates(20);
            EXPECT_FALSE(st().have_yaw_accuracy) << flags;
        }

        // A baseline older than 400 ms no longer vouches for the fix: yaw is lost, fixes go on.
        updates(420);
        reply(NAV, ubx::NAV_PVT, pvt(5800));
        EXPECT_TRUE(fix_completes());
        EXPECT_FALSE(st().have_yaw);
        reply(NAV, ubx::NAV_PVT, pvt(6000));
        EXPECT_TRUE(fix_completes());
    });
}

TEST_F(UbloxNav, EveryTwoHundredFiftySixthUnexpectedMessageSwitchesItOff)
{
    run([&] {
        found();
        known_port();
        sent();
        // Raw measurements nobody asked for (GPS_RAW_DATA is 0), and a NAV message unknown here.
        for (int i = 1; i <= 256; i++) {
            reply(ubx::CLASS_RXM, ubx::RXM_RAWX, Payload(16));
            if (i % 64 == 0) {
                updates(20);
                const bool switched = rate_sets(sent()) == std::vector<std::vector<uint8_t>>{{2, 0x15, 0}};
                EXPECT_EQ(switched, i == 256) << i;
            }
        }
        for (int i = 1; i <= 256; i++) {
            reply(NAV, 0x35, Payload(8));
        }
        updates(20);
        EXPECT_EQ(rate_sets(sent()), (std::vector<std::vector<uint8_t>>{{NAV, 0x35, 0}}));
    });
}

}  // namespace
}  // namespace gps_test
