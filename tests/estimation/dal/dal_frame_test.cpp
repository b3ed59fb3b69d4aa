// The data layer's frames on the host board: the inertial front end sampling the world's
// IMUs at 400 Hz, the layer taking a frame after every update, and the log in memory,
// read back by the replay reader. Barometer, airspeed and visual odometry come from the
// vehicle's links, here the test's.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <map>
#include <new>
#include <vector>

#include "board/hal/util.h"
#include "core/logger/log_structure.h"
#include "core/scheduler/scheduler.h"
#include "estimation/dal/dal.h"
#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "tests/core/logger/log_reader.h"
#include "tests/estimation/support/memory_log.h"
#include "tests/estimation/support/replay_reader.h"
#include "tests/sensors/inertial_sensor/ins_rig.h"

namespace {

using ins_test::MS;
using ins_test::SECOND;

// One barometer that never changes, one airspeed sensor and an enabled camera.
struct Links : NV_DAL_Links {
    uint32_t time_flying_ms() override { return flying_ms; }
    uint8_t baro_count() override { return 1; }
    bool baro_healthy(uint8_t) override { return true; }
    float baro_altitude(uint8_t) override { return altitude; }
    uint32_t baro_last_update_ms(uint8_t) override { return 1000; }
    bool airspeed_present() override { return have_airspeed; }
    bool airspeed_enabled() override { return have_airspeed; }
    uint8_t airspeed_count() override { return 1; }
    bool airspeed_healthy(uint8_t i) override { return i == 0; }
    float airspeed(uint8_t) override { return 3.0f; }
    bool visualodom_enabled() override { return visualodom; }
    bool visualodom_healthy() override { return true; }
    Vector3f visualodom_pos_offset() override { return Vector3f(0.1f, 0, -0.05f); }
    int16_t visualodom_delay_ms() override { return -5; }

    uint32_t flying_ms = 0;
    float altitude = 12.5f;
    bool have_airspeed = true;
    bool visualodom = true;
};
Links links;

const LogStructure log_table[] = {ESTIMATION_TEST_LOGGER_ROWS, LOG_STRUCTURE_REPLAY};

NV_Int32 log_bitmask;
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];

// The board, its log and the layer's frames, in a fresh process each.
struct Bench {
    ins_test::Rig rig;
    estimation_test::MemoryLog log;
    // Run in each pass after the layer's frame.
    std::function<void()> after_frame;

    Bench()
    {
        NV_DAL::set_links(&links);
        rig.on_setup = [this] {
            ins_test::start_two_imus([] { ins_test::set_param("INS_GYR_CAL", 0); });
            log.start(logger_storage, scheduler_storage, log_bitmask, log_table,
                      uint8_t(sizeof(log_table) / sizeof(log_table[0])));
        };
        rig.on_loop = [this](uint32_t) {
            log.loop->passes(1, [this] {
                ins_test::ins.update();
                NV::dal().start_frame(NV_DAL::FrameType::UpdateFilterEKF3);
                if (after_frame) {
                    after_frame();
                }
            });
        };
    }

    // Runs until the layer writes its records (the front end's start-up takes a while).
    bool start()
    {
        for (int i = 0; i < 100 && !NV::dal().logging_started(); i++) {
            if (!rig.run_for(50 * MS)) {
                return false;
            }
        }
        return NV::dal().logging_started();
    }

    logreader::Log read() const { return log.log(); }
    replay::Replay replayed(logreader::Log &read) const { return replay::read(read, log.memory->bytes); }
};

// The records of each frame, a frame starting at its RFRH.
std::vector<std::vector<const replay::Record *>> frames_of(const replay::Replay &r)
{
    std::vector<std::vector<const replay::Record *>> frames;
    for (const replay::Record &rec : r.records) {
        if (rec.name == "RFRH") {
            frames.emplace_back();
        }
        if (!frames.empty()) {
            frames.back().push_back(&rec);
        }
    }
    return frames;
}

