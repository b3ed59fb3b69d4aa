/*
 * Builds the objects a vehicle would own on a simulated board, then steps them pass by pass for a
 * test body. on_board picks the world's frame, and its hook records the attached board before
 * start runs. start fills fixed storage with the parameter table's objects, applies the test's
 * parameters in two rounds around the mixer's creation, and waits for the logger before handing
 * over a Rig. Rig::passes then carries the test's demands through the mixer to the outputs. The
 * shared boot object joins these steps, so the order hook, start, passes must hold.
 */
#include "tests/control/motors/motors_rig.h"

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "can/manager/can_manager.h"
#include "control/motors/motors_coax.h"
#include "control/motors/motors_links.h"
#include "control/motors/motors_log_structure.h"
#include "control/motors/motors_single.h"
#include "control/motors/motors_tailsitter.h"
#include "control/motors/motors_tri.h"
#include "core/logger/log_structure.h"
#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"
#include "io/srv_channel/srv_channels.h"
#include "sensors/battery/battery_log_structure.h"
#include "sim/board/world_board.h"
#include "sim/board/world_driver.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/logger/memory_backend.h"
#include "tests/control/support/world_vehicle.h"
#include "tests/core/support/test_params.h"
#include "tests/io/srv_channel/servo_board.h"
#include "tests/sim/board/fresh_process.h"

namespace motors_test {

namespace {

using world_vehicle::ParametersG2;

// The objects of the parameter table live here until a boot constructs them.
alignas(ParametersG2) uint8_t g2_storage[sizeof(ParametersG2)];
// The table below needs fixed addresses before any of these objects exists, so each gets raw,
// suitably aligned bytes and start() constructs it in place. Nothing here runs their destructors.
alignas(NV_Relay) uint8_t relay_storage[sizeof(NV_Relay)];
alignas(NV_Parachute) uint8_t parachute_storage[sizeof(NV_Parachute)];
alignas(NV_LandingGear) uint8_t landing_gear_storage[sizeof(NV_LandingGear)];
alignas(NV_BattMonitor) uint8_t battery_storage[sizeof(NV_BattMonitor)];
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];

NV_Int16 format_version;
NV_Int32 log_bitmask;
NV_Int8 frame_type;
NV_Int16 rc_speed;
// The mixer, and its class's table, as the vehicle's pointer entry reaches them.
NV_MotorsMultiraviri *motors_object;
// The MOT_ entry refers to this pointer and to motors_object, not to a mixer, because the mixer's
// class is known only after FRAME_CLASS has been loaded. Until start() sets it, motors_object is
// null.
const NV_Param::GroupInfo *motors_var_info = NV_MotorsMultiraviri::var_info;

const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::INT16},
    {"LOG_BITMASK", &log_bitmask, NV_Param::DefaultOrGroup(176126.0f), 0, 60, nv_var_type::INT32},
    {"FRAME_TYPE", &frame_type, NV_Param::DefaultOrGroup(1.0f), 0, 149, nv_var_type::INT8},
    {"RC_SPEED", &rc_speed, NV_Param::DefaultOrGroup(490.0f), 0, 192, nv_var_type::INT16},
    {"RELAY", relay_storage, NV_Param::group(NV_Relay::var_info), 0, 13, nv_var_type::GROUP},
    {"CHUTE_", parachute_storage, NV_Param::group(NV_Parachute::var_info), 0, 17, nv_var_type::GROUP},
    {"LGR_", landing_gear_storage, NV_Param::group(NV_LandingGear::var_info), 0, 18, nv_var_type::GROUP},
    {"BATT", battery_storage, NV_Param::group(NV_BattMonitor::var_info), 0, 36, nv_var_type::GROUP},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"MOT_", &motors_object, NV_Param::group_pointer(&motors_var_info),
     NV_Param::FLAG_POINTER | NV_Param::FLAG_INFO_POINTER, 90, nv_var_type::GROUP},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"", g2_storage, NV_Param::group(ParametersG2::var_info), 0, 6, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
// Must stay below var_info: objects of one source file are initialised in order of definition, so
// the table is ready when this constructor takes it.
NV_Param param_system(var_info);

