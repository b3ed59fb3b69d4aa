// The navigation source sets under the filter's parameter group EK3_SRC, reading the data
// layer's snapshots (set here as a replay would set them) and logging their events into
// memory on the booted host board.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/logger/log_structure.h"
#include "core/scheduler/scheduler.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/nav_ekf_source.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/estimation/support/memory_log.h"
#include "tests/sim/board/fresh_process.h"

namespace {

using Source = NV_NavEKF_Source;

NV_Int16 format_version;
NV_Int32 log_bitmask;
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];
alignas(Source) uint8_t source_storage[sizeof(Source)];

// A full parameter name is the row's prefix plus the name inside its group, so the EK3_SRC row
// makes EK3_SRC1_YAW findable. The row with the empty name ends the table.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 120.0f, 0, 0, nv_var_type::INT16},
    {"LOG_BITMASK", &log_bitmask, 176126.0f, 0, 60, nv_var_type::INT32},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"EK3_SRC", source_storage, NV_Param::group(Source::var_info), 0, 97, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

const LogStructure log_table[] = {ESTIMATION_TEST_LOGGER_ROWS};

// Runs `body` on the booted board with the parameters at their defaults and the sources
// created.
void on_board(const std::function<void(Source &)> &body)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        EXPECT_TRUE(board_test::run_in_setup(
            dir.path(),
            [&] {
                NV_Param::setup_sketch_defaults();
                // Built in the storage the EK3_SRC row points at, so a value set by name through
                // the parameter system is the one this object reads. The limit below is 60 s of
                // simulated time, in microseconds.
                body(*new (source_storage) Source());
            },
            60000000));
    }));
}

// Writes the value with the type that the lookup found. An unknown name fails the test, but the
// assertion only returns from this helper: the caller carries on with the old value.
void set(const char *name, float value)
{
    nv_var_type type;
    NV_Param *p = NV_Param::find(name, &type);
    ASSERT_NE(p, nullptr) << name;
    p->set_float(value, type);
}

// The sensors the layer's snapshots hold.
struct Sensors {
    bool baro = true;
    bool compass = true;
    bool gps = true;
    bool flow = true;
    bool rangefinder = true;  // downward; false leaves a forward one
    bool visualodom = true;
    bool wheel = true;
};

// Sends the same messages whatever `s` holds, so an absent sensor is written out and not just
// omitted. Each call therefore replaces what an earlier one gave.
void give(const Sensors &s)
{
    NV_DAL &dal = NV::dal();
    dal.handle_message(log_RBRH{0, uint8_t(s.baro ? 1 : 0)});
    log_RMGH mgh{};
    mgh.count = 1;
    mgh.available = 1;
    dal.handle_message(mgh);
    // The compass stays healthy either way; a missing one is only barred from yaw use.
    log_RMGI mgi{};
    mgi.use_for_yaw = s.compass ? 1 : 0;
    mgi.healthy = 1;
    dal.handle_message(mgi);
    dal.handle_message(log_RGPH{uint8_t(s.gps ? 1 : 0), 0});
    log_RFRN frn{};
    frn.state_bitmask = uint8_t((s.flow ? NV_DAL::STATE_OPTICALFLOW_ENABLED : 0) |
                                (s.wheel ? NV_DAL::STATE_WHEELENCODER_ENABLED : 0));
    dal.handle_message(frn);
    dal.handle_message(log_RRNH{0, 0, 1});
    log_RRNI rni{};
    // There is a rangefinder either way. PreArmCheck relies on one that does not face down failing
    // to satisfy a height source of 2.
    rni.orientation = uint8_t(s.rangefinder ? ROTATION_PITCH_270 : ROTATION_NONE);
    dal.handle_message(rni);
    log_RVOH voh{};
    voh.enabled = s.visualodom ? 1 : 0;
    dal.handle_message(voh);
}

TEST(NavEKFSource, ParameterDefaults)
{
    on_board([](Source &) {
        const std::map<std::string, float> defaults = {
            {"EK3_SRC1_POSXY", 3}, {"EK3_SRC1_VELXY", 3}, {"EK3_SRC1_POSZ", 1}, {"EK3_SRC1_VELZ", 3},
            {"EK3_SRC1_YAW", 1},   {"EK3_SRC2_POSXY", 0}, {"EK3_SRC2_VELXY", 0}, {"EK3_SRC2_POSZ", 1},
            {"EK3_SRC2_VELZ", 0},  {"EK3_SRC2_YAW", 0},   {"EK3_SRC3_POSXY", 0}, {"EK3_SRC3_VELXY", 0},
            {"EK3_SRC3_POSZ", 1},  {"EK3_SRC3_VELZ", 0},  {"EK3_SRC3_YAW", 0},   {"EK3_SRC_OPTIONS", 1},
        };
        for (const auto &d : defaults) {
            // No default is negative, so a lookup that leaves the value alone cannot pass for a
            // match.
            float value = -1;
            EXPECT_TRUE(NV_Param::get(d.first.c_str(), value)) << d.first;
            EXPECT_EQ(value, d.second) << d.first;
        }
    });
}