size_t count(const std::vector<const replay::Record *> &records, const std::string &name)
{
    size_t n = 0;
    for (const replay::Record *r : records) {
        n += r->name == name ? 1 : 0;
    }
    return n;
}

size_t count(const replay::Replay &r, const std::string &name)
{
    size_t n = 0;
    for (const replay::Record &rec : r.records) {
        n += rec.name == name ? 1 : 0;
    }
    return n;
}

TEST(DalFrames, TheFirstFrameHoldsEveryRecordAndLaterOnesOnlyTheChangedOnes)
{
    EXPECT_TRUE(sim::board::testing::in_fresh_process([] {
        Bench bench;
        ASSERT_TRUE(bench.start());
        ASSERT_TRUE(bench.rig.run_for(SECOND));
        logreader::Log log = bench.read();
        ASSERT_EQ(log.error, "");
        const replay::Replay replay = bench.replayed(log);
        ASSERT_EQ(replay.error, "");
        const auto frames = frames_of(replay);
        ASSERT_GT(frames.size(), 100u);

        // Complete: every snapshot record of the layer's sensors.
        const std::map<std::string, size_t> first = {
            {"RFRH", 1}, {"RFRN", 1}, {"RISH", 1}, {"RISI", 2}, {"RBRH", 1}, {"RBRI", 1},
            {"RGPH", 1}, {"RMGH", 1}, {"RASH", 1}, {"RASI", 2}, {"RVOH", 1},
        };
        for (const auto &want : first) {
            EXPECT_EQ(count(frames[0], want.first), want.second) << want.first;
        }
        // Later: every frame its header, its end and the IMUs' new deltas; the unchanged
        // barometer, airspeed and camera never again.
        for (size_t f = 1; f + 1 < frames.size(); f++) {
            EXPECT_EQ(count(frames[f], "RFRH"), 1u);
            EXPECT_EQ(count(frames[f], "RFRF"), 1u);
            EXPECT_EQ(count(frames[f], "RISI"), 2u);
        }
        for (const char *name : {"RBRH", "RBRI", "RASH", "RASI", "RVOH", "RGPH", "RMGH"}) {
            EXPECT_EQ(count(replay, name), name == std::string("RASI") ? 2u : 1u) << name;
        }
        // The camera's negative delay reads as none.
        for (const replay::Record &r : replay.records) {
            if (r.name == "RVOH") {
                EXPECT_EQ((*r.decoded)["Del"].u, 0u);
                EXPECT_EQ((*r.decoded)["Ena"].u, 1u);
            }
        }
    }));
}

TEST(DalFrames, TwoFrameStartsOnOneSampleAreOneFrameOfBothTypes)
{
    EXPECT_TRUE(sim::board::testing::in_fresh_process([] {
        Bench bench;
        ASSERT_TRUE(bench.start());
        const size_t before = frames_of([&] {
            logreader::Log log = bench.read();
            return bench.replayed(log);
        }()).size();
        bool done = false;
        bench.after_frame = [&] {
            if (!done) {
                NV::dal().start_frame(NV_DAL::FrameType::LogWriteEKF3);
                done = true;
            }
        };
        ASSERT_TRUE(bench.rig.run_for(50 * MS));
        logreader::Log log = bench.read();
        const replay::Replay replay = bench.replayed(log);
        const auto frames = frames_of(replay);
        ASSERT_GT(frames.size(), before + 2);
        // The frame ends after the first header (the one before it ends the last frame
        // taken while logging was still off).
        std::vector<uint8_t> types;
        bool header_seen = false;
        for (const replay::Record &r : replay.records) {
            header_seen |= r.name == "RFRH";
            if (header_seen && r.name == "RFRF") {
                types.push_back(uint8_t((*r.decoded)["FTypes"].u));
            }
        }
        size_t both = 0;
        for (uint8_t t : types) {
            if (t == (uint8_t(NV_DAL::FrameType::UpdateFilterEKF3) | uint8_t(NV_DAL::FrameType::LogWriteEKF3))) {
                both++;
            } else {
                EXPECT_EQ(t, uint8_t(NV_DAL::FrameType::UpdateFilterEKF3));
            }
        }
        EXPECT_EQ(both, 1u);
        // One header per frame: as many ends as headers (the last frame is still open).
        EXPECT_EQ(types.size() + 1, frames.size());
    }));
}

