// Weathervaning flown by the quad X holding position in a steady wind from the east: the
// lean against the wind turns the nose toward it once the lean has held for 2 s, and the
// announcement goes out once per activation.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "board/hal/gcs_text.h"
#include "tests/control/wpnav/nav_flight.h"

namespace flight_test {
namespace {

constexpr float HEIGHT_CM = 1000.0f;

std::vector<std::string> texts;

void capture_text(uint8_t severity, const char *text)
{
    (void)severity;
    texts.emplace_back(text);
}

size_t count_text(const char *text)
{
    size_t n = 0;
    for (const std::string &t : texts) {
        n += t == text ? 1 : 0;
    }
    return n;
}

// The stand-in for a mode that holds a point with weathervaning allowed: the yaw follows
// the weathervane's rate while it answers and holds the heading reached otherwise.
struct VaneHold {
    Vector2f point;
    float heading_cd = 0.0f;
    int16_t pilot_yaw = 0;
    bool vaning = false;
    float rate_cds = 0.0f;

    void pass(Rig &rig)
    {
        run_nav(rig, [&] {
            Vector2f pos = point;
            Vector2f vel;
            rig.position.input_pos_vel_accel_xy(pos, vel, Vector2f());
            rig.position.update_xy_controller();
            rig.position.set_alt_target_with_slew(HEIGHT_CM);
            return true;
        });
        vaning = rig.weathervane.get_yaw_out(rate_cds, pilot_yaw, rig.inav.get_position_z_up_cm() * 0.01f,
                                             rig.position.get_roll_cd(), rig.position.get_pitch_cd(), false, false);
        if (vaning) {
            rig.attitude.input_thrust_vector_rate_heading(rig.position.get_thrust_vector(), rate_cds);
            heading_cd = rig.attitude.get_att_target_euler_cd().z;
        } else {
            rig.attitude.input_thrust_vector_heading(rig.position.get_thrust_vector(), heading_cd, 0.0f);
        }
    }
};

TEST(WeatherVaneFlight, TurnsTheNoseIntoTheWindAfterTwoSecondsOfLean)
{
    Options options;
    options.params = {{"WVANE_ENABLE", 1}};
    on_board(options, [](Rig &rig) {
        NV_HAL::set_gcs_text_sender(capture_text);
        rig.world().set_wind(sim::world::WindSettings::from(6.0, 90.0));
        rig.take_off(10);
        VaneHold hold;
        hold.point = xy(rig.position.get_pos_target_cm());
        uint32_t pass = 0;
        uint32_t first_vane_pass = 0;
        rig.mode = [&] {
            hold.pass(rig);
            pass++;
            if (hold.vaning && first_vane_pass == 0) {
                first_vane_pass = pass;
            }
        };
        rig.run_ms(1000);
        // Leaning right into the wind from the east, nose north.
        const float roll_before = rig.position.get_roll_cd();
        report("lean into the wind (cd)", roll_before);
        EXPECT_GT(roll_before, 200.0f);
        rig.run_ms(24000);
        const double heading = rig.euler_deg().z;
        report("weathervaning from (s)", first_vane_pass * PASS_US * 1e-6);
        report("heading after 25 s (deg)", heading);
        report("lean then (cd)", rig.position.get_roll_cd());
        // The weathervane counted from the first pass.
        EXPECT_NEAR(first_vane_pass * PASS_US * 1e-6, 2.0, 0.01);
        EXPECT_GT(heading, 45.0);
        EXPECT_LT(heading, 100.0);
        EXPECT_LT(fabsf(rig.position.get_roll_cd()), roll_before * 0.5f);
        EXPECT_EQ(count_text("Weathervane Active: nose in"), 1u);

        // The pilot's yaw ends the activation; the next one is announced again.
        hold.pilot_yaw = 100;
        rig.passes(1);
        hold.pilot_yaw = 0;
        EXPECT_FALSE(hold.vaning);
        rig.run_ms(1000);
        EXPECT_EQ(count_text("Weathervane Active: nose in"), 1u);
        rig.run_ms(1500);
        EXPECT_EQ(count_text("Weathervane Active: nose in"), 2u);
        NV_HAL::set_gcs_text_sender(nullptr);
        expect_clean_flight(rig);
    });
}

}  // namespace
}  // namespace flight_test
