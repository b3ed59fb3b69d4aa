/*
 * Runs a test's body inside the simulated board's setup, with the libraries built in static
 * storage that the parameter table points into. FlowBoard::run() constructs them, loads and
 * overrides parameters, starts the logger, initialises both front ends and only then calls the
 * body. The free functions step time through main_loop and read back results from the sent texts,
 * the console, the estimator fake and the in-memory log. Logging startup sets main_loop and
 * memory, so the helpers that use them work only from inside a body.
 */
#include "tests/sensors/optical_flow/flow_board.h"

#include <new>

#include "board/chibios/gpio.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"
#include "core/serial_manager/serial_manager.h"
#include "sensors/optical_flow/optical_flow_log_structure.h"
#include "sensors/visual_odom/visual_odom.h"
#include "sensors/visual_odom/visual_odom_log_structure.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/logger/memory_backend.h"
#include "tests/core/support/test_params.h"

namespace flow_test {

namespace {

NV_Int32 log_bitmask;
// Raw bytes give the parameter table fixed addresses before any object exists; placement new later
// builds each object exactly there.
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];
alignas(NV_SerialManager) uint8_t serial_storage[sizeof(NV_SerialManager)];
alignas(NV_OpticalFlow) uint8_t flow_storage[sizeof(NV_OpticalFlow)];
alignas(NV_VisualOdom) uint8_t visual_odom_storage[sizeof(NV_VisualOdom)];

const NV_Param::Info var_info[] = {
    {"LOG_BITMASK", &log_bitmask, NV_Param::DefaultOrGroup(176126.0f), 0, 0, nv_var_type::INT32},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 1, nv_var_type::GROUP},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 2, nv_var_type::GROUP},
    {"SERIAL", serial_storage, NV_Param::group(NV_SerialManager::var_info), 0, 3, nv_var_type::GROUP},
    {"FLOW", flow_storage, NV_Param::group(NV_OpticalFlow::var_info), 0, 4, nv_var_type::GROUP},
    {"VISO", visual_odom_storage, NV_Param::group(NV_VisualOdom::var_info), 0, 5, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

const LogStructure log_structure[] = {
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG, LOG_STRUCTURE_RC,   LOG_STRUCTURE_RSSI_POWR, LOG_STRUCTURE_CMD_MAVC_RAD,
    LOG_STRUCTURE_MAG,     LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS, LOG_STRUCTURE_SRTL,      LOG_STRUCTURE_CSRV,
    LOG_STRUCTURE_PID,     LOG_STRUCTURE_FNCE_DSF_RALY,           LOG_STRUCTURE_EV,        LOG_STRUCTURE_ERR,
    LOG_STRUCTURE_PSC,     LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER, LOG_STRUCTURE_OPTFLOW, LOG_STRUCTURE_VISUAL_ODOM,
};

struct NoLoggerLinks : NV_LoggerLinks {
};

FakeEstimator the_estimator;
std::vector<std::string> sent_texts;
logtest::MemoryBackend *memory;
logtest::MainLoop *main_loop;

void capture_text(uint8_t severity, const char *text)
{
    // to_string widens the severity to int, so 6 with "FlowCal: Started" becomes "6 FlowCal:
    // Started" rather than starting with a control character.
    sent_texts.push_back(std::to_string(severity) + " " + text);
}

// Bus 1 has its pins in alternate configuration 1.
void give_bus_1_its_pins()
{
    static const ChibiOS::GPIO::Links links{nullptr, [] { return uint8_t(1); }};
    static_cast<ChibiOS::GPIO *>(hal.gpio)->set_links(links);
    hal.gpio->init();
}

void start_logging()
{
    NV_Logger *logger = new (logger_storage) NV_Logger(log_bitmask);
    static NoLoggerLinks logger_links;
    NV_Logger::set_links(&logger_links);
    memory = new logtest::MemoryBackend(*logger);
    logger->add_backend(memory);
    // Set after the test's parameters are applied, so values a test passes for these two settings
    // do not last.
    logger->_params.backend_types.set(0);
    logger->_params.log_disarmed.set(1);
    logger->Init(log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
    main_loop = new logtest::MainLoop(*new (scheduler_storage) NV_Scheduler());
    main_loop->passes(1, [] { NV::logger()->Write_Event(1); });
    EXPECT_TRUE(main_loop->passes_until([] { return memory->allow_start_ekf(); }, 400));
}

}  // namespace

FlowBoard::FlowBoard() : booted(std::make_unique<board_test::BootedBoard>(dir.path()))
{
    attached = std::make_unique<sim::board::WorldBoard>(world_, booted->boot->simulation());
}

// The models and the world's link to the board go first, while the world and the booted board they
// were attached to still exist.
FlowBoard::~FlowBoard()
{
    models.clear();
    attached.reset();
}

void FlowBoard::hold_at(double height_m, const sim::world::Vec3 &rates)
{
    sim::world::World &w = world();
    // The world's z axis points down, so a height of 5 m is placed at z = -5.
    w.place_in_air({0, 0, -height_m}, {}, sim::world::Quat());
    w.hold(sim::world::Quat(), rates);
}

void FlowBoard::run(const Params &params, const std::function<void(NV_OpticalFlow &)> &body, uint64_t max_us)
{
    board_test::console.clear();
    bool done = false;
    board_test::vehicle.on_setup = [&] {
        NV_HAL::set_gcs_text_sender(capture_text);
        NV_Param::setup_sketch_defaults();
        NV_SerialManager *serial_manager = new (serial_storage) NV_SerialManager();
        NV_OpticalFlow *flow = new (flow_storage) NV_OpticalFlow();
        NV_VisualOdom *visual_odom = new (visual_odom_storage) NV_VisualOdom();
        // Loading comes after the constructors, because the table's groups point into those
        // objects, and before the test's values, so that these win over stored ones.
        NV_Param::setup();
        NV_Param::load_all();
        serial_manager->init_console();
        for (const auto &[name, value] : params) {
            test_board::set_param(name.c_str(), value);
        }
        serial_manager->init();
        // The pins must be set before flow->init(), which looks for a sensor on this bus.
        give_bus_1_its_pins();
        start_logging();
        NV_OpticalFlow::set_links(&the_estimator);
        flow->init(uint32_t(-1));
        NV_VisualOdom::set_links(&the_estimator);
        visual_odom->init();
        body(*flow);
        done = true;
    };
    ASSERT_TRUE(booted->boot->run_until([&] { return done; }, max_us)) << "the body did not end";
}

FakeEstimator &estimator()
{
    return the_estimator;
}

const std::vector<std::string> &texts()
{
    return sent_texts;
}

std::vector<std::string> texts_starting(const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &t : sent_texts) {
        // A text shorter than the prefix compares unequal, and an empty prefix matches every text.
        if (t.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(t);
        }
    }
    return found;
}

