// The vehicle on the host board with LOG_REPLAY set: its reference frames the
// data layer every pass, events and measurements handed to it reach the layer too, and
// the log on the SD card holds the replay records, read back by the replay reader and fed
// to a second layer.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "estimation/ahrs/ahrs.h"
#include "estimation/dal/dal.h"
#include "platform/kernel/kernel.h"
#include "sim/sdcard/sd_card.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/estimation/support/replay_reader.h"
#include "tests/sensors/inertial_sensor/vehicle_ins.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using vehicle_ins::MS;
using vehicle_ins::SECOND;
using vehicle_ins::VehicleBoard;

// A barometer, an airspeed sensor and visual odometry in the data layer's view.
struct Links : NV_DAL_Links {
    uint8_t baro_count() override { return 1; }
    bool baro_healthy(uint8_t) override { return true; }
    float baro_altitude(uint8_t) override { return 0.5f; }
    bool airspeed_present() override { return true; }
    bool airspeed_enabled() override { return true; }
    uint8_t airspeed_count() override { return 1; }
    bool visualodom_enabled() override { return true; }
};
Links links;

// What a pilot's switch, a ground station or a companion computer hands the filter
// through the attitude reference, from a firmware thread of its own.
void hand_the_filter_inputs(void *)
{
    NV_AHRS &ahrs = *NV_AHRS::get_singleton();
    ahrs.set_posvelyaw_source_set(1);
    ahrs.set_origin(Location(-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE));
    ahrs.writeOptFlowMeas(200, Vector2f(0.1f, -0.2f), Vector2f(0.01f, 0.02f), 1234, Vector3f(), 0);
    ahrs.writeExtNavData(Vector3f(1, 2, -3), Quaternion(), 0.1f, 0.05f, 2000, 40, 1500);
    ahrs.writeExtNavVelData(Vector3f(0.5f, 0, 0), 0.2f, 2001, 40);
    ahrs.writeBodyFrameOdom(80, Vector3f(0.01f, 0, 0), Vector3f(), 0.05f, 2002, 10, Vector3f());
}

class DalCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat and mtools are needed";
        }
        image = dir.path() + "/sdcard.img";
        ASSERT_TRUE(card_board::format_image(image));
    }

    TempDir dir;
    std::string image;
};

TEST_F(DalCard, TheLogOnTheCardHoldsEveryReplayRecord)
{
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.set_params({{"LOG_DISARMED", 1}, {"LOG_REPLAY", 1}, {"RNGFND1_TYPE", 10}, {"RNGFND1_ORIENT", 25}});
        board.run(3 * SECOND);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        NV_DAL::set_links(&links);
        VehicleBoard board(dir.path());
        sim::sdcard::SdCard sd(image, card_board::CARD_BLOCKS);
        ASSERT_TRUE(sd.open());
        sd.attach(3, mcu::line(mcu::PORT_C, 13));
        board.start();
        board.run(10 * SECOND);
        ASSERT_NE(kernel::create_thread_from_heap(nullptr, 8192, "peer", 100, hand_the_filter_inputs, nullptr),
                  nullptr);
        board.run(1 * SECOND);

        const std::string text = card_board::read_last_log(image);
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        logreader::Log log = logreader::parse(bytes);
        ASSERT_EQ(log.error, "");
        const replay::Replay replay = replay::read(log, bytes);
        ASSERT_EQ(replay.error, "");

        std::map<std::string, size_t> counts;
        for (const replay::Record &r : replay.records) {
            counts[r.name]++;
        }
        // Every record of the layer: the frame's, its sensors', the event, the origin and
        // the measurements.
        for (const char *name : {"RFRH", "RFRF", "RFRN", "RISH", "RISI", "RBRH", "RBRI", "RGPH", "RGPI", "RGPJ",
                                 "RMGH", "RMGI", "RASH", "RASI", "RRNH", "RRNI", "RVOH", "REV3", "RSO3", "ROFH",
                                 "REPH", "REVH", "RBOH"}) {
            EXPECT_GT(counts[name], 0u) << name;
        }
        EXPECT_GT(counts["RFRH"], 1000u);
        // Unchanged records only in the first frame.
        for (const char *name : {"RBRH", "RBRI", "RASH", "RVOH"}) {
            EXPECT_EQ(counts[name], 1u) << name;
        }
        // The rangefinder: the MAVLink sensor facing down, without data.
        for (const replay::Record &r : replay.records) {
            if (r.name == "RRNI") {
                EXPECT_EQ((*r.decoded)["Orient"].u, 25u);
                EXPECT_EQ((*r.decoded)["I"].u, 0u);
            }
        }

        // A second layer takes every record but the event and the origin, which a replay
        // hands the filter.
        // The running filter records its own events too (the height datum reset of the
        // barometer's calibration): the source set's is among them.
        NV_DAL fed;
        size_t source_set_events = 0;
        for (const replay::Record &r : replay.records) {
            if (r.name == "REV3") {
                source_set_events += (*r.decoded)["Event"].u == uint64_t(NV_DAL::Event::setSourceSet1) ? 1 : 0;
            } else if (r.name == "RSO3") {
                EXPECT_EQ((*r.decoded)["Lat"].i, -353632610);
            } else {
                EXPECT_TRUE(replay::feed(fed, r)) << r.name;
            }
        }
        EXPECT_EQ(source_set_events, 1u);
        const float ext_nav_down = fed.REPH().pos_z;
        EXPECT_FLOAT_EQ(ext_nav_down, -3.0f);
        ASSERT_NE(fed.rangefinder(), nullptr);
        EXPECT_TRUE(fed.rangefinder()->has_orientation(ROTATION_PITCH_270));
        EXPECT_EQ(fed.ins().get_loop_rate_hz(), 400);
        EXPECT_EQ(fed.gps().num_sensors(), NV::dal().gps().num_sensors());
    }));
}

}  // namespace