TEST(NavEKFSource, SwitchingSetsLogsItsEvent)
{
    on_board([](Source &source) {
        estimation_test::MemoryLog log;
        log.start(logger_storage, scheduler_storage, log_bitmask, log_table, uint8_t(sizeof(log_table) / sizeof(log_table[0])));
        ASSERT_TRUE(log.open());

        // The index counts from 0, so 0 to 2 are valid. 3 and 7 are ignored and not clamped: 3
        // comes while 2 is active and leaves 2, 7 comes after 0 and leaves 0, where a clamp would
        // give 2. The loop variable hides the helper set() here.
        for (uint8_t set : {1, 2, 3, 0, 7}) {
            source.setPosVelYawSourceSet(set);
            EXPECT_EQ(source.getPosVelYawSourceSet(), set < 3 ? set : (set == 3 ? 2 : 0)) << int(set);
        }
        // The switches are made without a main-loop pass between them; these passes give the
        // logger time to write before the memory is read.
        log.loop->passes(4);
        std::vector<uint64_t> events;
        const logreader::Log read = log.log();
        EXPECT_EQ(read.error, "");
        for (const logreader::Record &r : read.records) {
            if (r.name == "EV") {
                events.push_back(r["Id"].u);
            }
        }
        // One event per accepted switch, numbered 85 plus the index: 1, 2 and 0 give 86, 87 and
        // 85. The ignored 3 and 7 must add nothing.
        EXPECT_EQ(events, (std::vector<uint64_t>{86, 87, 85}));
    });
}

TEST(NavEKFSource, PreArmCheck)
{
    struct Case {
        std::map<std::string, float> params;
        bool requires_position;
        Sensors sensors;
        const char *failure;  // null: passes
    };
    // All but one.
    const auto without = [](bool Sensors::*missing) {
        Sensors s;
        s.*missing = false;
        return s;
    };
    const Sensors no_baro = without(&Sensors::baro);
    const Sensors no_compass = without(&Sensors::compass);
    const Sensors no_gps = without(&Sensors::gps);
    const Sensors nothing{false, false, false, false, false, false, false};
    // With requires_position false, position choices go unchecked but yaw is still checked:
    // EK3_SRC1_POSXY=2 passes, EK3_SRC2_YAW=4 fails. One fault is reported at a time, so with
    // every sensor gone the text names the baro, although GPS is missing too. The beacon row fails
    // with full sensors because Sensors has no beacon to give.
    const std::vector<Case> cases = {
        {{}, true, {}, nullptr},
        {{}, true, no_baro, "EK3 sources require Baro"},
        {{}, false, no_baro, nullptr},
        {{}, true, nothing, "EK3 sources require Baro"},
        {{}, true, no_gps, "EK3 sources require GPS"},
        // A compass yaw is taken as it is.
        {{}, true, no_compass, nullptr},
        // Codes the table rejects for their kind, with the set's number.
        {{{"EK3_SRC1_POSXY", 2}}, true, {}, "Check EK3_SRC1_POSXY"},
        {{{"EK3_SRC1_POSXY", 2}}, false, {}, nullptr},
        {{{"EK3_SRC1_VELXY", 1}}, true, {}, "Check EK3_SRC1_VELXY"},
        {{{"EK3_SRC3_POSZ", 5}}, true, {}, "Check EK3_SRC3_POSZ"},
        {{{"EK3_SRC2_VELZ", 4}}, true, {}, "Check EK3_SRC2_VELZ"},
        {{{"EK3_SRC2_YAW", 4}}, false, {}, "Check EK3_SRC2_YAW"},
        {{{"EK3_SRC3_YAW", -1}}, true, {}, "Check EK3_SRC3_YAW"},
        // Each source needs its sensor.
        {{{"EK3_SRC1_YAW", 3}}, false, no_compass, "EK3 sources require Compass"},
        {{{"EK3_SRC1_YAW", 8}}, false, no_gps, "EK3 sources require GPS"},
        {{{"EK3_SRC2_YAW", 6}}, false, nothing, "EK3 sources require VisualOdom"},
        {{{"EK3_SRC2_POSXY", 4}}, true, {}, "EK3 sources require Beacon"},
        {{{"EK3_SRC2_VELXY", 5}}, true, without(&Sensors::flow), "EK3 sources require OpticalFlow"},
        {{{"EK3_SRC2_VELXY", 5}}, false, without(&Sensors::flow), nullptr},
        {{{"EK3_SRC2_POSZ", 2}}, true, without(&Sensors::rangefinder), "EK3 sources require RangeFinder"},
        {{{"EK3_SRC2_VELXY", 7}}, true, without(&Sensors::wheel), "EK3 sources require WheelEncoder"},
        {{{"EK3_SRC1_POSZ", 6}}, true, without(&Sensors::visualodom), "EK3 sources require VisualOdom"},
        {{{"EK3_SRC2_VELXY", 5}, {"EK3_SRC2_POSZ", 2}, {"EK3_SRC2_POSXY", 6}, {"EK3_SRC3_VELXY", 7}}, true, {}, nullptr},
    };
    on_board([&](Source &source) {
        for (const Case &c : cases) {
            // One source object serves every case, so its parameters go back to their defaults
            // first; otherwise the EK3_SRC1_POSXY=2 of one row would spoil the rows after it.
            NV_Param::setup_object_defaults(&source, Source::var_info);
            for (const auto &p : c.params) {
                set(p.first.c_str(), p.second);
            }
            give(c.sensors);
            // A passing check must leave the buffer alone, which this marker shows. The longest
            // expected message, for the wheel encoder, has 32 characters and fits with its
            // terminator.
            char text[50] = "untouched";
            const bool ok = source.pre_arm_check(c.requires_position, text, sizeof(text));
            std::string label;
            for (const auto &p : c.params) {
                label += p.first + "=" + std::to_string(int(p.second)) + " ";
            }
            label += c.requires_position ? "position" : "no position";
            EXPECT_EQ(ok, c.failure == nullptr) << label;
            EXPECT_EQ(std::string(text), c.failure != nullptr ? c.failure : "untouched") << label;
            // Set 1 active throughout: the check covers all three.
            EXPECT_EQ(source.getPosVelYawSourceSet(), 0);
        }
    });
}