TEST(DalFrames, ARefusedRecordIsWrittenAtTheNextFrame)
{
    EXPECT_TRUE(sim::board::testing::in_fresh_process([] {
        Bench bench;
        ASSERT_TRUE(bench.start());
        // The barometer climbs in a frame whose records are all refused, then holds.
        int frame = 0;
        bench.after_frame = [&] {
            frame++;
            if (frame == 1) {
                links.altitude = 20.0f;
            }
            bench.log.memory->refuse_every = frame == 1 ? 1 : 0;
        };
        ASSERT_TRUE(bench.rig.run_for(100 * MS));
        EXPECT_GT(bench.log.memory->refused, 0u);
        logreader::Log log = bench.read();
        const replay::Replay replay = bench.replayed(log);
        // The new altitude reaches the log once, at the frame after the refused one.
        std::vector<float> altitudes;
        for (const replay::Record &r : replay.records) {
            if (r.name == "RBRI") {
                altitudes.push_back(float((*r.decoded)["Alt"].d));
            }
        }
        EXPECT_EQ(altitudes, (std::vector<float>{12.5f, 20.0f}));
    }));
}

TEST(DalFrames, ASlowFrameSetsItsCoresBit)
{
    EXPECT_TRUE(sim::board::testing::in_fresh_process([] {
        Bench bench;
        ASSERT_TRUE(bench.start());
        struct Case {
            uint32_t charge_us;
            bool slow;
        };
        // A 2.5 ms loop: a third of it is 0.825 ms.
        for (const Case c : {Case{1000, true}, Case{0, false}, Case{700, false}}) {
            bool answer = !c.slow;
            uint8_t slow_bits = 0xFF;
            bool done = false;
            bench.after_frame = [&] {
                if (done) {
                    return;
                }
                if (c.charge_us != 0) {
                    kernel::sys_lock();
                    kernel::host::charge_time(c.charge_us);
                    kernel::sys_unlock();
                }
                answer = NV::dal().ekf_low_time_remaining(NV_DAL::EKFType::EKF3, 1);
                slow_bits = NV::dal().core_slow_bits();
                done = true;
            };
            ASSERT_TRUE(bench.rig.run_for(20 * MS));
            EXPECT_EQ(answer, c.slow) << c.charge_us;
            // Core 1 of the third filter kind: bit 1 + 4.
            EXPECT_EQ(slow_bits, c.slow ? 1U << 5 : 0U) << c.charge_us;
        }
        EXPECT_FLOAT_EQ(NV::dal().ins().get_loop_delta_t(), 0.0025f);
        // The ends of the frames while the bit was set carry it.
        logreader::Log log = bench.read();
        size_t slow = 0;
        for (const replay::Record &r : bench.replayed(log).records) {
            slow += r.name == "RFRF" && (*r.decoded)["Slow"].u == 32 ? 1 : 0;
        }
        EXPECT_GT(slow, 0u);
        // A layer fed the recording answers with the recorded bits, whatever its own clock
        // says now.
        NV_DAL fed;
        size_t answered_slow = 0, answered = 0;
        for (const replay::Record &r : bench.replayed(log).records) {
            replay::feed(fed, r);
            if (r.name == "RFRF" && fed.replaying()) {
                const bool recorded = (*r.decoded)["Slow"].u == 32;
                EXPECT_EQ(fed.ekf_low_time_remaining(NV_DAL::EKFType::EKF3, 1), recorded);
                EXPECT_FALSE(fed.ekf_low_time_remaining(NV_DAL::EKFType::EKF3, 0));
                answered_slow += recorded ? 1 : 0;
                answered++;
            }
        }
        EXPECT_EQ(answered_slow, slow);
        EXPECT_GT(answered, 10u);
    }));
}

