/*
 * Steps shared by tests that play a vehicle on the simulated board. on_world_board boots the board
 * in a fresh process and calls the caller's function in the first loop pass; the parameter, output
 * and arming helpers are meant to be called from there, with the outputs started before the
 * motors.
 */
#include "tests/control/support/world_vehicle.h"

#include <gtest/gtest.h>

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/util.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/support/test_params.h"
#include "tests/io/srv_channel/servo_board.h"
#include "tests/sim/board/fresh_process.h"

namespace world_vehicle {

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo ParametersG2::var_info[] = {
    PARAM_ROW("FRAME_CLASS", 15, ParametersG2, frame_class, 0),
    PARAM_NESTED_GROUP("SERVO", 16, ParametersG2, servo_channels, SRV_Channels),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

Params set_existing(const Params &params)
{
    Params later;
    for (const auto &[name, value] : params) {
        nv_var_type type;
        // A name is not found while the object that owns it has yet to be built. Such names go
        // back in their order for a later call.
        if (NV_Param::find(name, &type) != nullptr) {
            test_board::set_param(name, value, true);
        } else {
            later.push_back({name, value});
        }
    }
    NV_Param::flush();
    return later;
}

void start_outputs(uint8_t (*alt_config)())
{
    servo_board::link_outputs_to_servo_functions(alt_config);
    hal.rcout->init();
    hal.rcout->force_safety_off();
}

void start_motor_outputs(NV_MotorsMultiraviri &motors, const ParametersG2 &g2, int8_t frame_type, NV_Int16 &rc_speed)
{
    if (motors.get_pwm_type() == NV_Motors::PWM_TYPE_BRUSHED) {
        // Has to come before set_update_rate reads rc_speed below.
        rc_speed.set_default(16000);
    }
    motors.init(NV_Motors::motor_frame_class(g2.frame_class.get()), NV_Motors::motor_frame_type(frame_type));
    SRV_Channels::enable_aux_servos();
    // The ESC passthrough library's part: a digital protocol makes the motors' outputs
    // digital.
    if (motors.is_digital_pwm_type()) {
        SRV_Channels::set_digital_outputs(motors.get_motor_mask(), 0);
    }
    motors.set_update_rate(uint16_t(rc_speed.get()));
    motors.convert_pwm_min_max_param(1000, 2000);
    motors.update_throttle_range();
    SRV_Channels::update_aux_servo_function();
}

void arm(NV_Motors &motors)
{
    // Soft arming is set first here and cleared last in disarm, so the motors are never armed
    // while the board is not.
    hal.util->set_soft_armed(true);
    motors.armed(true);
}

void disarm(NV_Motors &motors)
{
    motors.armed(false);
    hal.util->set_soft_armed(false);
}

bool run_until(const std::function<bool()> &done, uint32_t max_passes, const std::function<void()> &pass)
{
    // The condition is tested before each pass and once more after the last, so a limit of 0 runs
    // no pass but can still succeed.
    for (uint32_t i = 0; i < max_passes; i++) {
        if (done()) {
            return true;
        }
        pass();
    }
    return done();
}

void on_world_board(const std::string &folder, const sim::world::WorldOptions &options,
                    const std::function<void(sim::board::WorldBoard &)> &first_pass, uint64_t max_us,
                    const BootHooks &hooks)
{
    sim::board::testing::TempDir dir;
    // A folder from the caller outlasts the boot, so a later boot can find its files again.
    const std::string &path = folder.empty() ? dir.path() : folder;
    const bool passed = sim::board::testing::in_fresh_process([&] {
        bool finished = false;
        sim::board::WorldBoard *attached = nullptr;
        // The hook is set before the board exists; it captures attached by reference and sees the
        // pointer assigned further down.
        board_test::vehicle.on_loop = [&](uint32_t pass) {
            if (pass == 0) {
                first_pass(*attached);
                finished = true;
            }
        };
        std::string error;
        std::unique_ptr<sim::world::World> world = sim::world::World::create(options, &error);
        ASSERT_NE(world, nullptr) << error;
        if (hooks.before_boot) {
            hooks.before_boot();
        }
        board_test::BootedBoard board(path);
        sim::board::WorldBoard attached_board(*world, board.boot->simulation());
        attached = &attached_board;
        if (hooks.after_boot) {
            hooks.after_boot(attached_board);
        }
        // Success needs first_pass to have returned within max_us; otherwise the start of the
        // console output is shown.
        EXPECT_TRUE(board.boot->run_until([&] { return finished; }, max_us) && finished)
            << board_test::console.substr(0, 2000);
    });
    EXPECT_TRUE(passed) << "the boot's failures are above";
}

}  // namespace world_vehicle
