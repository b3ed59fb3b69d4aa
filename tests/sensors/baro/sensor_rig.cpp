/*
 * Boots a host board with the barometer, temperature calibration, RPM and logging libraries, hands
 * a test body a Rig, and steps the main loop in simulated 400 Hz passes. in_board prepares the
 * world and driver in one callback, and in the other loads parameters, links the fakes, starts the
 * logger and calls the body. Rig itself holds only switches: the libraries, pass counter, operator
 * texts and log live at namespace scope. Rig::run and Rig::log therefore work only once in_board
 * has created main_loop and memory_log.
 */
#include "tests/sensors/baro/sensor_rig.h"

#include <memory>

#include "board/hal/gcs_text.h"
#include "board/hal/scheduler.h"
#include "core/logger/log_structure.h"
#include "core/logger/logger.h"
#include "core/param/param.h"
#include "core/scheduler/scheduler.h"
#include "sensors/baro/baro_log_structure.h"
#include "sensors/rpm/rpm_esc_telem_links.h"
#include "sensors/rpm/rpm_log_structure.h"
#include "sim/board/world_driver.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/logger/memory_backend.h"
#include "tests/sim/board/fresh_process.h"

namespace sensor_rig {

namespace {

NV_Int16 format_version;
NV_Int32 log_bitmask;

}  // namespace

NV_Baro baro;
NV_TempCalibration tcal;
NV_RPM rpm;
NV_InertialSensor ins;
NV_Airspeed airspeed;
FakeEstimator estimator;
NV_ESC_Telem esc_telem;

namespace {

// After the store, which it is a source of.
NV_RPM_ESC_Telem_Links rpm_esc_links;
NV_Logger logger{log_bitmask};
NV_Scheduler scheduler;

// The vehicle's keys of these groups; the temperature calibration, kept in the
// vehicle's second block there, at a key of its own here.
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 120.0f, 0, 0, nv_var_type::INT16},
    {"LOG_BITMASK", &log_bitmask, 176126.0f, 0, 60, nv_var_type::INT32},
    {"INS", &ins, NV_Param::group(NV_InertialSensor::var_info), 0, 3, nv_var_type::GROUP},
    {"BARO", &baro, NV_Param::group(NV_Baro::var_info), 0, 11, nv_var_type::GROUP},
    {"SCHED_", &scheduler, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"RPM", &rpm, NV_Param::group(NV_RPM::var_info), 0, 250, nv_var_type::GROUP},
    {"LOG", &logger, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"TCAL", &tcal, NV_Param::group(NV_TempCalibration::var_info), 0, 263, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

// The logger's own rows and these libraries'.
const LogStructure log_structure[] = {
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG,  LOG_STRUCTURE_RC,   LOG_STRUCTURE_RSSI_POWR, LOG_STRUCTURE_CMD_MAVC_RAD,
    LOG_STRUCTURE_MAG,     LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS,  LOG_STRUCTURE_SRTL,      LOG_STRUCTURE_CSRV,
    LOG_STRUCTURE_PID,     LOG_STRUCTURE_FNCE_DSF_RALY,            LOG_STRUCTURE_EV,        LOG_STRUCTURE_ERR,
    LOG_STRUCTURE_PSC,     LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER,  LOG_STRUCTURE_BARO,      LOG_STRUCTURE_RPM,
};

std::vector<std::string> operator_texts;
logtest::MemoryBackend *memory_log = nullptr;
logtest::MainLoop *main_loop = nullptr;
uint32_t passes_run = 0;

// Stores the severity as a number before the text, so severity 4 with "abc" becomes "4 abc";
// has_text needs that whole string.
void record_text(uint8_t severity, const char *text)
{
    operator_texts.push_back(std::to_string(severity) + " " + text);
}

// The vehicle's tasks at their rates in 400 Hz passes.
void run_tasks(const Rig &rig)
{
    // The count carries on across Rig::run calls, so splitting a run into pieces does not shift
    // the tasks' phases.
    const uint32_t pass = passes_run++;
    if (rig.run_baro && pass % 40 == 0) {
        baro.update();
    }
    // On passes divisible by 40 both barometer calls are due, and update comes before accumulate.
    if (rig.run_baro && pass % 8 == 0) {
        baro.accumulate();
    }
    // Half a period after the barometer update, 50 ms at 400 Hz. Passes 20, 60, 100 leave
    // remainder 4 when divided by 8, so neither barometer call shares the pass.
    if (rig.run_tcal && pass % 40 == 20) {
        tcal.update();
    }
    // Due on passes 5, 15, 25: odd numbers, which the other tasks' even passes never meet.
    if (rig.run_rpm && pass % 10 == 5) {
        rpm.update();
    }
}

}  // namespace

sim::world::WorldOptions steady_world()
{
    sim::world::WorldOptions options;
    options.board_warmup_k = 0.0;
    return options;
}

void Rig::run(float seconds, const std::function<void()> &each_pass)
{
    // Rounds to the nearest pass: 0.1 s gives 40, while anything under half a pass (1.25 ms) gives
    // none.
    const uint32_t passes = uint32_t(seconds * 400.0f + 0.5f);
    for (uint32_t i = 0; i < passes; i++) {
        main_loop->passes(1, [&] {
            // An empty std::function throws when called, hence the test. Running it before the
            // tasks lets them see the test's changes in the same pass.
            if (each_pass) {
                each_pass();
            }
            run_tasks(*this);
        });
    }
}

bool Rig::run_until(const std::function<bool()> &done, float max_s)
{
    // The condition is checked only between slices of 40 passes, so the run can go on up to 0.1 s
    // after it first holds.
    for (float t = 0.0f; t < max_s && !done(); t += 0.1f) {
        run(0.1f);
    }
    // Asked again after the loop, so `done` must give the same answer when called twice in a row.
    return done();
}

sim::world::World &Rig::world()
{
    sim::board::advance_world(NV_HAL::micros64());
    return *sim::board::active_world();
}

const std::vector<std::string> &Rig::texts() const
{
    // Refers to the live list: a later text can reallocate it, so copy elements that must outlast
    // another run.
    return operator_texts;
}

bool Rig::has_text(const std::string &text) const
{
    for (const std::string &t : operator_texts) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

std::string Rig::console() const
{
    return board_test::console;
}

logreader::Log Rig::log() const
{
    return logreader::parse(memory_log->bytes);
}

std::vector<logreader::Record> Rig::records(const std::string &name) const
{
    std::vector<logreader::Record> out;
    // The loop keeps the temporary Log alive while iterating. Each call parses the whole log
    // again, so fetch once when checking many records.
    for (const logreader::Record &r : log().records) {
        if (r.name == name) {
            out.push_back(r);
        }
    }
    return out;
}

void in_board(const std::function<void(Rig &)> &body, const Boot &boot)
{
    // Declared out here because the body uses them after the callback that fills them has
    // returned. The driver is built on the world and, declared second, is destroyed first.
    std::unique_ptr<sim::world::World> world;
    std::unique_ptr<sim::board::WorldDriver> driver;
    board_test::run_setup_in_fresh_process(
        [&] {
            NV_Param::check_var_info();
            NV_Param::setup_sketch_defaults();
            NV_Param::load_all();
            NV_HAL::set_gcs_text_sender(record_text);
            NV_Baro::set_links(&estimator);
            NV_RPM::set_links(&rpm_esc_links);
            baro.set_log_baro_bit(LOG_BARO_BIT);
            // These come after load_all, so values stored in a reused folder cannot replace them.
            logger._params.backend_types.set(0);
            logger._params.log_disarmed.set(1);
            memory_log = new logtest::MemoryBackend(logger);
            logger.add_backend(memory_log);
            main_loop = new logtest::MainLoop(scheduler);
            logger.Init(log_structure, uint8_t(sizeof(log_structure) / sizeof(log_structure[0])));
            Rig rig;
            body(rig);
        },
        boot.folder,
        [&](board_test::BootedBoard &board) {
            std::string error;
            world = sim::world::World::create(boot.world, &error);
            // A failed assertion returns from this callback only, leaving no driver attached.
            ASSERT_NE(world, nullptr) << error;
            board_test::console.clear();
            if (boot.after_watchdog_reset) {
                board.state.retained().reset_flags = mcu::kResetFlagIndependentWatchdog;
            }
            driver = std::make_unique<sim::board::WorldDriver>(*world);
            driver->attach(board.boot->simulation());
        });
}

}  // namespace sensor_rig