const LogStructure log_structure[] = {
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG,     LOG_STRUCTURE_RSSI_POWR, LOG_STRUCTURE_EV,
    LOG_STRUCTURE_ERR,     LOG_STRUCTURE_BATTERY, LOG_STRUCTURE_MOTBATT,   LOG_STRUCTURE_VER,
    LOG_STRUCTURE_FNCE_DSF_RALY, LOG_STRUCTURE_FILE,
};
// The default LOG_BITMASK contains this bit: 176126 is 0x2AFFE, and 0x2AFFE & 0x200 is 0x200.
constexpr uint32_t LOG_BATTERY_BIT = 512;
// Holds the end marker alone, so no failsafe action is given a priority.
const int8_t failsafe_priorities[] = {NV_BattMonitor::PRIORITY_LIST_END};
// Battery reads and the motors' record at 10 Hz.
constexpr uint32_t TEN_HZ_PASSES = 40;

// Filled by send_text, emptied once at the end of start(), and handed to the tests by reference
// through texts().
std::vector<std::string> recorded_texts;

void send_text(uint8_t severity, const char *text)
{
    // to_string turns the severity into digits; appending the uint8_t itself would add a
    // character. Severity 6 with "Parachute: Released" is kept as "6 Parachute: Released".
    recorded_texts.push_back(std::to_string(severity) + " " + text);
}

// A battery failsafe has no effect in the rig; the monitor only needs something to call.
void battery_failsafe(const char *, int8_t) {}

// The barometers, as the test sets them.
struct AirLinks : NV_Motors_Links {
    // The mixer holds a link to this object, so a test can change the ratio between passes without
    // touching the mixer. It starts at 1.
    float ratio = 1.0f;
    float air_density_ratio() override { return ratio; }
};
AirLinks air_links;

// State that Rig's methods share with the boot. The after_boot hook sets attached and
// motors_beyond_board, start() sets loop and memory, and Rig::passes advances pass_count.
struct Boot {
    sim::board::WorldBoard *attached = nullptr;
    logtest::MainLoop *loop = nullptr;
    logtest::MemoryBackend *memory = nullptr;
    // The world's rotors on outputs the board does not have.
    bool motors_beyond_board = false;
    // Start-up passes run on the loop directly and are not counted, so each_pass sees 0 on the
    // test's own first pass.
    uint32_t pass_count = 0;
};
Boot boot;

// The vehicle's allocation of the mixer of the frame class, at the loop rate.
NV_MotorsMultiraviri *allocate_motors(uint8_t frame_class, uint16_t loop_rate, NV_MotorsMatrix *&matrix)
{
    // Stays null for the classes with their own mixer below, which is how a test can tell that
    // Rig::matrix is not usable.
    matrix = nullptr;
    switch (frame_class) {
    case NV_Motors::MOTOR_FRAME_TRI:
        // Set before the tricopter mixer is constructed, and so before start() loads that mixer's
        // parameters.
        NV_Param::set_frame_type_flags(16);
        return new NV_MotorsTri(loop_rate);
    case NV_Motors::MOTOR_FRAME_SINGLE:
        return new NV_MotorsSingle(loop_rate);
    case NV_Motors::MOTOR_FRAME_COAX:
        return new NV_MotorsCoax(loop_rate);
    case NV_Motors::MOTOR_FRAME_TAILSITTER:
        return new NV_MotorsTailsitter(loop_rate);
    default:
        // Also taken for class 0 and for any number not listed above. The mixer is never deleted
        // here and lives as long as the process.
        matrix = new NV_MotorsMatrix(loop_rate);
        return matrix;
    }
}

