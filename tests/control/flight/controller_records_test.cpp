// What the controllers keep and write on the host board: the throttle-mix settings
// corrected at start-up stay corrected across a reboot, and the control monitor's CTRL
// and the position controller's PSCN, PSCE and PSCD records reach the card at 10 Hz.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "board/hal/system.h"
#include "core/param/param.h"
#include "tests/control/support/flight_rig.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/sim/board/fresh_process.h"

namespace flight_test {
namespace {

// The value stored for a parameter, whatever the one in memory.
float stored(const char *name)
{
    // Goes through the parameter table by name, so it also reaches parameters with no accessor
    // here, and find() reports the type that set_float() and cast_to_float() need.
    nv_var_type type;
    NV_Param *param = NV_Param::find(name, &type);
    EXPECT_NE(param, nullptr) << name;
    if (param == nullptr) {
        // A value no test expects, so an unknown name fails the caller's comparison as well.
        return -100;
    }
    // Memory is overwritten with -1 first, so a match afterwards can only come from load(), not
    // from a value start-up left behind.
    param->set_float(-1, type);
    param->load();
    return param->cast_to_float(type);
}

// Two boards run one after the other on the same folder: the first is given the bad settings and
// corrects them, the second starts without them and must find the corrected ones in storage.
TEST(ControllerRecords, ThrottleMixSettingsCorrectedAtStartAreKeptAcrossAReboot)
{
    // Declared outside both on_board() calls, so the folder outlives the first board and carries
    // its storage to the second.
    sim::board::testing::TempDir dir;
    Options options;
    options.folder = dir.path();
    // The first two are expected to be pulled back, 0.6 to 0.5 and 5 to 4. The third, 0.9, is
    // acceptable and shows that a good value is left alone.
    options.params = {{"ATC_THR_MIX_MIN", 0.6f}, {"ATC_THR_MIX_MAN", 5}, {"ATC_THR_MIX_MAX", 0.9f}};
    on_board(options, [](Rig &rig) {
        EXPECT_FLOAT_EQ(Rig::get("ATC_THR_MIX_MIN"), 0.5f);
        EXPECT_FLOAT_EQ(Rig::get("ATC_THR_MIX_MAN"), 4.0f);
        EXPECT_FLOAT_EQ(Rig::get("ATC_THR_MIX_MAX"), 0.9f);
        rig.run_ms(3000);  // the saves reach the flash
    });
    // Without this the second board would be handed 0.6 and 5 again, and the test would show a
    // second correction instead of a kept one.
    options.params.clear();
    on_board(options, [](Rig &) {
        EXPECT_FLOAT_EQ(stored("ATC_THR_MIX_MIN"), 0.5f);
        EXPECT_FLOAT_EQ(stored("ATC_THR_MIX_MAN"), 4.0f);
        EXPECT_FLOAT_EQ(stored("ATC_THR_MIX_MAX"), 0.9f);
    });
}

TEST(ControllerRecords, AccelerationLimitsTurnedOffComeBackFromStorage)
{
    Options options;
    // Only roll is given a value of its own, so the 50000 read back below can't be mistaken for a
    // default; pitch and yaw are left unset.
    options.params = {{"ATC_ACCEL_R_MAX", 50000}};
    on_board(options, [](Rig &rig) {
        rig.attitude.accel_limiting(false);
        EXPECT_FLOAT_EQ(rig.attitude.get_accel_roll_max_cdss(), 0);
        EXPECT_FLOAT_EQ(rig.attitude.get_accel_pitch_max_cdss(), 0);
        EXPECT_FLOAT_EQ(rig.attitude.get_accel_yaw_max_cdss(), 0);
        // Back as stored: turning them off saved nothing.
        rig.attitude.accel_limiting(true);
        EXPECT_FLOAT_EQ(rig.attitude.get_accel_roll_max_cdss(), 50000);
        EXPECT_FLOAT_EQ(rig.attitude.get_accel_pitch_max_cdss(), 110000);
        EXPECT_FLOAT_EQ(rig.attitude.get_accel_yaw_max_cdss(), 27000);
    });
}

class ControllerRecordsOnCard : public card_board::FormattedCardTest {};

// The records of one name in [from_us, to_us).
std::vector<const logreader::Record *> records(const logreader::Log &log, const std::string &name, uint64_t from_us,
                                               uint64_t to_us)
{
    // The pointers refer into log.records, so the log must outlive the result and stay unchanged.
    // They keep the log's order, which makes back() the last record written in the window.
    std::vector<const logreader::Record *> out;
    for (const logreader::Record &r : log.records) {
        if (r.name == name && r["TimeUS"].u >= from_us && r["TimeUS"].u < to_us) {
            out.push_back(&r);
        }
    }
    return out;
}

TEST_F(ControllerRecordsOnCard, ControlMonitorAndPositionRecordsAtTenHertz)
{
    Options options;
    options.folder = dir.path();
    options.card = true;
    on_board(options, [](Rig &rig) {
        rig.take_off(10);
        const uint64_t from_us = NV_HAL::micros64();
        // The target left by the take-off is taken once, in cm, and held from then on, so the
        // logged targets can be compared with it at the end.
        const Vector3f start = rig.position.get_pos_target_cm();
        rig.mode = [&] {
            rig.motors.set_desired_spool_state(Spool::THROTTLE_UNLIMITED);
            // Rebuilt from start on each pass, so nothing the call may write into its arguments
            // can move the point being held.
            Vector2f pos(start.x, start.y);
            Vector2f vel;
            rig.position.input_pos_vel_accel_xy(pos, vel, Vector2f());
            rig.position.update_xy_controller();
            rig.position.set_alt_target_with_slew(start.z);
            rig.position.update_z_controller();
            // Last in the pass, because the thrust vector comes from the position controllers
            // updated just above.
            rig.attitude.input_thrust_vector_heading(rig.position.get_thrust_vector(), 0, 0);
        };
        rig.run_ms(5000);
        // The window closes here, before the extra flight below. The monitor value and the
        // position are read at the same moment, to be compared with the window's last records.
        const uint64_t to_us = NV_HAL::micros64();
        const float rms_roll_p = rig.attitude.control_monitor_rms_output_roll_P();
        const sim::world::Vec3 position = rig.position_neu();
        // On, until the log has gone out to the card.
        rig.run_ms(3000);

        const logreader::Log log = rig.log();
        EXPECT_EQ(log.error, "");
        for (const char *name : {"CTRL", "PSCN", "PSCE", "PSCD"}) {
            // Five seconds at 10 Hz give 50 records; the margin of 2 covers where the window's
            // edges fall between records.
            EXPECT_NEAR(double(records(log, name, from_us, to_us).size()), 50.0, 2.0) << name;
        }
        const std::vector<const logreader::Record *> ctrl = records(log, "CTRL", from_us, to_us);
        // back() on an empty vector is undefined, so the test stops here if there is no record.
        ASSERT_FALSE(ctrl.empty());
        EXPECT_NEAR(ctrl.back()->operator[]("RMSRollP").d, double(rms_roll_p), 0.01);
        EXPECT_GE(ctrl.back()->operator[]("RMSYaw").d, 0.0);
        // In metres, the vertical record in the down frame.
        const std::vector<const logreader::Record *> down = records(log, "PSCD", from_us, to_us);
        ASSERT_FALSE(down.empty());
        // start.z is in cm and points up: a target of 1000 cm is logged as -10 m.
        EXPECT_NEAR(down.back()->operator[]("TPD").d, -double(start.z) / 100, 0.01);
        EXPECT_NEAR(down.back()->operator[]("PD").d, -10.0, 0.2);
        const std::vector<const logreader::Record *> north = records(log, "PSCN", from_us, to_us);
        ASSERT_FALSE(north.empty());
        EXPECT_NEAR(north.back()->operator[]("TPN").d, double(start.x) / 100, 0.01);
        // position is already in metres, unlike start, so it isn't scaled.
        EXPECT_NEAR(north.back()->operator[]("PN").d, position.x, 0.2);
        EXPECT_EQ(Rig::internal_errors(), 0u);
    });
}

}  // namespace
}  // namespace flight_test
