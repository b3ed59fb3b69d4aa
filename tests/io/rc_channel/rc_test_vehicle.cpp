/*
 * Boots a small RC vehicle on the test board in a fresh process and hands it to a test body.
 * on_board and on_board_with_card both go through start_vehicle, which constructs the parameter
 * objects in static storage, loads their values, then connects the receiver, the targets and the
 * logger links. Test bodies feed pulses in through frame and frame_with, and read back what the
 * targets noted and the texts sent. The logger is not part of the start: a body that needs it
 * calls make_logger.
 */
#include "tests/io/rc_channel/rc_test_vehicle.h"

#include <stdio.h>

#include <new>

#include "board/chibios/hal_chibios_class.h"
#include "board/chibios/rc_input.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/rc_input.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/sim/board/fresh_process.h"

namespace rc_test {

namespace {

// The objects of the parameter table live here until a boot constructs them.
alignas(ParametersG2) uint8_t g2_storage[sizeof(ParametersG2)];
alignas(NV_Notify) uint8_t notify_storage[sizeof(NV_Notify)];
alignas(RCMapper) uint8_t rcmap_storage[sizeof(RCMapper)];
// Stays raw bytes after start_vehicle; only make_logger constructs an object here.
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];

// Stands in for the compass library's learning setting.
struct CompassStandIn {
    NV_Int8 learn;
};
CompassStandIn compass;
const NV_Param::GroupInfo compass_rows[] = {
    {"LEARN", 0, NV_Param::DefaultOrGroup(0.0f), 0, 2, nv_var_type::INT8},
    PARAM_TABLE_END,
};

NV_Int16 format_version;
NV_Int32 log_bitmask;

// The rows hold addresses of the raw storage, so the table can exist before the objects do. The
// second block's name is empty, which is why a channel's parameter is plainly RC3_OPTION. The row
// of type NONE ends the table.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::INT16},
    {"LOG_BITMASK", &log_bitmask, NV_Param::DefaultOrGroup(176126.0f), 0, 60, nv_var_type::INT32},
    {"COMPASS_", &compass, NV_Param::group(compass_rows), 0, 147, nv_var_type::GROUP},
    {"RCMAP_", rcmap_storage, NV_Param::group(RCMapper::var_info), 0, 199, nv_var_type::GROUP},
    {"NTF_", notify_storage, NV_Param::group(NV_Notify::var_info), 0, 73, nv_var_type::GROUP},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"", g2_storage, NV_Param::group(ParametersG2::var_info), 0, 6, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

std::vector<std::string> recorded_texts;

// The RC input record of the logger, from the channels.
struct LoggerLinks : NV_LoggerLinks {
    bool rc_input(RCInputState &state) override
    {
        // Without a channels object the state is left unfilled and the result is false.
        RC_Channels *channels = RC_Channels::get_singleton();
        if (channels == nullptr) {
            return false;
        }
        channels->get_log_state(state);
        return true;
    }
};
LoggerLinks logger_links;

Vehicle start_vehicle()
{
    // Installed first, so that texts sent during the rest of the start are recorded too, as
    // severity, space, text: "4 Hello".
    NV_HAL::set_gcs_text_sender(
        [](uint8_t severity, const char *text) { recorded_texts.push_back(std::to_string(severity) + " " + text); });
    NV_Param::setup_sketch_defaults();
    // The table already points at these buffers, so the objects must be constructed in them before
    // the parameters are set up and loaded.
    ParametersG2 *g2 = new (g2_storage) ParametersG2();
    NV_Notify *notify = new (notify_storage) NV_Notify();
    RCMapper *rcmap = new (rcmap_storage) RCMapper();
    NV_Param::check_var_info();
    EXPECT_TRUE(NV_Param::setup());
    NV_Param::load_all();
    // Static because their addresses are handed out below and must stay valid after this function
    // returns.
    static Receiver receiver;
    static Targets targets;
    hal_chibios_rcin().set_front_end(&receiver);
    hal.rcin->init();
    RC_Channels::set_aux_targets(&targets);
    NV_Logger::set_links(&logger_links);
    // As the vehicle's start-up does: the channels numbered (no function set yet).
    g2->rc_channels.init();
    return Vehicle{*g2, g2->rc_channels, *notify, *rcmap, receiver, targets};
}

}  // namespace

// --- Targets ---------------------------------------------------------------------------

std::string Targets::arg(float v)
{
    char text[16];
    // %g drops trailing zeros, so 1.0f is noted as "1" and 0.5f as "0.5". Six significant digits
    // with sign and exponent fit in the 16 bytes.
    snprintf(text, sizeof(text), "%g", double(v));
    return text;
}

bool Targets::take_picture()
{
    // The request is noted even when camera_accepts makes the answer a refusal.
    note("camera.picture()");
    return camera_accepts;
}

bool Targets::record_video(bool start)
{
    // A bool prints as a digit: starting gives "camera.video(1)", stopping "camera.video(0)".
    note("camera.video(" + std::to_string(start) + ")");
    return camera_accepts;
}

