/*
 * Boots the host board with parameters, RC input, servo outputs, relays and logger, and gives a
 * test body a `Rig` to move inputs, run main loop passes and read the results. `on_board` starts a
 * fresh process, where `start` builds everything and fills the shared `boot`; the methods of `Rig`
 * work through `boot` and need that to have happened. The transmitter sends frames on its own from
 * a list of pulses, so a new RC value reaches the outputs after time has passed in `passes`. Texts
 * sent during the run gather in one list that the tests read.
 */
#include "tests/io/srv_channel/servo_rig.h"

#include <string.h>

#include <new>

#include "board/chibios/board_pin_table.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/rc_input.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/logger/log_structure.h"
#include "io/esc_telem/esc_telem.h"
#include "io/esc_telem/esc_telem_log_structure.h"
#include "io/rc_protocol/rc_protocol.h"
#include "sim/board/rc_receiver.h"
#include "sim/pins/pulse_generator.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/logger/memory_backend.h"
#include "tests/core/support/test_params.h"
#include "tests/io/srv_channel/servo_board.h"

namespace servo_test {

namespace {

// The objects of the parameter table live here until a boot constructs them.
alignas(ParametersG2) uint8_t g2_storage[sizeof(ParametersG2)];
// Plain bytes have a fixed address from program start, so the parameter table can point at the
// objects before they exist. The alignment is needed because `start` constructs them in place;
// they are never destroyed.
alignas(NV_Relay) uint8_t relay_storage[sizeof(NV_Relay)];
alignas(NV_SerialManager) uint8_t serial_storage[sizeof(NV_SerialManager)];
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];

NV_Int16 format_version;
NV_Int32 log_bitmask;

// The rows hold addresses into the storage above, so the table's values may be read only once
// `start` has constructed the objects. The row of type NONE ends the table.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::INT16},
    {"LOG_BITMASK", &log_bitmask, NV_Param::DefaultOrGroup(176126.0f), 0, 60, nv_var_type::INT32},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"RELAY", relay_storage, NV_Param::group(NV_Relay::var_info), 0, 13, nv_var_type::GROUP},
    {"SERIAL", serial_storage, NV_Param::group(NV_SerialManager::var_info), 0, 119, nv_var_type::GROUP},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"", g2_storage, NV_Param::group(ParametersG2::var_info), 0, 6, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

const LogStructure log_structure[] = {
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG, LOG_STRUCTURE_RC, LOG_STRUCTURE_RSSI_POWR,
    LOG_STRUCTURE_CMD_MAVC_RAD, LOG_STRUCTURE_MAG, LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS,
    LOG_STRUCTURE_SRTL, LOG_STRUCTURE_CSRV, LOG_STRUCTURE_PID, LOG_STRUCTURE_FNCE_DSF_RALY,
    LOG_STRUCTURE_EV, LOG_STRUCTURE_ERR, LOG_STRUCTURE_PSC, LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER,
    LOG_STRUCTURE_ESC,
};

std::vector<std::string> recorded_texts;

// The transmitter: SBUS frames on the RC input pin, each with the latest channels (the
// world's receiver without the world).
struct Transmitter {
    // Read afresh for each frame, so a change shows from the next frame built.
    std::array<uint16_t, sim::pins::kSbusChannels> pulses;
    sim::pins::PulseGenerator generator{board_pins::RCIN_LINE};

    Transmitter()
    {
        pulses.fill(1500);
        // The generator keeps a function that holds `this`, so a transmitter must stay at its
        // address while frames are sent. `start` therefore makes it with `new` and never frees it.
        generator.play([this] {
            std::array<uint16_t, sim::pins::kSbusChannels> raw;
            for (size_t i = 0; i < raw.size(); i++) {
                raw[i] = sim::board::RcReceiver::sbus_value(pulses[i]);
            }
            return sim::pins::sbus_frame(raw, 0);
        });
    }
};

// Set by `start` and used by the methods of `Rig`; the pointers are null before that.
struct Boot {
    Transmitter *transmitter = nullptr;
    logtest::MainLoop *loop = nullptr;
    logtest::MemoryBackend *memory = nullptr;
};
Boot boot;