TEST(DalFrames, ReplayedRecordsServeTheRecordedSnapshots)
{
    EXPECT_TRUE(sim::board::testing::in_fresh_process([] {
        Bench bench;
        // What the layer served after each frame, as the filter reads it.
        struct Served {
            log_RFRH rfrh;
            log_RISH rish;
            log_RISI risi[2];
            Vector3f accel[2], gyro[2];
            log_RBRI rbri;
            log_RASI rasi;
            log_RVOH rvoh;
        };
        std::vector<Served> served;
        bench.after_frame = [&] {
            NV_DAL &dal = NV::dal();
            if (!dal.logging_started()) {
                return;
            }
            Served s{};
            s.rfrh = dal.RFRH();
            s.rish = dal.ins().RISH();
            for (uint8_t i = 0; i < 2; i++) {
                s.risi[i] = dal.ins().RISI(i);
                s.accel[i] = dal.ins().get_accel(i);
                s.gyro[i] = dal.ins().get_gyro(i);
            }
            s.rbri = dal.baro().RBRI(0);
            s.rasi = dal.airspeed()->RASI(0);
            s.rvoh = dal.visualodom()->RVOH();
            served.push_back(s);
            links.flying_ms += 3;
        };
        ASSERT_TRUE(bench.start());
        ASSERT_TRUE(bench.rig.run_for(SECOND));
        logreader::Log log = bench.read();
        const replay::Replay replay = bench.replayed(log);
        ASSERT_EQ(replay.error, "");

        NV_DAL fed;
        size_t frame = 0;
        size_t compared = 0;
        bool header_seen = false;
        for (const replay::Record &r : replay.records) {
            if (r.name == "RFRH" && compared < frame) {
                ADD_FAILURE() << "frame " << frame << " was not compared";
            }
            header_seen |= r.name == "RFRH";
            if (header_seen && r.name == "RFRF") {
                // The frame's records are in: what the layer serves now is what it served.
                ASSERT_TRUE(replay::feed(fed, r));
                ASSERT_LT(frame, served.size());
                const Served &s = served[frame];
                EXPECT_EQ(memcmp(&fed.RFRH(), &s.rfrh, sizeof(s.rfrh)), 0) << frame;
                EXPECT_EQ(memcmp(&fed.ins().RISH(), &s.rish, sizeof(s.rish)), 0) << frame;
                for (uint8_t i = 0; i < 2; i++) {
                    EXPECT_EQ(memcmp(&fed.ins().RISI(i), &s.risi[i], sizeof(s.risi[i])), 0) << frame;
                    EXPECT_EQ(memcmp(&fed.ins().get_accel(i), &s.accel[i], sizeof(Vector3f)), 0) << frame;
                    EXPECT_EQ(memcmp(&fed.ins().get_gyro(i), &s.gyro[i], sizeof(Vector3f)), 0) << frame;
                }
                EXPECT_EQ(memcmp(&fed.baro().RBRI(0), &s.rbri, sizeof(s.rbri)), 0) << frame;
                ASSERT_NE(fed.airspeed(), nullptr);
                EXPECT_EQ(memcmp(&fed.airspeed()->RASI(0), &s.rasi, sizeof(s.rasi)), 0) << frame;
                ASSERT_NE(fed.visualodom(), nullptr);
                EXPECT_EQ(memcmp(&fed.visualodom()->RVOH(), &s.rvoh, sizeof(s.rvoh)), 0) << frame;
                frame++;
                compared = frame;
                continue;
            }
            replay::feed(fed, r);
        }
        EXPECT_GT(compared, 300u);
        // The decoded fields are the layer's values, read by the layout alone.
        for (const replay::Record &r : replay.records) {
            if (r.name == "RBRI") {
                EXPECT_FLOAT_EQ(float((*r.decoded)["Alt"].d), links.altitude);
                EXPECT_EQ((*r.decoded)["LastUpdate"].u, 1000u);
            }
        }
    }));
}

