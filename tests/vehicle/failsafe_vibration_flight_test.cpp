// Vibration compensation flown on the host board: a vertical shake (a cracked blade or a
// loose board mount) clips the accelerometers, the estimator's height sinks against GPS
// and the barometer while the vehicle climbs, and the vehicle switches to its vibration
// compensation and holds its height with it.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/mode_flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// Per rotor at full speed: at hover the four rotors' troughs reach past the chips' 16 g.
constexpr double SHAKE_MPS2 = 250.0;

uint32_t now_ms(Flight &f)
{
    return uint32_t(f.board.now() / 1000);
}

// Whether the estimator reports what vibration looks like to it: both vertical
// innovations positive (its height sinking below what GPS and the barometer measure)
// with the velocity test failing.
bool estimator_sinks_against_its_aiding()
{
    Vector3f vel;
    Vector3f pos;
    Vector3f mag;
    float tas = 0;
    float yaw = 0;
    float vel_var = 0;
    float pos_var = 0;
    float hgt_var = 0;
    Vector3f mag_var;
    float tas_var = 0;
    return raviri.ahrs.get_innovations(vel, pos, mag, tas, yaw) &&
           raviri.ahrs.get_variances(vel_var, pos_var, hgt_var, mag_var, tas_var) && vel.z > 0 && pos.z > 0 &&
           vel_var > 1;
}

// In an AltHold hover the shake starts: "Vibration compensation ON" more than 1 s after
// the check first failed, the vehicle holding its height with it; the shake stopped,
// "Vibration compensation OFF" 15 s after the check last failed. ERR 29/1, 29/0.
TEST(FailsafeVibrationFlight, ClippedAccelerometersTurnCompensationOnAndOff)
{
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    TempDir dir;
    EXPECT_TRUE(fly_with_log(dir.path(), [&](Flight &f) {
        f.start(true);
        hover_in_althold(f, 8.0);
        const uint32_t clips_before = raviri.ins.get_accel_clip_count(0);
        f.board.world.faults().vertical_shake_mps2 = SHAKE_MPS2;
        // When the estimator's reports, sampled each 100 ms, last turned bad.
        uint32_t bad_since_ms = 0;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                if (!estimator_sinks_against_its_aiding()) {
                    bad_since_ms = 0;
                } else if (bad_since_ms == 0) {
                    bad_since_ms = now_ms(f);
                }
                return raviri.vibration_check.high_vibes;
            },
            15 * SECOND));
        const uint32_t on_ms = now_ms(f);
        f.board.run(100 * MS);
        EXPECT_TRUE(heard(f.board, "Vibration compensation ON"));
        EXPECT_GT(raviri.ins.get_accel_clip_count(0), clips_before + 100) << "the shake clips the accelerometer";
        ASSERT_NE(bad_since_ms, 0u);
        EXPECT_GT(on_ms - bad_since_ms, 1000u);
        EXPECT_LT(on_ms - bad_since_ms, 1400u);
        EXPECT_GT(on_ms - raviri.vibration_check.start_ms, 1000u);

        // The estimator has caught up with the climb it missed; with the shake still on
        // the vehicle holds its height.
        f.board.run(2 * SECOND);
        double low_m = f.height_m();
        double high_m = low_m;
        auto track_height = [&] {
            low_m = fmin(low_m, f.height_m());
            high_m = fmax(high_m, f.height_m());
        };
        for (int i = 0; i < 40; i++) {
            f.board.run(100 * MS);
            track_height();
        }
        EXPECT_LT(high_m - low_m, 3.0);

        f.board.world.faults().vertical_shake_mps2 = 0;
        // The last time the check failed while compensating.
        uint32_t last_bad_ms = 0;
        ASSERT_TRUE(f.board.run_until(
            [&] {
                track_height();
                if (raviri.vibration_check.high_vibes) {
                    last_bad_ms = raviri.vibration_check.clear_ms;
                }
                return !raviri.vibration_check.high_vibes;
            },
            20 * SECOND));
        const uint32_t off_ms = now_ms(f);
        f.board.run(100 * MS);
        EXPECT_TRUE(heard(f.board, "Vibration compensation OFF"));
        EXPECT_GT(off_ms - on_ms, 15000u) << "the quiet time counts from ON at the earliest";
        EXPECT_GT(off_ms - last_bad_ms, 15000u);
        EXPECT_LT(off_ms - last_bad_ms, 15200u);
        EXPECT_LT(high_m - low_m, 3.0) << "held with compensation until OFF";
        EXPECT_EQ(raviri.flightmode->mode_number(), Mode::Number::ALT_HOLD);
        EXPECT_TRUE(raviri.motors->armed());

        f.board.run(2 * SECOND);
        const logreader::Log log = logreader::parse(card_board::read_last_log(f.board.card_image));
        EXPECT_TRUE(logged_error(log, 29, 1));
        EXPECT_TRUE(logged_error(log, 29, 0));
    }));
}

// The same shake acts only with FS_VIBE_ENABLE 1 and in a mode whose throttle is not the
// pilot's.
TEST(FailsafeVibrationFlight, NoCompensationWhenDisabledOrOnManualThrottle)
{
    struct Row {
        const char *name;
        int fs_vibe_enable;
        bool althold;
    };
    for (const Row &row : {Row{"FS_VIBE_ENABLE 0 in AltHold", 0, true}, Row{"Stabilize", 1, false}}) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        store_params(dir.path(), {{"FS_VIBE_ENABLE", float(row.fs_vibe_enable)}});
        EXPECT_TRUE(in_fresh_process([&] {
            Flight f(dir.path());
            f.start(true);
            if (row.althold) {
                hover_in_althold(f, 8.0);
            } else {
                f.arm();
                ASSERT_TRUE(f.take_off_to(8.0));
            }
            const uint32_t clips_before = raviri.ins.get_accel_clip_count(0);
            f.board.world.faults().vertical_shake_mps2 = SHAKE_MPS2;
            f.board.run(6 * SECOND);
            EXPECT_GT(raviri.ins.get_accel_clip_count(0), clips_before) << "the shake reaches past the range";
            EXPECT_FALSE(raviri.vibration_check.high_vibes);
            EXPECT_FALSE(heard(f.board, "Vibration compensation ON"));
        }));
    }
}

}  // namespace
