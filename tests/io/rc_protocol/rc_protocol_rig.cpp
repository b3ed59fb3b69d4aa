/*
 * Runs test bodies on a simulated board that has just booted, with RC receivers played into its
 * input pin or a UART. on_board starts a fresh process, boots the board and calls the body from
 * the vehicle's setup with a Rig, whose construction builds the parameter objects in static
 * storage. A body sets parameters by name, calls start to initialise the drivers, plays a receiver
 * and then lets board time pass while it polls for a lock or for input. Texts and log bytes gather
 * in file-level variables, which rely on each body having its own process.
 */
#include "tests/io/rc_protocol/rc_protocol_rig.h"

#include <new>

#include "board/chibios/board_pin_table.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/rc_input.h"
#include "board/hal/scheduler.h"
#include "core/logger/log_structure.h"
#include "platform/mcu/host/uart_model.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/logger/memory_backend.h"
#include "tests/sim/board/fresh_process.h"

namespace rc_test {

namespace {

// Raw storage gives the parameter table fixed addresses before the objects exist. They are built
// in place later, and their destructors are not run.
alignas(ParametersG2) uint8_t g2_storage[sizeof(ParametersG2)];
alignas(NV_SerialManager) uint8_t serial_storage[sizeof(NV_SerialManager)];
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];

NV_Int16 format_version;
NV_Int32 log_bitmask;

// A group's name is the prefix of its members' names, as in SERIAL1_PROTOCOL. The ParametersG2
// entry has an empty prefix, so its members are found under their own names. The NONE entry ends
// the table and must stay last.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::INT16},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"LOG_BITMASK", &log_bitmask, NV_Param::DefaultOrGroup(176126.0f), 0, 60, nv_var_type::INT32},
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
};

std::vector<std::string> recorded_texts;
// Null until make_logger has run, which log_bytes checks.
logtest::MemoryBackend *memory_backend = nullptr;

// The text sender goes in first, so that messages sent during the steps below are recorded too.
// The objects must be constructed before load_all, which writes stored values into them. The
// logger is left to make_logger. The returned reference points into g2_storage and so outlives the
// Rig.
TestChannels &construct_parameters()
{
    NV_HAL::set_gcs_text_sender(
        [](uint8_t severity, const char *text) { recorded_texts.push_back(std::to_string(severity) + " " + text); });
    NV_Param::setup_sketch_defaults();
    ParametersG2 *g2 = new (g2_storage) ParametersG2();
    new (serial_storage) NV_SerialManager();
    new (scheduler_storage) NV_Scheduler();
    NV_Param::check_var_info();
    EXPECT_TRUE(NV_Param::setup());
    NV_Param::load_all();
    return g2->rc_channels;
}

}  // namespace

// The initialiser of channels has a side effect the rig depends on: it constructs the parameter
// objects, among them the one serial_manager refers to.
Rig::Rig()
    : pin(board_pins::RCIN_LINE),
      uart(sim::LineFormat{}),
      rc(NV::RC()),
      channels(construct_parameters()),
      serial_manager(*reinterpret_cast<NV_SerialManager *>(serial_storage))
{
    mcu::host::uart_attach(SERIAL1_USART, &uart);
}

// The port's protocol and options are set before serial_manager.init so that they are in place
// when the ports are set up. A failed ASSERT returns from this method alone, leaving the drivers
// uninitialised while the test body carries on.
void Rig::start(bool serial_rc, uint16_t serial_options)
{
    if (serial_rc) {
        nv_var_type type;
        const std::string port = "SERIAL" + std::to_string(rc_serial);
        NV_Param *protocol = NV_Param::find((port + "_PROTOCOL").c_str(), &type);
        ASSERT_NE(protocol, nullptr);
        protocol->set_float(NV_SerialManager::PROTOCOL_RC_INPUT, type);
        NV_Param *options = NV_Param::find((port + "_OPTIONS").c_str(), &type);
        ASSERT_NE(options, nullptr);
        options->set_float(serial_options, type);
    }
    serial_manager.init();
    hal.rcin->init();
    channels.init();
}

// Call this before start, which builds the parameter names from rc_serial: with n = 2 it sets
// SERIAL2_PROTOCOL. The old port is detached first so that the one UART model never serves two
// ports.
void Rig::use_serial(uint8_t n)
{
    mcu::host::uart_attach(SERIAL_USART[rc_serial], nullptr);
    rc_serial = n;
    mcu::host::uart_attach(SERIAL_USART[rc_serial], &uart);
}

void Rig::start_for(const Receiver &receiver, bool on_uart)
{
    start(on_uart, on_uart && receiver.half_duplex ? SERIAL_OPTION_HALF_DUPLEX : 0);
}

// The first train is one period of the idle level, low for an inverted receiver and high
// otherwise, so the first frame starts from a line at rest. The lambda is mutable because it
// clears its own copy of idle_first.
void Rig::play_on_pin(const Receiver &receiver)
{
    frames_sent = 0;
    bool idle_first = true;
    pin.play([this, receiver, idle_first]() mutable {
        if (idle_first) {
            idle_first = false;
            return sim::pins::Train{{uint8_t(receiver.inverted ? 0 : 1), receiver.period_us}};
        }
        return receiver.pin_train(frames_sent++);
    });
}