const std::string &console()
{
    return board_test::console;
}

bool console_has(const std::string &text)
{
    // What was printed last is still on its way through USB.
    hal.scheduler->delay(20);
    return board_test::console.find(text) != std::string::npos;
}

void updates(NV_OpticalFlow &flow, uint32_t count)
{
    uint32_t pass = 0;
    // Two passes make one 5 ms update, and the flow runs on the even ones: a count of 3 gives 6
    // passes with updates on passes 0, 2 and 4.
    main_loop->passes(count * 2, [&] {
        if (pass++ % 2 == 0) {
            flow.update();
        }
    });
}

bool updates_until(NV_OpticalFlow &flow, const std::function<bool()> &done, uint32_t max_ms)
{
    // The condition is tested before each update and once more at the end, so success on the last
    // update counts. A limit of 12 ms allows three updates, at 0, 5 and 10.
    for (uint32_t t = 0; t < max_ms && !done(); t += UPDATE_MS) {
        updates(flow, 1);
    }
    return done();
}

void idle(uint32_t ms)
{
    main_loop->passes(ms * 1000 / logtest::MainLoop::PERIOD_US);
}

std::vector<logreader::Record> records(const std::string &name)
{
    // Each call parses the whole log again and returns copies; a parse error fails the test but
    // still yields the records read.
    const logreader::Log log = logreader::parse(memory->bytes);
    EXPECT_EQ(log.error, "");
    std::vector<logreader::Record> found;
    for (const logreader::Record &r : log.records) {
        if (r.name == name) {
            found.push_back(r);
        }
    }
    return found;
}

void set(const char *name, float value)
{
    test_board::set_param(name, value);
}

float get(const char *name)
{
    return test_board::get_param(name);
}

}  // namespace flow_test