Rig start(const Params &params)
{
    // Comes first so that texts sent during the rest of start-up already have a receiver.
    NV_HAL::set_gcs_text_sender(send_text);
    NV_Param::setup_sketch_defaults();
    // These objects must be constructed before setup() and load_all(), which work through the
    // table that points into their storage.
    ParametersG2 *g2 = new (g2_storage) ParametersG2();
    NV_Relay *relay = new (relay_storage) NV_Relay();
    NV_Parachute *parachute = new (parachute_storage) NV_Parachute();
    NV_LandingGear *landing_gear = new (landing_gear_storage) NV_LandingGear();
    NV_BattMonitor *battery = new (battery_storage) NV_BattMonitor(
        LOG_BATTERY_BIT, NV_BattMonitor::FailsafeHandler(nullptr, [](void *, const char *t, int8_t a) {
            battery_failsafe(t, a);
        }),
        failsafe_priorities);
    NV_Scheduler *scheduler = new (scheduler_storage) NV_Scheduler();
    NV_Logger *logger = new (logger_storage) NV_Logger(log_bitmask);
    // Static so that the manager outlives start(), which returns before the test body runs.
    static NV_CANManager can;
    NV_Param::check_var_info();
    EXPECT_TRUE(NV_Param::setup());
    NV_Param::load_all();
    // The mixer's settings and the battery backend's exist once their objects do.
    const Params later = world_vehicle::set_existing(params);
    world_vehicle::start_outputs();

    boot.memory =
        servo_board::log_to_memory(*logger, log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
    boot.loop = new logtest::MainLoop(*scheduler);
    NV_Motors::set_links(&air_links);

    // Runs after the first round of parameters and before the second, which needs the battery
    // backend's settings to exist.
    battery->init();

    // The vehicle's allocation and output start-up.
    NV_MotorsMatrix *matrix;
    NV_MotorsMultiraviri *motors = allocate_motors(uint8_t(g2->frame_class.get()), scheduler->get_loop_rate_hz(), matrix);
    // Has to precede the second round of parameters: MOT_ names are reached through this pointer.
    motors_object = motors;
    // load_all() ran while there was no mixer, so the mixer's stored values are loaded separately
    // here.
    NV_Param::load_object_from_eeprom(motors, NV_MotorsMultiraviri::var_info);
    // By now each remaining parameter must have found its object. A leftover, for example a
    // misspelt name, fails the test instead of being ignored.
    EXPECT_TRUE(world_vehicle::set_existing(later).empty());
    world_vehicle::start_motor_outputs(*motors, *g2, frame_type.get(), rc_speed);
    relay->init();
    landing_gear->init();
    motors->output_min();
    // The vehicle's setup after its own initialisation.
    g2->servo_channels.init();

    // The values follow the order of Rig's fields: the references, a zero demand, shut-down spool
    // state, interlock switch on, and no callbacks.
    Rig rig{*motors, matrix, *parachute, *landing_gear, *relay, *battery, boot.attached->probes(), {}, Spool::SHUT_DOWN,
            true, {}, {}};
    // At 2.5 ms a pass, 400 passes allow the logger one second to start. The mixer does not run in
    // these passes, because Rig::passes is not involved.
    EXPECT_TRUE(boot.loop->passes_until([&] { return logger->logging_started(); }, 400));
    // The log's start-up messages go out first; records written meanwhile may be dropped.
    boot.loop->passes(200);
    recorded_texts.clear();  // the tests hear only their own
    return rig;
}

constexpr uint64_t MAX_BOOT_US = 600 * SECOND;

// The world's frame of the FRAME_CLASS and FRAME_TYPE among the parameters.
std::string frame_of(const Params &params)
{
    // Used when the list names no class or type; type 1 matches the default of FRAME_TYPE in the
    // table. If a name occurs twice, the later entry wins.
    int frame_class = 0;
    int frame_type = 1;
    for (const auto &[name, value] : params) {
        if (std::string(name) == "FRAME_CLASS") {
            frame_class = int(value);
        } else if (std::string(name) == "FRAME_TYPE") {
            frame_type = int(value);
        }
    }
    // A pair the world does not know gives an empty name, and the quad X takes its place.
    const std::string frame = world_frame(frame_class, frame_type);
    return frame.empty() ? "quad-x" : frame;
}

}  // namespace

void Rig::arm()
{
    world_vehicle::arm(motors);
}

void Rig::disarm()
{
    world_vehicle::disarm(motors);
}

