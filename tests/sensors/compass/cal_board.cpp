/*
 * Boots the host board with a simulated world wired to it and runs a test body inside the
 * vehicle's setup. CalBoard::run constructs the compass, connects its links, starts the
 * ground-station link and then the compass, lets it all settle and hands the body a Vehicle of
 * references to them. Vehicle::run and tumble_until both go through run_until, which steps
 * calibration, compass and link while board time passes. The parameter table is built on the
 * addresses of the compass storage and the servo outputs, so both have static storage.
 */
#include "tests/sensors/compass/cal_board.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "io/esc_telem/esc_telem.h"
#include "sim/board/world_driver.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/sensors/compass/bus_pins.h"

namespace cal_test {

namespace {

constexpr uint8_t PEER_SYSID = 255;
constexpr uint8_t PEER_COMPID = 190;
constexpr uint32_t PASS_MS = 10;
constexpr uint32_t READ_EVERY_PASSES = 10;

// Raw bytes, since the table below needs the address before setup constructs the Compass in it.
// The stored parameters are loaded only after that constructor has run, which would otherwise
// overwrite them.
alignas(Compass) uint8_t compass_storage[sizeof(Compass)];
// The ESC telemetry store comes before the servo outputs, whose ESC telemetry feeds it.
NV_ESC_Telem esc_telem;
SRV_Channels servos;
gcs_test::StandbyFront front;
gcs_test::Ports ports;
Links links;
const NV_Param::Info var_info[] = {
    {"COMPASS_", compass_storage, NV_Param::group(Compass::var_info), 0, 147, nv_var_type::GROUP},
    {"SERVO", &servos, NV_Param::group(SRV_Channels::var_info), 0, 6, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

}  // namespace

bool WorldAttitudeLinks::get_rotation_body_to_ned(Matrix3f &dcm)
{
    sim::world::World *world = sim::board::active_world();
    if (world == nullptr) {
        return false;
    }
    // Brings the world up to board time first, or the attitude would be that of the last advance.
    sim::board::advance_world(NV_HAL::micros64());
    const sim::world::Quat &q = world->state().attitude;
    // Column j is body axis j in the earth frame.
    const sim::world::Vec3 x = q.rotate({1.0, 0.0, 0.0});
    const sim::world::Vec3 y = q.rotate({0.0, 1.0, 0.0});
    const sim::world::Vec3 z = q.rotate({0.0, 0.0, 1.0});
    // The constructor takes rows, so each row gathers one earth component of the three axes. Yawed
    // 90 degrees, body x is (0, 1, 0) and becomes the first column.
    dcm = Matrix3f(Vector3f(float(x.x), float(y.x), float(z.x)), Vector3f(float(x.y), float(y.y), float(z.y)),
                   Vector3f(float(x.z), float(y.z), float(z.z)));
    return true;
}

struct CalBoard::Booted {
    // Declared before the board, which takes its path, and so destroyed after it.
    sim::board::testing::TempDir dir;
    board_test::BootedBoard board{dir.path()};
};

sim::world::WorldOptions world_with(const sim::world::Mat3 &soft_iron)
{
    sim::world::WorldOptions options;
    options.compasses[0].soft_iron = soft_iron;
    return options;
}

Vector3f world_field(int index)
{
    sim::board::advance_world(NV_HAL::micros64());
    const sim::world::Vec3 f = sim::board::active_world()->compass_truth(index);
    // Nanotesla to milligauss: 1 mG is 100 nT, so 45000 nT gives 450.
    return Vector3f(float(f.x / 100.0), float(f.y / 100.0), float(f.z / 100.0));
}

CalBoard::CalBoard(const sim::world::WorldOptions &options)
    : world_(sim::world::World::create(options)), booted(std::make_unique<Booted>())
{
    // Needs both the world and the booted board. As a later member it is also destroyed before
    // them.
    attached_ = std::make_unique<sim::board::WorldBoard>(*world_, booted->board.boot->simulation());
}

// Defined here because unique_ptr can delete a Booted only where the type is complete.
CalBoard::~CalBoard() = default;

void CalBoard::run(const std::function<void(Vehicle &)> &body, uint64_t max_us, const std::function<void()> &before_init)
{
    bool done = false;
    board_test::vehicle.on_setup = [&] {
        Compass *compass = compass_test::construct_compass(compass_storage);
        if (before_init) {
            before_init();
        }
        // Set after before_init, so links installed there are replaced, and before init, which can
        // then use them.
        Compass::set_links(&links);
        front.set_port_finder(&ports);
        front.init();
        front.setup_console();
        static gcs_test::Peer peer(ports.port[0], PEER_SYSID, PEER_COMPID);
        // Sent before the first pass, so the link can receive it during the 200 ms of settling.
        // Type 6 is a ground station in MAVLink.
        mavlink_heartbeat_t hello{};
        hello.type = 6;
        hello.mavlink_version = 3;
        peer.send(MAVLINK_MSG_ID_HEARTBEAT, hello);
        compass->init();
        Vehicle vehicle{*compass, servos, front, *front.chan(0), peer, ports.port[0], links};
        vehicle.run(200);
        body(vehicle);
        // Reached also when a failed ASSERT leaves the body early, as that returns only from the
        // body.
        done = true;
    };
    ASSERT_TRUE(booted->board.boot->run_until([&] { return done; }, max_us)) << "the body did not end";
}

// --- On the main thread -------------------------------------------------------------------

void Vehicle::run(uint32_t ms, const std::function<void()> &each_pass)
{
    run_until([] { return false; }, ms, each_pass);
}

bool Vehicle::run_until(const std::function<bool()> &done, uint32_t max_ms, const std::function<void()> &each_pass)
{
    // Asks done() before each pass and once more after the last. A time that is no multiple of 10
    // ms rounds up: 25 ms makes three passes, 0 makes none.
    for (uint32_t pass = 0; pass * PASS_MS < max_ms; pass++) {
        if (done()) {
            return true;
        }
        if (each_pass) {
            each_pass();
        }
        compass.cal_update();
        // The count restarts with each call, so every call that makes a pass reads the compass on
        // its first one.
        if (pass % READ_EVERY_PASSES == 0) {
            compass.read();
        }
        front.update_receive();
        front.update_send();
        peer.poll();
        hal.scheduler->delay(PASS_MS);
    }
    return done();
}

bool Vehicle::tumble_until(const std::function<bool()> &done, uint32_t max_ms)
{
    sim::world::World &world = *sim::board::active_world();
    sim::board::advance_world(NV_HAL::micros64());
    // Starts the turning from the present attitude instead of a fixed one.
    world.hold(world.state().attitude);
    // A new axis every 0.7 s: the field wanders over every direction of the body.
    uint32_t pass = 0;
    const bool finished = run_until(done, max_ms, [&] {
        if (pass++ % 70 == 0) {
            // pass is already incremented here, so k runs 1/70, 71/70, 141/70 and so on, one step
            // per axis.
            const double k = pass / 70.0;
            const sim::world::Vec3 axis{sin(k * 1.7), cos(k * 2.3), sin(k * 0.9 + 1.0)};
            sim::board::advance_world(NV_HAL::micros64());
            world.hold_rates(axis.normalized() * 2.5);
        }
    });
    // Time up to now still belongs to the last rates; only then is the vehicle stopped, whether
    // done() held or time ran out.
    sim::board::advance_world(NV_HAL::micros64());
    world.hold_rates({});
    return finished;
}

std::vector<std::string> Vehicle::texts() const
{
    return peer.texts();
}

bool Vehicle::sent(const std::string &text) const
{
    for (const std::string &t : peer.texts()) {
        // The whole text must match, with the severity and space in front.
        if (t == text) {
            return true;
        }
    }
    return false;
}

MAV_RESULT Vehicle::command(uint16_t cmd, float param1, float param2, float param3, float param4, int32_t x)
{
    mavlink_command_int_t packet{};
    packet.command = cmd;
    packet.param1 = param1;
    packet.param2 = param2;
    packet.param3 = param3;
    packet.param4 = param4;
    packet.x = x;
    return compass.handle_mag_cal_command(packet);
}

float Vehicle::stored(const char *name)
{
    // The io thread writes the queued saves.
    hal.scheduler->delay(50);
    nv_var_type type;
    NV_Param *param = NV_Param::find(name, &type);
    EXPECT_NE(param, nullptr) << name;
    if (param == nullptr) {
        return NAN;
    }
    const float held = param->cast_to_float(type);
    // Loading overwrites the live value, so it is kept in held and put back below; the test's
    // running setting survives the look at storage.
    const bool loaded = param->load();
    const float value = param->cast_to_float(type);
    NV_Param::set_value(type, param, held);
    return loaded ? value : NAN;
}

Vector3f Vehicle::stored_vector(const char *name)
{
    hal.scheduler->delay(50);
    nv_var_type type;
    NV_Param *param = NV_Param::find(name, &type);
    EXPECT_TRUE(param != nullptr && type == nv_var_type::VECTOR3F) << name;
    // Null is tested first, since type is meaningful only for a found parameter; the cast below is
    // valid only for a VECTOR3F.
    if (param == nullptr || type != nv_var_type::VECTOR3F) {
        return Vector3f(NAN, NAN, NAN);
    }
    NV_Vector3f &vector = *static_cast<NV_Vector3f *>(param);
    const Vector3f held = vector.get();
    const bool loaded = vector.load();
    const Vector3f value = vector.get();
    vector.set(held);
    return loaded ? value : Vector3f(NAN, NAN, NAN);
}

}  // namespace cal_test