TEST(NavEKFSource, WhatTheActiveSetUses)
{
    on_board([](Source &source) {
        give(Sensors{});
        EXPECT_EQ(source.getYawSource(), Source::SourceYaw::COMPASS);
        Sensors no_compass;
        no_compass.compass = false;
        give(no_compass);
        // EK3_SRC1_YAW is still 1 here: the getter itself answers NONE when the compass may not be
        // used for yaw, although the pre-arm check passes the same setup.
        EXPECT_EQ(source.getYawSource(), Source::SourceYaw::NONE);
        EXPECT_TRUE(source.usingGPS());
        EXPECT_FALSE(source.gps_yaw_enabled());

        // Set 2's optical-flow velocity is fused with set 1 active only with option bit 0.
        set("EK3_SRC2_VELXY", 5);
        EXPECT_TRUE(source.useVelXYSource(Source::SourceXY::OPTFLOW));
        EXPECT_TRUE(source.useVelXYSource(Source::SourceXY::GPS));
        set("EK3_SRC_OPTIONS", 0);
        EXPECT_FALSE(source.useVelXYSource(Source::SourceXY::OPTFLOW));
        EXPECT_TRUE(source.useVelXYSource(Source::SourceXY::GPS));

        // Set 2: flow, baro, no vertical velocity, GPS yaw.
        set("EK3_SRC2_YAW", 2);
        // The call counts sets from 0 and the parameter names from 1, so index 1 selects EK3_SRC2.
        source.setPosVelYawSourceSet(1);
        EXPECT_EQ(source.getVelXYSource(), Source::SourceXY::OPTFLOW);
        EXPECT_EQ(source.getPosZSource(), Source::SourceZ::BARO);
        EXPECT_FALSE(source.haveVelZSource());
        EXPECT_FALSE(source.useVelZSource(Source::SourceZ::GPS));
        // A yaw code of 2 turns GPS yaw on without counting as use of GPS, and no other source of
        // set 2 names GPS.
        EXPECT_FALSE(source.usingGPS());
        EXPECT_TRUE(source.gps_yaw_enabled());
        set("EK3_SRC_OPTIONS", 1);
        // EK3_SRC2_VELZ is still 0; the answer comes from set 1's default of 3, which option bit 0
        // brings in although set 1 is not active.
        EXPECT_TRUE(source.haveVelZSource());
        EXPECT_TRUE(source.useVelZSource(Source::SourceZ::GPS));
        set("EK3_SRC2_YAW", 8);
        EXPECT_TRUE(source.usingGPS());
    });
}

}  // namespace
