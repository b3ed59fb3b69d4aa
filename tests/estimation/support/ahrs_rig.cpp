/*
 * Keeps one attitude reference in static storage on the booted host board and steps it against
 * fake sensors and scripted filter lanes. In each pass the clock moves first, then the caller's
 * hook may change the inputs, then the filter script feeds the data layer, and last the reference
 * updates. Operator texts arrive through one process-wide hook into a shared list, so only one Rig
 * may live at a time. The board runners put each body in a fresh process, where this static state
 * starts anew.
 */
#include "tests/estimation/support/ahrs_rig.h"

#include <gtest/gtest.h>

#include <string.h>

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/scheduler.h"
#include "estimation/ahrs/ahrs_log_structure.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3_log_structure.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/sim/board/fresh_process.h"

namespace ahrs_test {

namespace {

alignas(NV_AHRS) uint8_t ahrs_storage[sizeof(NV_AHRS)];
alignas(NV_Logger) uint8_t logger_storage[sizeof(NV_Logger)];
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];
NV_Int16 format_version;
NV_Int32 the_log_bitmask;
const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 120.0f, 0, 0, nv_var_type::INT16},
    {"LOG_BITMASK", &the_log_bitmask, 176126.0f, 0, 60, nv_var_type::INT32},
    {"AHRS_", ahrs_storage, NV_Param::group(NV_AHRS::var_info), 0, 159, nv_var_type::GROUP},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

std::vector<std::string> operator_texts;

void record_text(uint8_t severity, const char *text)
{
    operator_texts.push_back(std::to_string(severity) + " " + text);
}

const LogStructure log_table[] = {
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG,  LOG_STRUCTURE_RC,   LOG_STRUCTURE_RSSI_POWR, LOG_STRUCTURE_CMD_MAVC_RAD,
    LOG_STRUCTURE_MAG,     LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS,  LOG_STRUCTURE_SRTL,      LOG_STRUCTURE_CSRV,
    LOG_STRUCTURE_PID,     LOG_STRUCTURE_FNCE_DSF_RALY,            LOG_STRUCTURE_EV,        LOG_STRUCTURE_ERR,
    LOG_STRUCTURE_PSC,     LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER,  LOG_STRUCTURE_AHRS,
    LOG_STRUCTURE_EKFGSF,  LOG_STRUCTURE_EKF3,
};

}  // namespace

Rig::Rig(bool init)
    : ahrs(*new (ahrs_storage) NV_AHRS()), log_bitmask(the_log_bitmask)
{
    // Cleared and hooked up before init(), so the list holds this rig's start-up texts and none of
    // an earlier rig's.
    operator_texts.clear();
    NV_HAL::set_gcs_text_sender(record_text);
    ahrs.set_vehicle_class(2);
    ahrs.set_sensors(&sensors);
    if (init) {
        ahrs.init();
    }
}

Rig::~Rig()
{
    ahrs.~NV_AHRS();
    NV_HAL::set_gcs_text_sender(nullptr);
}

void Rig::start_logging()
{
    log_bitmask.set(176126);
    NV_Logger *logger = new (logger_storage) NV_Logger(log_bitmask);
    logger->_params.backend_types.set(0);
    logger->_params.log_disarmed.set(NV_Logger::LOG_DISARMED_ALWAYS);
    _memory = new logtest::MemoryBackend(*logger);
    logger->add_backend(_memory);
    // The logger writes the start of a log in the time its scheduler has left.
    _loop = new logtest::MainLoop(*new (scheduler_storage) NV_Scheduler());
    logger->Init(log_table, uint8_t(sizeof(log_table) / sizeof(log_table[0])));
}

// Needs start_logging() first, as _memory is null until then. Each call parses the whole memory
// again.
logreader::Log Rig::log() const
{
    return logreader::parse(_memory->bytes.data(), _memory->bytes.size());
}

void Rig::passes(uint32_t n, const std::function<void()> &before_each)
{
    const auto pass = [&] {
        if (before_each) {
            before_each();
        }
        NV_DAL &dal = NV::dal();
        NavEKF3 &ekf = ahrs.ekf3();
        // One bit per lane: 1, 2 or 3 lanes give masks 1, 3 or 7. Set every pass, after the hook,
        // so a lane count changed there takes effect at once.
        ekf._imuMask.set(int8_t((1U << filter.num_cores) - 1U));
        // A rate of 0 keeps the filter from starting. Otherwise it is 1/dt rounded to nearest:
        // 0.0025 s gives 400, where plain truncation could give 399.
        ekf_script::before_update(dal, ekf, filter, filter.starts ? uint16_t(1.0f / sensors.dt + 0.5f) : 0,
                                  FakeSensors::IMUS, sensors.gyro, sensors.accel);
        ahrs.update(true);
        // Read after the update, in which the start request is made; several requests in one pass
        // count once.
        if ((dal.frame_types_pending() & uint8_t(NV_DAL::FrameType::InitialiseFilterEKF3)) != 0) {
            filter.initialise_calls++;
        }
    };
    for (uint32_t i = 0; i < n; i++) {
        // Once logging, the main loop makes the pass so that the logger gets its time; before that
        // the clock is moved here by hand.
        if (_loop != nullptr) {
            _loop->passes(1, pass);
        } else {
            hal.scheduler->delay_microseconds(uint16_t(PASS_US));
            pass();
        }
    }
}

const std::vector<std::string> &Rig::texts() const
{
    return operator_texts;
}

// Compares whole strings, severity prefix included, so part of a text counts as 0.
size_t Rig::count(const std::string &text) const
{
    size_t n = 0;
    for (const std::string &t : operator_texts) {
        n += t == text ? 1 : 0;
    }
    return n;
}

void Rig::clear_texts()
{
    operator_texts.clear();
}

void on_board(const std::function<void()> &body, uint64_t max_us)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(sim::board::testing::in_fresh_process(
        [&] { EXPECT_TRUE(board_test::run_in_setup(dir.path(), body, max_us)) << "the body did not finish"; }));
}

void on_board_after_watchdog_reset(const PersistentData &kept, const std::function<void()> &body)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        // The setup hook is a lambda without captures, so the body and the finished flag reach it
        // through statics.
        static const std::function<void()> *setup_body;
        static bool finished;
        setup_body = &body;
        finished = false;
        board_test::vehicle.on_setup = [] {
            (*setup_body)();
            finished = true;
        };
        board_test::BootedBoard board(dir.path());
        // The record sits in backup registers 1 to 19.
        memcpy(&board.state.retained().backup[1], &kept, sizeof(kept));
        // The record and the reset cause are written after the board is built and before
        // run_until() runs it, so that the boot finds them.
        board.state.retained().reset_flags = mcu::kResetFlagIndependentWatchdog;
        EXPECT_TRUE(board.boot->run_until([] { return finished; }, 600000000) && finished);
    }));
}

float roll_deg(const NV_AHRS &ahrs)
{
    return degrees(ahrs.get_roll());
}

float pitch_deg(const NV_AHRS &ahrs)
{
    return degrees(ahrs.get_pitch());
}

float yaw_deg(const NV_AHRS &ahrs)
{
    return degrees(ahrs.get_yaw());
}

}  // namespace ahrs_test