bool Targets::set_zoom(ZoomType type, float value)
{
    note("camera.zoom(" + std::to_string(int(type)) + "," + arg(value) + ")");
    return camera_accepts;
}

RC_Aux::Camera::SetFocusResult Targets::set_focus(FocusType type, float value)
{
    note("camera.focus(" + std::to_string(int(type)) + "," + arg(value) + ")");
    return camera_accepts ? SetFocusResult::ACCEPTED : SetFocusResult::UNSUPPORTED;
}

bool Targets::set_tracking(TrackingType type, const Vector2f &p1, const Vector2f &p2)
{
    note("camera.track(" + std::to_string(int(type)) + "," + arg(p1.x) + "," + arg(p1.y) + "," + arg(p2.x) + "," +
         arg(p2.y) + ")");
    return camera_accepts;
}

bool Targets::clear()
{
    note("mission.clear()");
    return true;
}

bool Targets::do_set_relay(uint8_t relay, uint8_t state)
{
    note("relay(" + std::to_string(relay) + "," + std::to_string(state) + ")");
    return true;
}

void Targets::set_position(LandingGearCommand command)
{
    // Any command other than Deploy is noted as a retract.
    note(command == LandingGearCommand::Deploy ? "gear.deploy()" : "gear.retract()");
}

void Targets::set_posvelyaw_source_set(uint8_t index)
{
    note("ekf.source_set(" + std::to_string(index) + ")");
}

bool Targets::start_calibration_all(bool retry, bool autosave, float delay_s, bool autoreboot)
{
    note("compass.start(" + std::to_string(retry) + "," + std::to_string(autosave) + "," + arg(delay_s) + "," +
         std::to_string(autoreboot) + ")");
    return true;
}

// --- The vehicle -----------------------------------------------------------------------

void Vehicle::wait_ms(uint32_t ms)
{
    // The time is narrowed to 16 bits, so keep ms at 65535 or below; 65536 would become 0.
    hal.scheduler->delay(uint16_t(ms));
}

bool Vehicle::frame(const std::vector<uint16_t> &values)
{
    receiver.send(values);
    // Board time has to pass between sending the frame and reading it.
    wait_ms(2);
    return channels.read_input();
}

bool Vehicle::frame_with(std::initializer_list<std::pair<uint8_t, uint16_t>> pulses)
{
    // Channels not listed stay at 1500. Numbers count from 1, so {3, 1950} sets values[2]; they
    // must lie in 1 to NUM_RC_CHANNELS, as the index is not checked. For a repeated number the
    // last pulse wins.
    std::vector<uint16_t> values(RC_Channels::NUM_RC_CHANNELS, 1500);
    for (const auto &[number, pulse] : pulses) {
        values[number - 1] = pulse;
    }
    return frame(values);
}

NV_Logger &Vehicle::make_logger()
{
    // Constructed in static storage, so the reference must not be deleted. Call it once per boot,
    // since a second call builds over the first logger.
    return *new (logger_storage) NV_Logger(log_bitmask);
}

std::vector<std::string> &texts()
{
    return recorded_texts;
}

const std::string &console()
{
    return board_test::console;
}

namespace {

constexpr uint64_t MAX_BOOT_US = 600000000;

}  // namespace

// Runs the body without start_vehicle, so no parameters are loaded and no channels exist unless
// the body makes them.
void on_bare_board(const std::function<void()> &body)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(
        sim::board::testing::in_fresh_process([&] { EXPECT_TRUE(board_test::run_in_setup(dir.path(), body, MAX_BOOT_US)); }));
}

void expect_panic(const std::function<void()> &body, const std::string &text)
{
    board_test::expect_panic_in_setup(body, text);
}

void on_board(const std::function<void(Vehicle &)> &body, const std::string &folder)
{
    sim::board::testing::TempDir dir;
    // An empty folder means a temporary one for this call alone. Passing the same folder to two
    // calls gives both boots the same state.
    const std::string &state = folder.empty() ? dir.path() : folder;
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        EXPECT_TRUE(board_test::run_in_setup(
            state,
            [&] {
                // Started inside the new process, so the objects are constructed there and not in
                // the test runner.
                Vehicle v = start_vehicle();
                body(v);
            },
            MAX_BOOT_US));
    }));
}

void on_board_with_card(const std::string &folder, const std::function<void(Vehicle &)> &body)
{
    card_board::CardBoard board(folder);
    // Formatting happens before the process starts; if it fails, the function returns here and the
    // body does not run.
    ASSERT_TRUE(board.format_with_host_tools());
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        EXPECT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            // The card is mounted before the vehicle starts; a failed mount leaves the lambda
            // without running the body.
            ASSERT_TRUE(NV::FS().retry_mount());
            Vehicle v = start_vehicle();
            body(v);
        }));
    }));
}

}  // namespace rc_test