void Rig::play_on_uart(const Receiver &receiver)
{
    // The count belongs to the rig, not to a line: starting a receiver restarts the numbering, and
    // a pin and a UART playing together draw from the same count.
    frames_sent = 0;
    uart.set_format(receiver.line_format());
    uart.stream([this, receiver] { return receiver.frame(frames_sent++); }, receiver.period_us);
}

void Rig::set_protocols(uint32_t mask)
{
    nv_var_type type;
    NV_Param *p = NV_Param::find("RC_PROTOCOLS", &type);
    ASSERT_NE(p, nullptr);
    // The value passes through a float, which is exact for masks below 1 << 24.
    p->set_float(float(mask), type);
}

void Rig::set_options(uint32_t options)
{
    nv_var_type type;
    NV_Param *p = NV_Param::find("RC_OPTIONS", &type);
    ASSERT_NE(p, nullptr);
    p->set_float(float(options), type);
}

// Returns the milliseconds waited, 0 if already locked. A result equal to ms does not prove
// failure, since the lock may have come in the last step; ask protocol_detected.
uint32_t Rig::wait_for_lock(uint32_t ms)
{
    uint32_t waited = 0;
    while (rc.protocol_detected() == NV_RCProtocol::NONE && waited < ms) {
        wait_ms(1);
        waited++;
    }
    return waited;
}

void Rig::wait_ms(uint32_t ms)
{
    // The cast limits one wait to 65535 ms.
    hal.scheduler->delay(uint16_t(ms));
}

bool Rig::read_input_for(uint32_t ms)
{
    bool any = false;
    for (uint32_t t = 0; t < ms * 1000; t += 2500) {
        // read_input stands on the left so that it runs at each step; the other way round, the
        // first success would end the polling. At 2500 us a step, 20 ms make 8 polls.
        any = channels.read_input() || any;
        hal.scheduler->delay_microseconds(2500);
    }
    return any;
}

// Gives the values from the last read_input and does not poll itself, so read first. n must not
// exceed the number of channels.
std::vector<uint16_t> Rig::channel_pulses(size_t n)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(channels.obj_channels[i].get_radio_in());
    }
    return out;
}

std::vector<std::string> Rig::decoding_texts() const
{
    std::vector<std::string> out;
    for (const std::string &t : recorded_texts) {
        if (t.find("RCInput: decoding") != std::string::npos) {
            out.push_back(t);
        }
    }
    return out;
}

NV_Logger &Rig::make_logger()
{
    NV_Logger *logger = new (logger_storage) NV_Logger(log_bitmask);
    // No backend type is selected, so the memory backend added below takes the log. Logging while
    // disarmed is turned on because the rig never arms the board.
    logger->_params.backend_types.set(0);
    logger->_params.log_disarmed.set(NV_Logger::LOG_DISARMED_ALWAYS);
    memory_backend = new logtest::MemoryBackend(*logger);
    logger->add_backend(memory_backend);
    logger->Init(log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
    return *logger;
}

std::vector<uint8_t> Rig::log_bytes() const
{
    return memory_backend != nullptr ? memory_backend->bytes : std::vector<uint8_t>{};
}

NV_Scheduler &Rig::scheduler()
{
    return *reinterpret_cast<NV_Scheduler *>(scheduler_storage);
}

std::vector<std::string> &texts()
{
    return recorded_texts;
}

// The setup hook is a lambda without captures, so the body, the board and the end flag reach it
// through statics. world_board must be set before run_until lets setup run, and it can only be
// made once the board has booted far enough to offer its simulation.
void on_board_with_world(const std::function<void(Rig &, sim::board::WorldBoard &)> &body)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        static const std::function<void(Rig &, sim::board::WorldBoard &)> *setup_body;
        static sim::board::WorldBoard *world_board;
        static bool finished;
        setup_body = &body;
        finished = false;
        board_test::vehicle.on_setup = [] {
            Rig rig;
            (*setup_body)(rig, *world_board);
            finished = true;
        };
        board_test::BootedBoard board(dir.path());
        sim::world::World world;
        sim::board::WorldBoard attached(world, board.boot->simulation());
        world_board = &attached;
        // The limit makes a body that never ends fail the test. A failed ASSERT in the body only
        // returns from it, so finished is still set and the run stops at once.
        EXPECT_TRUE(board.boot->run_until([] { return finished; }, 600ULL * 1000000ULL));
    }));
}

void on_board(const std::function<void(Rig &)> &body)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        static const std::function<void(Rig &)> *setup_body;
        static bool finished;
        setup_body = &body;
        finished = false;
        // The Rig is made inside setup, so its waits advance the simulated board's own clock.
        board_test::vehicle.on_setup = [] {
            Rig rig;
            (*setup_body)(rig);
            finished = true;
        };
        board_test::BootedBoard board(dir.path());
        EXPECT_TRUE(board.boot->run_until([] { return finished; }, 600ULL * 1000000ULL));
    }));
}

}  // namespace rc_test
