// The vehicle's rangefinder glue on the host board: a downward TFMini model on serial 2
// measures the world's ground; the vehicle's tilt-corrected distance follows the truth
// while it leans, and AltHold holds its height over the ground on it while the barometer
// drifts, as CTUN's SAlt and DSAlt record.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/downward_rangefinder.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

const sim::devices::RangefinderMount &MOUNT = DOWNWARD_MOUNT;
// The barometer's drift that the estimate's height follows, Pa/s (about 0.25 m/s).
constexpr double BARO_DRIFT_PA_PER_S = -3.0;

const std::map<std::string, float> &RANGEFINDER_PARAMS = DOWNWARD_RANGEFINDER_PARAMS;

class SensorGlue : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat and mtools are needed";
        }
    }

    // The rangefinder's settings and `extra`, stored in a first boot: the sensor starts at
    // the next.
    static void configure(const std::string &folder, std::map<std::string, float> extra)
    {
        extra.insert(RANGEFINDER_PARAMS.begin(), RANGEFINDER_PARAMS.end());
        store_params(folder, extra);
    }
};

// The distance below the sensor along the vertical, m.
double truth_range_m(Flight &f)
{
    return f.height_m() - MOUNT.position.z * cos(f.attitude().roll_deg * M_PI / 180);
}

TEST_F(SensorGlue, TiltCorrectedDistanceFollowsTheGround)
{
    TempDir dir;
    configure(dir.path(), {});
    EXPECT_TRUE(in_fresh_process([&] {
        Flight f(dir.path());
        DownwardTfmini sensor;
        f.start(true);
        EXPECT_TRUE(raviri.rangefinder_state.present);
        EXPECT_FALSE(raviri.rangefinder_up_state.present);
        f.arm();
        ASSERT_TRUE(f.take_off_to(4.0));
        ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
        f.board.run(4 * SECOND);
        EXPECT_TRUE(raviri.rangefinder_alt_ok());
        EXPECT_NEAR(raviri.rangefinder_state.range_cm * 0.01, truth_range_m(f), 0.1);
        EXPECT_NEAR(double(raviri.rangefinder_state.filtered_cm()) * 0.01, truth_range_m(f), 0.2);

        // Leaning 30 degrees the sensor's slant distance is 15% longer; the vehicle's is
        // the vertical.
        f.sticks(1, 0, 0.5, 0);
        f.board.run(1500 * MS);
        ASSERT_NEAR(f.attitude().roll_deg, 30.0, 3.0);
        const double slant_m = double(raviri.rangefinder.distance_cm_orient(ROTATION_PITCH_270)) * 0.01;
        EXPECT_GT(slant_m, truth_range_m(f) * 1.1);
        EXPECT_NEAR(raviri.rangefinder_state.range_cm * 0.01, truth_range_m(f), 0.15);
        int32_t interpolated_cm = 0;
        EXPECT_TRUE(raviri.get_rangefinder_height_interpolated_cm(interpolated_cm));
        EXPECT_NEAR(interpolated_cm * 0.01, truth_range_m(f), 0.4);
        f.sticks(0, 0, 0.5, 0);
        f.board.run(2 * SECOND);
        EXPECT_FALSE(f.world().crash().crashed());
    }));
}

// With the barometer drifting, AltHold over the rangefinder keeps its height above the
// ground; without surface tracking the height follows the drift.
TEST_F(SensorGlue, AltHoldTracksTheGroundWhileTheBarometerDrifts)
{
    struct Row {
        float surftrak_mode;
        bool tracks;
    };
    for (const Row row : {Row{1, true}, Row{0, false}}) {
        SCOPED_TRACE(row.surftrak_mode);
        TempDir dir;
        // Without the ground-effect compensation, which would hold back the barometer's rise
        // whenever the height hold asks for the least descent.
        configure(dir.path(), {{"SURFTRAK_MODE", row.surftrak_mode}, {"GND_EFFECT_COMP", 0}});
        EXPECT_TRUE(in_fresh_process([&] {
            VehicleBoardOptions options;
            options.card = true;
            Flight f(dir.path(), options);
            DownwardTfmini sensor;
            f.start(true);
            f.arm();
            ASSERT_TRUE(f.take_off_to(4.0));
            ASSERT_TRUE(f.switch_to(ALTHOLD_POS, Mode::Number::ALT_HOLD));
            f.board.run(4 * SECOND);
            const double held_m = truth_range_m(f);
            const uint64_t drift_us = f.board.now();
            for (double &drift : f.board.world.faults().baro_drift_pa_per_s) {
                drift = BARO_DRIFT_PA_PER_S;
            }
            f.board.run(12 * SECOND);
            const uint64_t end_us = f.board.now();
            // The estimate's height drifts 3 m; tracking follows the ground with the lag of
            // SURFTRAK_TC.
            if (row.tracks) {
                EXPECT_NEAR(truth_range_m(f), held_m, 0.8);
            } else {
                EXPECT_GT(fabs(truth_range_m(f) - held_m), 2.0);
            }
            const double end_m = truth_range_m(f);
            f.board.run(SECOND);
            EXPECT_FALSE(f.world().crash().crashed());

            const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
            ASSERT_EQ(log.error, "");
            const logreader::Record *at_end = nullptr;
            size_t ctun = 0;
            for (const logreader::Record &r : log.records) {
                if (r.name == "CTUN" && r["TimeUS"].u > drift_us && r["TimeUS"].u <= end_us) {
                    at_end = &r;
                    ctun++;
                }
            }
            ASSERT_NE(at_end, nullptr);
            EXPECT_GT(ctun, 100u);
            EXPECT_NEAR((*at_end)["SAlt"].d, end_m, 0.15);
            if (row.tracks) {
                // The target distance above the ground is where the flight started holding.
                EXPECT_NEAR((*at_end)["DSAlt"].d, held_m, 0.3);
            } else {
                EXPECT_TRUE(std::isnan((*at_end)["DSAlt"].d));
            }
        }));
    }
}

}  // namespace
