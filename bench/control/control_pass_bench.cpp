// The controllers' work for one 400 Hz main-loop pass on the host: the multirotor's rate
// loop, the quad X mixer's output, the position controller's horizontal and vertical
// cascades on shaped targets, and the attitude controller's input shaping with its angle
// loop on the thrust vector they give, as a position-holding mode flies. The firmware
// runs on the host board; the attitude reference runs on fake sensors of a vehicle
// swaying slowly about a point, between the measured passes (its own work is not the
// controllers').
//
// Target: at most 3 us per pass on the host.
#include <math.h>
#include <stdio.h>

#include <chrono>
#include <vector>

#include "bench/support/board_bench.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "control/attitude/attitude_control_multi.h"
#include "control/motors/motors_matrix.h"
#include "control/position/pos_control.h"
#include "core/param/param.h"
#include "core/scheduler/scheduler.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/inertial_nav/inertial_nav.h"
#include "io/esc_telem/esc_telem.h"
#include "io/srv_channel/srv_channels.h"
#include "sim/board/host_board.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "tests/estimation/support/fake_sensors.h"
#include "tests/estimation/support/scripted_filter.h"

namespace {

constexpr uint32_t PASSES = 20000;
constexpr float PASS_S = 0.0025f;
constexpr double TARGET_US = 3.0;

NV_Int16 format_version;
NV_ESC_Telem esc_telem;  // before the servo outputs, whose ESC telemetry feeds it
SRV_Channels servo_channels;
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 120.0f, 0, 0, nv_var_type::INT16},
    {"SERVO", &servo_channels, NV_Param::group(SRV_Channels::var_info), 0, 16, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

class BenchVehicle : public NV_HAL::HAL::Callbacks {
public:
    void setup() override
    {
        NV_Param::setup();
        NV_Param::load_all();
        aparm.angle_max.set(3000);
        scheduler = new NV_Scheduler();
        ahrs = new NV_AHRS();
        ahrs->set_sensors(&sensors);
        ahrs->set_vehicle_class(2);
        ahrs->init();
        ahrs->ekf3()._imuMask.set(1);
        view = ahrs->create_view(ROTATION_NONE);
        inav = new NV_InertialNav(*ahrs);
        motors = new NV_MotorsMatrix(400);
        motors->init(NV_Motors::MOTOR_FRAME_QUAD, NV_Motors::MOTOR_FRAME_TYPE_X);
        attitude = new SK_AttitudeControl_Multi(*view, aparm, *motors);
        position = new SK_PosControl(*view, *inav, *motors, *attitude);
        hal.util->set_soft_armed(true);
        motors->armed(true);
        motors->set_interlock(true);
        ready = true;
    }

    void loop() override
    {
        if (!done) {
            run_passes();
            done = true;
        }
        hal.scheduler->delay(10);
    }

    bool ready = false;
    volatile bool done = false;
    std::vector<double> pass_us;

private:
    // The vehicle sways about the origin at 10 m; the filter's lane is put onto it before
    // every step, so the pass includes the filter's own step.
    void move(uint32_t pass)
    {
        const float t = float(pass) * PASS_S;
        const float roll = 5.0f * sinf(t * 1.3f);
        const float pitch = 4.0f * sinf(t * 0.9f + 1.0f);
        const float yaw = 20.0f * sinf(t * 0.2f);
        sensors.set_truth(roll, pitch, yaw, Vector3f(0.02f * cosf(t), -0.01f, 0.03f));
        ekf_script::Script filter;
        filter.yaw_aligned = true;
        filter.horizontal = true;
        filter.cores[0].attitude.from_euler(radians(roll), radians(pitch), radians(yaw));
        filter.pos_ne = Vector2f(0.5f * sinf(t * 0.3f), 0.3f * cosf(t * 0.4f));
        filter.pos_d = -10.0f + 0.2f * sinf(t * 0.5f);
        filter.velocity = Vector3f(0.15f * cosf(t * 0.3f), -0.12f * sinf(t * 0.4f), 0.1f * cosf(t * 0.5f));
        sensors.ins_wait_for_sample();
        ekf_script::feed_frame(NV::dal(), 400, 1, sensors.gyro, sensors.accel);
        ekf_script::apply(ahrs->ekf3(), filter);
        ahrs->update(true);
        inav->update();
        scheduler->tick();
    }

    // What the vehicle's fast tasks and a position-holding mode ask of the controllers.
    void controllers()
    {
        motors->set_dt(PASS_S);
        attitude->set_dt(PASS_S);
        position->set_dt(PASS_S);
        attitude->rate_controller_run();
        motors->output();
        Vector2f vel;
        position->input_vel_accel_xy(vel, Vector2f());
        position->update_xy_controller();
        position->set_pos_target_z_from_climb_rate_cm(0.0f);
        position->update_z_controller();
        attitude->input_thrust_vector_heading(position->get_thrust_vector(), 0.0f, 0.0f);
    }

    void run_passes()
    {
        using Clock = std::chrono::steady_clock;
        // Spooled up and flying before the measured passes.
        motors->set_desired_spool_state(NV_Motors::DesiredSpoolState::THROTTLE_UNLIMITED);
        for (uint32_t pass = 0; pass < 1600; pass++) {
            move(pass);
            if (pass == 400) {
                position->init_xy_controller();
                position->init_z_controller();
            }
            controllers();
        }
        pass_us.reserve(PASSES);
        for (uint32_t pass = 0; pass < PASSES; pass++) {
            move(1600 + pass);
            const Clock::time_point start = Clock::now();
            controllers();
            pass_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }

    ahrs_test::FakeSensors sensors;
    NV_MultiRaviri aparm;
    NV_Scheduler *scheduler = nullptr;
    NV_AHRS *ahrs = nullptr;
    NV_AHRS_View *view = nullptr;
    NV_InertialNav *inav = nullptr;
    NV_MotorsMatrix *motors = nullptr;
    SK_AttitudeControl_Multi *attitude = nullptr;
    SK_PosControl *position = nullptr;
};

BenchVehicle vehicle;

void firmware_main()
{
    hal.run(0, nullptr, &vehicle);
}

}  // namespace

int main()
{
    bench::BoardBench board("control_pass_bench");
    if (!board.open()) {
        return 1;
    }
    sim::board::Boot boot(board.state(), firmware_main, bench::BoardBench::boot_config());
    constexpr uint64_t SECOND = 1000000;
    if (!boot.run_until([] { return vehicle.done; }, 3600 * SECOND)) {
        return board.fail("the passes did not finish");
    }
    // The host preempts a pass now and then for far longer than the pass; the median and
    // the mean of the passes below the 99th percentile are the controllers' own time.
    const double p99 = bench::percentile(vehicle.pass_us, 0.99);
    double total = 0.0;
    double kept_total = 0.0;
    size_t kept = 0;
    for (double us : vehicle.pass_us) {
        total += us;
        if (us <= p99) {
            kept_total += us;
            kept++;
        }
    }
    const double mean = total / double(vehicle.pass_us.size());
    const double median = bench::percentile(vehicle.pass_us, 0.5);
    printf("control_pass_bench: one 400 Hz pass (rate loop, quad X mixer, horizontal and vertical position "
           "control, attitude input shaping and angle loop)\n");
    printf("  pass: median %.2f us, mean below the 99th percentile %.2f us, 99th percentile %.2f us, mean %.2f us "
           "(target <= %.0f us)\n",
           median, kept_total / double(kept), p99, mean, TARGET_US);
    printf("  %s\n", median <= TARGET_US ? "target met" : "TARGET MISSED");
    board.finish();
}
