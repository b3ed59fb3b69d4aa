/*
 * Boots a simulated board around one shared inertial sensor front end, so that tests can run code
 * in its main loop and compare its readings with a simulated world. Constructing a Rig creates the
 * world, installs the setup and loop hooks, and attaches the world to the board's simulation.
 * Setup loads the parameters before it hands the links to the front end; the loop then runs any
 * queued test body ahead of the sensor update. The hooks are captureless and reach the current Rig
 * through file-level state, so only one Rig can be in use at a time.
 */
#include "tests/sensors/inertial_sensor/ins_rig.h"

#include <gtest/gtest.h>

#include "board/hal/gcs_text.h"
#include "board/hal/scheduler.h"
#include "core/param/param.h"
#include "tests/core/support/test_params.h"

namespace ins_test {

NV_InertialSensor ins;
FakeLinks links;

namespace {

// The parameter system wants a scalar ahead of the first group.
NV_Int16 format_version;
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 120.0f, 0, 0, nv_var_type::INT16},
    {"INS", &ins, NV_Param::group(NV_InertialSensor::var_info), 0, 3, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

std::vector<std::string> operator_texts;
Rig *the_rig = nullptr;
std::function<void()> pending_in_main;

void record_text(uint8_t severity, const char *text)
{
    // The severity becomes a prefix: severity 6 with "ready" is kept as "6 ready", so comparisons
    // must include the number.
    operator_texts.push_back(std::to_string(severity) + " " + text);
}

}  // namespace

sim::world::WorldOptions quiet_world()
{
    sim::world::WorldOptions options;
    for (sim::world::ImuParams &imu : options.imus) {
        imu = sim::world::ImuParams{};
    }
    options.board_warmup_k = 0.0;
    return options;
}

const sim::world::Vec3 GYRO_BIAS[2] = {{0.02, -0.015, 0.01}, {-0.01, 0.03, -0.02}};
const sim::world::Vec3 ACCEL_BIAS[2] = {{0.3, -0.2, 0.25}, {-0.15, 0.1, -0.3}};

sim::world::WorldOptions biased_world()
{
    sim::world::WorldOptions options = quiet_world();
    for (int i = 0; i < 2; i++) {
        options.imus[i].gyro_bias = GYRO_BIAS[i];
        options.imus[i].accel_bias = ACCEL_BIAS[i];
    }
    return options;
}

void expect_near(const Vector3f &value, const sim::world::Vec3 &expected, float tolerance, const char *what)
{
    // The tolerance bounds the length of the error vector, not each axis: an error of (3, 4, 0)
    // has length 5 and fails a tolerance of 5, as the comparison is strict.
    EXPECT_LT((value - to_float(expected)).length(), tolerance) << what << " " << value.x << " " << value.y << " "
                                                                << value.z;
}

Rig::Rig(const sim::world::WorldOptions &options, bool after_watchdog_reset, Chips chips)
{
    the_rig = this;
    std::string error;
    world_ = sim::world::World::create(options, &error);
    EXPECT_NE(world_, nullptr) << error;
    // Both buffers outlive a Rig, so without clearing them a test would see the output of the one
    // before.
    board_test::console.clear();
    operator_texts.clear();
    board_test::vehicle.on_setup = [] {
        NV_Param::check_var_info();
        NV_Param::setup();
        NV_Param::load_all();
        NV_HAL::set_gcs_text_sender(record_text);
        ins.set_links(&links);
        if (the_rig->on_setup) {
            the_rig->on_setup();
        }
    };
    board_test::vehicle.on_loop = [](uint32_t pass) {
        if (pending_in_main) {
            pending_in_main();
            pending_in_main = nullptr;
        }
        // A test's own loop hook replaces the default pass entirely, so it has to update the
        // sensors and end the boost itself where it needs them.
        if (the_rig->on_loop) {
            the_rig->on_loop(pass);
        } else {
            ins.update();
            hal.scheduler->boost_end();
        }
    };
    board = std::make_unique<board_test::BootedBoard>(dir.path());
    if (after_watchdog_reset) {
        board->state.retained().reset_flags = mcu::kResetFlagIndependentWatchdog;
    }
    driver = std::make_unique<sim::board::WorldDriver>(*world_);
    driver->attach(board->boot->simulation());
    if (chips == Chips::board) {
        sim::board::attach_board_sensors(chips_);
    }
}

Rig::~Rig()
{
    // The driver refers to the world and is attached to the board's simulation, so it goes before
    // both; the_rig is cleared last because the hooks dereference it.
    chips_ = sim::board::BoardSensors{};
    driver.reset();
    board.reset();
    the_rig = nullptr;
}

bool Rig::in_main(const std::function<void()> &body, uint64_t max_us)
{
    bool done = false;
    pending_in_main = [&] {
        body();
        done = true;
    };
    const bool ran = board->boot->run_until([&] { return done; }, max_us);
    // After a timeout the body may still be queued, and it refers to this call's locals; a later
    // pass must not run it.
    pending_in_main = nullptr;
    return ran;
}

sim::world::World &Rig::world_now()
{
    sim::board::advance_world(now_us());
    return *world_;
}

std::string Rig::console() const
{
    return board_test::console;
}

const std::vector<std::string> &Rig::texts() const
{
    return operator_texts;
}

TwoImus start_two_imus(const std::function<void()> &before_init)
{
    TwoImus imus;
    imus.imu[0] = TestImu::add(ins, TestImuConfig{}, world_imu(0));
    TestImuConfig second;
    second.device = "icm42688";
    second.devtype = 0x34;
    imus.imu[1] = TestImu::add(ins, second, world_imu(1));
    // Runs with both IMUs registered but the front end not yet initialised, the point for settings
    // that init must see.
    if (before_init) {
        before_init();
    }
    ins.init(400);
    return imus;
}

void set_param(const char *name, float value)
{
    nv_var_type type;
    NV_Param *param = NV_Param::find(name, &type);
    ASSERT_NE(param, nullptr) << name;
    param->set_float(value, type);
}

float get_param(const char *name)
{
    float value = -100;
    EXPECT_TRUE(NV_Param::get(name, value)) << name;
    return value;
}

bool stored_param(const char *name, float &value)
{
    return test_board::stored_param(name, value);
}

bool stored_vector(const char *name, Vector3f &value)
{
    nv_var_type type;
    NV_Vector3f *param = static_cast<NV_Vector3f *>(NV_Param::find(name, &type));
    if (param == nullptr || type != nv_var_type::VECTOR3F || !param->configured_in_storage()) {
        return false;
    }
    // Loading overwrites the live value, so it is kept aside and put back once the stored one has
    // been copied out.
    const Vector3f in_memory = param->get();
    param->load();
    value = param->get();
    param->set(in_memory);
    return true;
}

}  // namespace ins_test