void Rig::passes(uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        boot.loop->passes(1, [&] {
            // Runs before the demands are read, so a change the callback makes to demand, spool or
            // interlock_switch counts in the same pass.
            if (each_pass) {
                each_pass(boot.pass_count);
            }
            motors.set_dt(PASS_S);
            motors.set_roll(demand.roll);
            motors.set_pitch(demand.pitch);
            motors.set_yaw(demand.yaw);
            motors.set_throttle(demand.throttle);
            motors.set_throttle_avg_max(demand.throttle);
            motors.set_desired_spool_state(spool);
            // Worked out afresh in each pass, so disarming drops the interlock even while the
            // switch stays on.
            motors.set_interlock(motors.armed() && interlock_switch);
            SRV_Channels::calc_pwm();
            // cork() and push() bracket the writes of the servo library and the mixer, so the
            // channels' new values go out together.
            SRV_Channels::cork();
            SRV_Channels::output_ch_all();
            // Only the mixer's output step is replaced. The demands above are still set and the
            // channels are still pushed.
            if (instead_of_output) {
                instead_of_output();
            } else {
                motors.output();
            }
            SRV_Channels::push();
            if (boot.motors_beyond_board) {
                sim::world::World &w = world();
                // Starts at the first channel the board has no output for; the lower ones reach
                // the world through the probes, and handing them over here as well would feed them
                // twice.
                for (uint8_t ch = sim::outputs::kOutputs; ch < SRV_Channels::NUM_SERVO_CHANNELS; ch++) {
                    if (SRV_Channel::is_motor(SRV_Channels::channel_function(ch))) {
                        w.outputs().set_pulse_us(ch, SRV_Channels::srv_channel(ch)->get_output_pwm());
                    }
                }
            }
            // True on passes 0, 40, 80 and so on: 40 passes of 2.5 ms are 100 ms.
            if (boot.pass_count % TEN_HZ_PASSES == 0) {
                battery.read();
                motors.Log_Write();
            }
            boot.pass_count++;
        });
    }
}

bool Rig::run_until(const std::function<bool()> &done, uint32_t max_ms)
{
    // Whole passes only: 1000 ms gives 400, and anything under 2.5 ms gives 0. The product is
    // 32-bit, so max_ms must stay below about 4.29 million.
    return world_vehicle::run_until(done, max_ms * 1000 / PASS_US, [&] { passes(1); });
}

sim::world::World &Rig::world()
{
    return boot.attached->world_now();
}

void Rig::set_air_density_ratio(float ratio)
{
    air_links.ratio = ratio;
}

void Rig::set(const char *name, float value)
{
    test_board::set_param(name, value);
}

float Rig::get(const char *name)
{
    return test_board::get_param(name);
}

logreader::Log Rig::log() const
{
    // Parses the whole memory log again on each call; the result is a snapshot that later passes
    // do not extend.
    return logreader::parse(boot.memory->bytes);
}

std::vector<std::string> &texts()
{
    return recorded_texts;
}

void on_board(const Params &params, const std::function<void(Rig &)> &body, const Options &options)
{
    sim::world::WorldOptions world_options;
    world_options.frame = options.frame.empty() ? frame_of(params) : options.frame;
    world_options.vehicle = options.vehicle;
    world_vehicle::BootHooks hooks;
    // start() takes the output probes from boot.attached, so this hook has to run before the body
    // below.
    hooks.after_boot = [](sim::board::WorldBoard &attached) {
        boot.attached = &attached;
        for (const sim::world::RotorGeometry &r : attached.world_now().vehicle().frame.rotors) {
            // One rotor past the board's outputs is enough. With eight outputs, numbered 0 to 7, a
            // rotor on output 8 sets the flag.
            boot.motors_beyond_board = boot.motors_beyond_board || r.output >= sim::outputs::kOutputs;
        }
    };
    world_vehicle::on_world_board(
        options.folder, world_options,
        [&](sim::board::WorldBoard &) {
            // The Rig lives on this stack frame, so the body must not keep references to it.
            Rig rig = start(params);
            body(rig);
        },
        MAX_BOOT_US, hooks);
}

std::string world_frame(int frame_class, int frame_type)
{
    const sim::world::FrameGeometry *frame = sim::world::find_frame(frame_class, frame_type);
    return frame != nullptr ? frame->name : "";
}

}  // namespace motors_test
