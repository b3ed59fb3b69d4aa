/*
 * Boots the board in a fresh process, builds the libraries in the storage the parameter table
 * points at, and hands the test a Rig of references to them. The order in start() matters: objects
 * first, then the parameter load, then the test's own parameters, and only then the libraries'
 * start. After that the vehicle's main loop advances only through Rig::passes(), which the other
 * run methods call. The Rig keeps no state itself: the loop, the memory log and the pass count sit
 * in `boot`, shared by the whole process, so start() may run once per process.
 */
#include "tests/io/camera/peripheral_rig.h"

#include <new>

#include "board/chibios/board_pin_table.h"
#include "board/chibios/hal_chibios_class.h"
#include "board/chibios/rc_input.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/rc_input.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "can/manager/can_manager.h"
#include "core/logger/log_structure.h"
#include "gcs/gcs_log_structure.h"
#include "io/camera/camera_log_structure.h"
#include "io/esc_telem/esc_telem.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/host/gpio_model.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/support/test_params.h"
#include "tests/io/srv_channel/servo_board.h"
#include "tests/sim/board/fresh_process.h"

namespace peripheral_test {

namespace {

// The objects of the parameter table live here until a boot constructs them.
alignas(ParametersG2) uint8_t g2_storage[sizeof(ParametersG2)];
// Raw aligned bytes give the table fixed addresses before anything is constructed. Nothing
// destroys the objects; they go with the process.
alignas(NV_Relay) uint8_t relay_storage[sizeof(NV_Relay)];
alignas(NV_SerialManager) uint8_t serial_storage[sizeof(NV_SerialManager)];
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];
alignas(NV_Camera) uint8_t camera_storage[sizeof(NV_Camera)];
alignas(NV_RSSI) uint8_t rssi_storage[sizeof(NV_RSSI)];

NV_Int16 format_version;
// The default in the table, 176126 (0x2AFFE), includes the bit 0x8000 of LOG_CAMERA_BIT, so camera
// records are logged without a test asking for it.
NV_Int32 log_bitmask;

// The number before each type is the key a stored value is found by, 165 for CAM for example. A
// changed key loses the values stored under the old one. The entry of type NONE ends the table.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::INT16},
    {"LOG_BITMASK", &log_bitmask, NV_Param::DefaultOrGroup(176126.0f), 0, 60, nv_var_type::INT32},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"RELAY", relay_storage, NV_Param::group(NV_Relay::var_info), 0, 13, nv_var_type::GROUP},
    {"RSSI_", rssi_storage, NV_Param::group(NV_RSSI::var_info), 0, 97, nv_var_type::GROUP},
    {"SERIAL", serial_storage, NV_Param::group(NV_SerialManager::var_info), 0, 119, nv_var_type::GROUP},
    {"CAM", camera_storage, NV_Param::group(NV_Camera::var_info), 0, 165, nv_var_type::GROUP},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"", g2_storage, NV_Param::group(ParametersG2::var_info), 0, 6, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

// start() passes the number of entries as a uint8_t, so the list may hold 255 at most.
const LogStructure log_structure[] = {
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG,  LOG_STRUCTURE_RC,  LOG_STRUCTURE_RSSI_POWR, LOG_STRUCTURE_CMD_MAVC_RAD,
    LOG_STRUCTURE_MAG,     LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS, LOG_STRUCTURE_SRTL,      LOG_STRUCTURE_CSRV,
    LOG_STRUCTURE_PID,     LOG_STRUCTURE_FNCE_DSF_RALY,           LOG_STRUCTURE_EV,        LOG_STRUCTURE_ERR,
    LOG_STRUCTURE_PSC,     LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER, LOG_STRUCTURE_FROM_GCS,  LOG_STRUCTURE_CAMERA,
};

// The vehicle's answers to the logger, the relays and the auxiliary functions.
struct VehicleLinks : servo_board::LoggerLinks, NV_Relay::LegacyIndexes, RC_AuxTargets {
    // With no RSSI library, or with it disabled, the answer is false and both outputs stay
    // untouched.
    bool rssi(float &rssi, float &link_quality) override
    {
        NV_RSSI *r = NV::rssi();
        if (r == nullptr || !r->enabled()) {
            return false;
        }
        rssi = r->read_receiver_rssi();
        link_quality = r->read_receiver_link_quality();
        return true;
    }
    // Two functions of one name for two askers: this one answers the relays and says no while
    // there is no camera, the next hands the camera to the auxiliary switches.
    bool camera(int8_t &index) override { return NV::camera() != nullptr && NV::camera()->get_legacy_relay_index(index); }
    RC_Aux::Camera *camera() override { return NV::camera(); }
};