TEST(DalFrames, EventsAndMeasurementsEndTheFrameAndRecordChanges)
{
    EXPECT_TRUE(sim::board::testing::in_fresh_process([] {
        Bench bench;
        ASSERT_TRUE(bench.start());
        int pass = 0;
        bench.after_frame = [&] {
            NV_DAL &dal = NV::dal();
            if (pass < 2) {
                // The same measurements twice: recorded once.
                dal.log_event3(NV_DAL::Event::requestYawReset);
                dal.log_SetOriginLLH3(Location(-353632610, 1491652300, -4250, Location::AltFrame::ABSOLUTE));
                dal.writeOptFlowMeas(200, Vector2f(0.1f, -0.2f), Vector2f(0.01f, 0.02f), 1234, Vector3f(0, 0, 0.1f), 0);
                dal.writeExtNavData(Vector3f(1, 2, -3), Quaternion(), 0.1f, 0.05f, 2000, 40, 1500);
                dal.writeExtNavVelData(Vector3f(0.5f, 0, 0), 0.2f, 2001, 40);
                dal.writeBodyFrameOdom(80, Vector3f(0.01f, 0, 0), Vector3f(), 0.05f, 2002, 10, Vector3f(0.1f, 0, 0));
            }
            pass++;
        };
        ASSERT_TRUE(bench.rig.run_for(50 * MS));
        logreader::Log log = bench.read();
        const replay::Replay replay = bench.replayed(log);
        ASSERT_EQ(replay.error, "");
        EXPECT_EQ(count(replay, "REV3"), 2u);
        EXPECT_EQ(count(replay, "RSO3"), 2u);
        for (const char *name : {"ROFH", "REPH", "REVH", "RBOH"}) {
            EXPECT_EQ(count(replay, name), 1u) << name;
        }
        // Each event follows the end of its frame; negative coordinates read back.
        for (size_t i = 0; i < replay.records.size(); i++) {
            const replay::Record &r = replay.records[i];
            if (r.name == "REV3") {
                ASSERT_GT(i, 0u);
                EXPECT_EQ(replay.records[i - 1].name, "RFRF");
                EXPECT_EQ((*r.decoded)["Event"].u, uint64_t(NV_DAL::Event::requestYawReset));
            }
            if (r.name == "RSO3") {
                EXPECT_EQ((*r.decoded)["Lat"].i, -353632610);
                EXPECT_EQ((*r.decoded)["Alt"].i, -4250);
            }
            if (r.name == "REPH") {
                EXPECT_FLOAT_EQ(float((*r.decoded)["PZ"].d), -3.0f);
                EXPECT_EQ((*r.decoded)["RT"].u, 1500u);
                EXPECT_EQ((*r.decoded)["D"].u, 40u);
            }
        }
    }));
}

TEST(DalFrames, NoMemoryForAnOptionalSnapshotStopsTheStart)
{
    EXPECT_TRUE(sim::board::testing::in_fresh_process([] {
        Bench bench;
        bool reached = false;
        bench.rig.on_loop = [&](uint32_t) {
            reached = true;
            // Fast memory and every heap behind it used up before the first frame.
            while (hal.util->malloc_type(256, NV_HAL::Util::MEM_FAST) != nullptr) {
            }
            while (hal.util->malloc_type(16, NV_HAL::Util::MEM_FAST) != nullptr) {
            }
            NV::dal().start_frame(NV_DAL::FrameType::InitialiseFilterEKF3);
            ADD_FAILURE() << "the start went on";
        };
        bench.rig.run_for(8 * SECOND);
        EXPECT_NE(bench.rig.console().find("Allocation Error: Unable to allocate DAL backends"), std::string::npos)
            << bench.rig.console() << reached;
    }));
}

}  // namespace