void send_text(uint8_t severity, const char *text)
{
    // Severity and text become one string, such as "6 ServoRelayEvent: Channel 2 is already in
    // use", which tests compare whole.
    recorded_texts.push_back(std::to_string(severity) + " " + text);
}

// Can run once in a process, since many of its objects are statics. All that the returned `Rig`
// refers to is static, on the heap or in the storage above, and so outlives this function. Without
// `with_can` no CAN manager exists, and a push of the outputs panics.
Rig start(const Params &params, bool with_can)
{
    NV_HAL::set_gcs_text_sender(send_text);
    NV_Param::setup_sketch_defaults();
    static NV_ESC_Telem esc_telem;  // before the servo outputs, whose ESC telemetry feeds it
    ParametersG2 *g2 = new (g2_storage) ParametersG2();
    NV_Relay *relay = new (relay_storage) NV_Relay();
    NV_SerialManager *serial_manager = new (serial_storage) NV_SerialManager();
    NV_Scheduler *scheduler = new (scheduler_storage) NV_Scheduler();
    NV_Logger *logger = new (logger_storage) NV_Logger(log_bitmask);
    static NV_ServoRelayEvents events;
    static NV_CANManager *can = with_can ? new NV_CANManager() : nullptr;
    NV_Param::check_var_info();
    EXPECT_TRUE(NV_Param::setup());
    NV_Param::load_all();
    serial_manager->init_console();
    // As the user left them: stored.
    for (const auto &[name, value] : params) {
        test_board::set_param(name, value, true);
    }
    // The values must be in place before the start-up below, which reads them: the serial ports
    // take their protocols, and the pins ask the servo functions which outputs are GPIOs.
    NV_Param::flush();
    serial_manager->init();

    servo_board::link_outputs_to_servo_functions();
    NV::RC();  // the receiver decoders, on the RC input driver
    hal.rcin->init();
    hal.rcout->init();
    hal.rcout->force_safety_off();
    static sim::outputs::OutputProbes probes;
    boot.transmitter = new Transmitter();
    // SBUS locks on the third whole frame.
    for (int i = 0; i < 100 && NV::RC().protocol_detected() == NV_RCProtocol::NONE; i++) {
        hal.scheduler->delay(5);
    }
    EXPECT_EQ(NV::RC().protocol_detected(), NV_RCProtocol::SBUS);
    recorded_texts.clear();  // the tests hear only their own

    boot.memory =
        servo_board::log_to_memory(*logger, log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
    boot.loop = new logtest::MainLoop(*scheduler);

    static Targets targets;
    // Registered before the channels start, because their start-up reads the switches and may act
    // on them at once.
    RC_Channels::set_aux_targets(&targets);
    g2->rc_channels.init();
    // The vehicle's output and relay start-up.
    SRV_Channels::enable_aux_servos();
    relay->init();
    g2->servo_channels.init();
    Rig rig{*g2, g2->rc_channels, *relay, events, can, probes, targets};
    // Tests may log from their first pass, so logging has to be running before they get the rig.
    // The wait gives up after 400 passes.
    if (with_can) {
        EXPECT_TRUE(boot.loop->passes_until([&] { return logger->logging_started(); }, 400));
    }
    return rig;
}

// 600 s in microseconds. The boot and the test body run in the same setup, so it has to be enough
// for both.
constexpr uint64_t MAX_BOOT_US = 600000000;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo RC_Channels_Raviri::var_info[] = {
    RC_CHANNELS_VAR_INFO_ROWS(RC_Channels_Raviri, obj_channels, RC_Channel_Raviri),
    PARAM_TABLE_END,
};

// These prefixes begin the names that tests pass in, such as SERVO4_TRIM or RC1_DZ.
const NV_Param::GroupInfo ParametersG2::var_info[] = {
    PARAM_NESTED_GROUP("SERVO", 16, ParametersG2, servo_channels, SRV_Channels),
    PARAM_NESTED_GROUP("RC", 17, ParametersG2, rc_channels, RC_Channels_Raviri),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

bool Targets::arm(uint8_t method, bool checks)
{
    // The flag prints as 1 or 0, so method 2 with checks reads "arm(2,1)". Nothing is armed;
    // returning true tells the caller that it worked.
    arming_calls.push_back("arm(" + std::to_string(method) + "," + std::to_string(checks) + ")");
    return true;
}

bool Targets::disarm(uint8_t method, bool checks)
{
    arming_calls.push_back("disarm(" + std::to_string(method) + "," + std::to_string(checks) + ")");
    return true;
}

double Rig::width(uint8_t number) const
{
    // Outputs are numbered from 1 as in the parameter names, the probes from 0, so 0 is not a
    // valid number.
    return probes.pulse(number - 1).width_us;
}

void Rig::set_rc(uint8_t number, uint16_t pulse)
{
    // `number` counts from 1 to 16 and is not checked. The output does not move until a later
    // frame has arrived and a pass has read it.
    boot.transmitter->pulses[number - 1] = pulse;
}

void Rig::set_rc_all(uint16_t pulse)
{
    boot.transmitter->pulses.fill(pulse);
}

void Rig::passes(uint32_t n, const std::function<void()> &work)
{
    // Counts on from call to call, so the switches are read on every 40th pass overall, however
    // the passes are split. A short run may therefore contain no switch reading at all.
    static uint32_t count;
    for (uint32_t i = 0; i < n; i++) {
        boot.loop->passes(1, [&] {
            rc.read_input();
            SRV_Channels::calc_pwm();
            // Writes between here and `push` are held back and go out together, so outputs change
            // in the same pass.
            SRV_Channels::cork();
            SRV_Channels::output_ch_all();
            if (work) {
                // Runs after `calc_pwm`: a pulse width written here goes out with this pass's
                // push, whereas a scaled value set here is turned into a pulse in the next pass.
                work();
            }
            SRV_Channels::push();
            events.update_events();
            if (++count % 40 == 0) {
                rc.read_aux_all();
            }
        });
    }
}

void Rig::set(const char *name, float value)
{
    test_board::set_param(name, value);
}

float Rig::get(const char *name)
{
    return test_board::get_param(name);
}

float Rig::default_of(const char *name)
{
    NV_Param::ParamToken token{};
    nv_var_type type;
    float def = 0;
    // Walks all scalar parameters and compares full names; `def` is refilled with the default of
    // each parameter on the way. The search is linear, which is fine for tests.
    for (NV_Param *p = NV_Param::first(&token, &type, &def); p != nullptr;
         p = NV_Param::next_scalar(&token, &type, &def)) {
        char found[NV_Param::MAX_NAME_SIZE + 1];
        NV_Param::copy_name_token(token, found, sizeof(found), true);
        if (strcmp(found, name) == 0) {
            return def;
        }
    }
    ADD_FAILURE() << "no parameter " << name;
    // The failure is already recorded, so the test goes on with a value that is unlikely to match
    // an expectation.
    return -100;
}

logreader::Log Rig::log() const
{
    // Parses the whole memory log on each call. The result is a snapshot: records written later
    // need another call.
    return logreader::parse(boot.memory->bytes);
}

std::vector<std::string> &texts()
{
    // Returned as a reference that can be changed, so a test can empty the list between steps.
    return recorded_texts;
}

bool sent_text(const std::string &part)
{
    for (const std::string &t : recorded_texts) {
        // Finds a part anywhere in the text, including the severity in front.
        if (t.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

const std::string &console()
{
    return board_test::console;
}

void on_board(const Params &params, const std::function<void(Rig &)> &body, const std::string &folder)
{
    sim::board::testing::TempDir dir;
    // A folder of the caller's own lets stored state carry over from one board to the next;
    // otherwise each board begins with an empty temporary one.
    const std::string &state = folder.empty() ? dir.path() : folder;
    // A new process gives the statics in `start` a clean beginning each time. What the body writes
    // to captured variables stays in that process, so results have to be checked inside the body.
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        EXPECT_TRUE(board_test::run_in_setup(
            state,
            [&] {
                Rig rig = start(params, true);
                body(rig);
            },
            MAX_BOOT_US));
    }));
}

void expect_push_panics_without_can()
{
    board_test::expect_panic_in_setup(
        [] {
            // Without a CAN manager the boot also skips its wait for the logger, so the push below
            // is the first one and the panic can be pinned to it.
            start({}, false);
            SRV_Channels::push();
        },
        "CANManager used before allocation.");
}

}  // namespace servo_test