// What the Rig's methods need beyond its references. The count includes the passes start() itself
// runs, so it isn't 0 when a test body begins.
struct Boot {
    logtest::MainLoop *loop = nullptr;
    logtest::MemoryBackend *memory = nullptr;
    uint32_t pass_count = 0;
};
Boot boot;

Rig start(const Params &params, Cameras cameras)
{
    NV_Param::setup_sketch_defaults();
    static NV_ESC_Telem esc_telem;  // before the servo outputs, whose ESC telemetry feeds it
    // Constructed in place, at the addresses the table already holds. This has to come before
    // setup() and load_all(), which write stored values into these objects.
    ParametersG2 *g2 = new (g2_storage) ParametersG2();
    NV_Relay *relay = new (relay_storage) NV_Relay();
    NV_SerialManager *serial_manager = new (serial_storage) NV_SerialManager();
    NV_Scheduler *scheduler = new (scheduler_storage) NV_Scheduler();
    NV_Logger *logger = new (logger_storage) NV_Logger(log_bitmask);
    NV_Camera *camera = new (camera_storage) NV_Camera(LOG_CAMERA_BIT);
    NV_RSSI *rssi = new (rssi_storage) NV_RSSI();
    static NV_CANManager can;  // the output push hands the CAN servos their pulses
    NV_Param::check_var_info();
    EXPECT_TRUE(NV_Param::setup());
    NV_Param::load_all();
    serial_manager->init_console();
    // As the user left them: stored.
    for (const auto &[name, value] : params) {
        test_board::set_param(name, value, true);
    }
    NV_Param::flush();
    serial_manager->init();
    servo_board::link_outputs_to_servo_functions();
    // Static, like the other helpers below, because the returned Rig keeps references to them
    // after start() has ended.
    static rc_test::Receiver receiver;
    hal_chibios_rcin().set_front_end(&receiver);
    hal.rcin->init();
    hal.rcout->init();
    hal.rcout->force_safety_off();
    static sim::outputs::OutputProbes probes;

    // The ground station on the first link channel, heard from at once.
    static gcs_test::StandbyFront front;
    static gcs_test::Ports ports;
    front.set_port_finder(&ports);
    front.set_camera(camera);
    front.init();
    front.setup_console();
    static gcs_test::Peer peer(ports.port[0]);
    // Type 6 is a ground station in MAVLink. Hearing it makes the first channel active, which the
    // wait at the end of this function needs.
    mavlink_heartbeat_t hello{};
    hello.type = 6;
    hello.mavlink_version = 3;
    peer.send(MAVLINK_MSG_ID_HEARTBEAT, hello);

    boot.memory =
        servo_board::log_to_memory(*logger, log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
    static VehicleLinks links;
    NV_Logger::set_links(&links);
    boot.loop = new logtest::MainLoop(*scheduler);

    static FakeSources sources;
    // The links are set before the libraries start, so a question asked during their init already
    // finds an answer.
    NV_Camera::set_links(&sources);
    NV_Relay::set_legacy_indexes(&links);
    RC_Channels::set_aux_targets(&links);
    // The vehicle's start-up order: RSSI, RC input, outputs, relays, camera.
    rssi->init();
    g2->rc_channels.init();
    SRV_Channels::enable_aux_servos();
    relay->init();
    g2->servo_channels.init();
    // Left out for Cameras::LEAVE, so old settings stay in storage as they were. passes() still
    // calls the camera's update in that case.
    if (cameras == Cameras::START) {
        camera->init();
    }
    Rig rig{*g2, *camera, *rssi, *relay, sources, receiver, probes, front, peer};
    // Up to 1 s, or 400 passes. If it runs out, the test is marked as failed but the body still
    // runs.
    EXPECT_TRUE(rig.run_until([&] { return logger->logging_started() && front.chan(0)->is_active(); }, 1000));
    peer.clear();  // the tests hear only their own
    return rig;
}

// 600 s for the boot and the whole test body together.
constexpr uint64_t MAX_BOOT_US = 600000000;

// An unknown pin marks the test as failed and falls back to the first line of the table, so
// callers still get a valid line.
mcu::Line line_of(uint8_t pin)
{
    for (const board_pins::GpioPin &p : board_pins::GPIO_PINS) {
        if (p.pin_num == pin) {
            return p.line;
        }
    }
    ADD_FAILURE() << "no pin " << int(pin);
    return board_pins::GPIO_PINS[0].line;
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo ParametersG2::var_info[] = {
    PARAM_NESTED_GROUP("BTN_", 2, ParametersG2, button, NV_Button),
    PARAM_NESTED_GROUP("SERVO", 16, ParametersG2, servo_channels, SRV_Channels),
    PARAM_NESTED_GROUP("RC", 17, ParametersG2, rc_channels, rc_test::TestChannels),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

double Rig::width(uint8_t number) const
{
    return probes.pulse(number - 1).width_us;
}

// Channels that aren't named go back to 1500 with every frame; nothing is kept from the one
// before.
void Rig::frame_with(std::initializer_list<std::pair<uint8_t, uint16_t>> pulses)
{
    std::vector<uint16_t> values(RC_Channels::NUM_RC_CHANNELS, 1500);
    for (const auto &[number, pulse] : pulses) {
        values[number - 1] = pulse;
    }
    receiver.send(values);
    // Gives the input driver time to take in the frame; read at once, the channels could still
    // find the previous one.
    hal.scheduler->delay(2);
    g2.rc_channels.read_input();
}

// Passes per run of the 50 Hz and 5 Hz tasks.
constexpr uint32_t CAMERA_EVERY = 8;
// At 400 passes a second, 400 / 8 = 50 Hz and 400 / 80 = 5 Hz. The camera tests rely on the 8
// through their own PASSES_PER_UPDATE.
constexpr uint32_t BUTTON_EVERY = 80;

void Rig::passes(uint32_t n, const std::function<void()> &work)
{
    for (uint32_t i = 0; i < n; i++) {
        boot.loop->passes(1, [&] {
            if (work) {
                work();
            }
            g2.rc_channels.read_input();
            SRV_Channels::calc_pwm();
            // Holds the outputs back until push(), so that the channels change together.
            SRV_Channels::cork();
            SRV_Channels::output_ch_all();
            SRV_Channels::push();
            front.update_receive();
            front.update_send();
            peer.poll();
            // Runs on across calls: 3 passes and then 5 reach the same update as 8 at once.
            const uint32_t count = ++boot.pass_count;
            if (count % CAMERA_EVERY == 0) {
                // Comes after the push, so a servo change made here goes out in the next pass, 2.5
                // ms later.
                camera.update();
            }
            if (count % BUTTON_EVERY == 0) {
                g2.button.update();
            }
        });
    }
}

void Rig::run_past_button_update()
{
    // Always one pass at least. From a count of 80 it runs on to 160 and not zero passes; from 79
    // it needs just one.
    passes(1);
    while (boot.pass_count % BUTTON_EVERY != 0) {
        passes(1);
    }
}

bool Rig::run_until(const std::function<bool()> &done, uint32_t max_ms)
{
    // The product is 32 bits wide, so max_ms must not exceed 4294967. A limit of 1000 ms gives 400
    // passes, and the condition is checked once more after the last.
    for (uint32_t t = 0; t * PASS_US < max_ms * 1000; t++) {
        if (done()) {
            return true;
        }
        passes(1);
    }
    return done();
}

void Rig::set(const char *name, float value)
{
    test_board::set_param(name, value);
}

float Rig::get(const char *name)
{
    return test_board::get_param(name);
}

uint8_t Rig::level(uint8_t pin)
{
    return mcu::line_read(line_of(pin));
}

void Rig::drive(uint8_t pin, uint8_t level)
{
    mcu::host::pin_drive(line_of(pin), level);
}

void Rig::release(uint8_t pin)
{
    mcu::host::pin_release(line_of(pin));
}

logreader::Log Rig::log() const
{
    // Parses the whole log anew on each call. The result is a snapshot, to be taken again after
    // more passes.
    return logreader::parse(boot.memory->bytes);
}

// Keeps the order of the log, so back() is the newest record.
std::vector<logreader::Record> Rig::records(const std::string &name) const
{
    std::vector<logreader::Record> out;
    for (const logreader::Record &r : log().records) {
        if (r.name == name) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<std::string> Rig::texts() const
{
    std::vector<std::string> out;
    for (const mavlink_statustext_t &t : peer.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
        out.push_back(std::to_string(t.severity) + " " + gcs_test::text_of(t));
    }
    return out;
}

void on_board(const Params &params, const std::function<void(Rig &)> &body, const std::string &folder,
              Cameras cameras)
{
    // Used only when no folder is given. It lives until this function returns, so the flash is
    // there for as long as the child process runs.
    sim::board::testing::TempDir dir;
    const std::string &state = folder.empty() ? dir.path() : folder;
    // The outer check is that the process ended well, the inner one that boot and body finished in
    // time, with the console printed if they didn't. As each call has a new process, only the
    // folder carries anything from one boot to the next.
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        EXPECT_TRUE(board_test::run_in_setup(
            state,
            [&] {
                Rig rig = start(params, cameras);
                body(rig);
            },
            MAX_BOOT_US)) << board_test::console;
    }));
}

void expect_panic(const std::function<void()> &body, const std::string &text)
{
    // start() isn't called here, so the body gets no Rig and finds none of the libraries
    // constructed; it must build what it needs.
    board_test::expect_panic_in_setup(body, text);
}

}  // namespace peripheral_test
