// The logger on the host board: the firmware boots in a fresh process and the test body
// runs in the vehicle's setup on the main thread, with the board threads running. A
// parameter table holds LOG_BITMASK, the logger's group and the main-loop scheduler's;
// the body drives main-loop passes in which the logger's task runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/logger/logger.h"
#include "core/logger/logger_backend.h"
#include "core/logger/logger_message_writer.h"
#include "core/scheduler/scheduler.h"
#include "platform/kernel/host/simulation.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"

namespace logtest {

inline NV_Int32 log_bitmask;
alignas(NV_Logger) inline uint8_t logger_storage[sizeof(NV_Logger)];
alignas(NV_Scheduler) inline uint8_t scheduler_storage[sizeof(NV_Scheduler)];

inline const NV_Param::Info var_info[] = {
    {"LOG_BITMASK", &log_bitmask, NV_Param::DefaultOrGroup(176126.0f), 0, 0, nv_var_type::INT32},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 1, nv_var_type::GROUP},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 2, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
inline NV_Param param_system(var_info);

// The message table of the tests: the logger's own rows, a streaming and a plain
// vehicle row.
constexpr uint8_t LOG_TEST_STREAM_MSG = 1;
constexpr uint8_t LOG_TEST_PLAIN_MSG = 2;
inline const LogStructure fixture_table[] = {
    LOG_STRUCTURE_FORMATS,
    LOG_STRUCTURE_MSG,
    LOG_STRUCTURE_RC,
    LOG_STRUCTURE_RSSI_POWR,
    LOG_STRUCTURE_CMD_MAVC_RAD,
    LOG_STRUCTURE_MAG,
    LOG_STRUCTURE_MODE,
    LOG_STRUCTURE_DMS,
    LOG_STRUCTURE_SRTL,
    LOG_STRUCTURE_CSRV,
    LOG_STRUCTURE_PID,
    LOG_STRUCTURE_FNCE_DSF_RALY,
    LOG_STRUCTURE_EV,
    LOG_STRUCTURE_ERR,
    LOG_STRUCTURE_PSC,
    LOG_STRUCTURE_FILE,
    LOG_STRUCTURE_VER,
    {LOG_TEST_STREAM_MSG, 14, "TSTR", "QBh", "TimeUS,Id,Value", "s--", "F--", true},
    {LOG_TEST_PLAIN_MSG, 14, "TPLN", "QBh", "TimeUS,Id,Value", "s--", "F--", false},
};
constexpr uint8_t FIXTURE_ROWS = sizeof(fixture_table) / sizeof(fixture_table[0]);

#pragma pack(push, 1)
struct log_Test {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t id;
    int16_t value;
};
#pragma pack(pop)

inline log_Test test_record(uint8_t msgid, uint8_t id, int16_t value)
{
    return {LOG_PACKET_HEADER_INIT(msgid), NV_HAL::micros64(), id, value};
}

// A backend that keeps the log in memory; it can refuse records and charge simulated
// time per record.
class MemoryBackend : public NV_Logger_Backend {
public:
    explicit MemoryBackend(NV_Logger &front) : NV_Logger_Backend(front, new LoggerMessageWriter_DFLogStart()) {}

    bool CardInserted() const override { return true; }
    void EraseAll() override {}
    uint16_t find_last_log() override { return 0; }
    void get_log_boundaries(uint16_t, uint32_t &, uint32_t &) override {}
    void get_log_info(uint16_t, uint32_t &, uint32_t &) override {}
    int16_t get_log_data(uint16_t, uint16_t, uint32_t, uint16_t, uint8_t *) override { return 0; }
    uint16_t get_num_logs() override { return 0; }
    bool logging_started() const override { return open; }
    void Init() override { _initialised = true; }
    uint32_t bufferspace_available() override { return space; }
    void start_new_log() override
    {
        start_new_log_reset_variables();
        open = true;
        logs_started++;
    }
    void stop_logging() override { open = false; }
    bool logging_failed() const override { return false; }

    std::vector<uint8_t> bytes;
    // Per record: when it was taken (simulated us).
    std::vector<uint64_t> taken_at;
    uint32_t space = 1000000;
    uint32_t refuse_every = 0;  // every n-th record is refused
    uint32_t refused = 0;
    uint32_t cost_us = 0;
    uint32_t logs_started = 0;
    bool open = false;

    using NV_Logger_Backend::df_stats_log;

protected:
    bool WritesOK() const override { return open; }
    bool _WritePrioritisedBlock(const void *p, uint16_t size, bool) override
    {
        if (!WriteBlockCheckStartupMessages()) {
            _dropped++;
            return false;
        }
        if (refuse_every != 0 && ++offered % refuse_every == 0) {
            refused++;
            return false;
        }
        if (cost_us != 0) {
            kernel::sys_lock();
            kernel::host::charge_time(cost_us);
            kernel::sys_unlock();
        }
        const uint8_t *b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + size);
        taken_at.push_back(NV_HAL::micros64());
        df_stats_gather(size, space);
        return true;
    }

private:
    uint32_t offered = 0;
};

// The libraries above the logger as the tests set them up.
struct TestLinks : NV_LoggerLinks {
    uint16_t mission_commands = 0;
    std::vector<bool> mission_readable;
    std::vector<RallyPoint> rally;
    std::vector<FenceItem> fence;
    bool rc_present = false;
    RCInputState rc{};
    bool rssi_present = false;
    uint32_t gpio_outputs = 0;  // bit per output
    std::vector<CompassSample> compasses;
    uint32_t stack_records = 0;

    bool have_mission() override { return mission_commands != 0; }
    uint16_t mission_num_commands() override { return mission_commands; }
    bool mission_item(uint16_t index, mavlink_mission_item_int_t &item) override
    {
        if (index < mission_readable.size() && !mission_readable[index]) {
            return false;
        }
        item = {};
        item.seq = index;
        item.command = uint16_t(16 + index);
        item.param1 = 1.5f;
        item.x = 515000000 + index;
        item.y = -1000000;
        item.z = 25.0f;
        item.frame = 3;
        return true;
    }
    bool have_rally() override { return !rally.empty(); }
    uint8_t rally_count() override { return uint8_t(rally.size()); }
    bool rally_point(uint8_t index, RallyPoint &point) override
    {
        if (index >= rally.size()) {
            return false;
        }
        point = rally[index];
        return true;
    }
    bool have_fence() override { return !fence.empty(); }
    uint16_t fence_count() override { return uint16_t(fence.size()); }
    bool fence_item(uint16_t index, FenceItem &item) override
    {
        if (index >= fence.size()) {
            return false;
        }
        item = fence[index];
        return true;
    }
    bool rc_input(RCInputState &state) override
    {
        state = rc;
        return rc_present;
    }
    bool rssi(float &r, float &lq) override
    {
        r = 0.75f;
        lq = 88.0f;
        return rssi_present;
    }
    bool output_is_gpio(uint8_t chan) override { return (gpio_outputs & (1U << chan)) != 0; }
    uint8_t compass_count() override { return uint8_t(compasses.size()); }
    bool compass_sample(uint8_t instance, CompassSample &s) override
    {
        s = compasses[instance];
        return true;
    }
    void log_stack_info() override { stack_records++; }
};
inline TestLinks links;

inline std::vector<std::string> &gcs_texts()
{
    static std::vector<std::string> texts;
    return texts;
}

// Main-loop passes at 400 Hz with the logger's task (and the test's work) as the only
// task.
class MainLoop {
public:
    static constexpr uint32_t PERIOD_US = 2500;

    explicit MainLoop(NV_Scheduler &s) : scheduler(s)
    {
        static const NV_Scheduler::Task tasks[] = {
            {Functor::bind<MainLoop, &MainLoop::task>(this), "logger", 0, 2500, 0},
        };
        scheduler.init(tasks, 1, -1);
    }

    // Runs `n` passes; `work` runs inside the task before the logger's periodic work.
    void passes(uint32_t n, const std::function<void()> &work = {})
    {
        body = work;
        for (uint32_t i = 0; i < n; i++) {
            const uint64_t start = NV_HAL::micros64();
            scheduler.tick();
            pass_starts.push_back(start);
            scheduler.run(PERIOD_US);
            const uint64_t spent = NV_HAL::micros64() - start;
            if (spent < PERIOD_US) {
                hal.scheduler->delay_microseconds(uint16_t(PERIOD_US - spent));
            }
        }
        body = {};
    }

    // Runs passes until `done()` or `max` passes; true when done.
    bool passes_until(const std::function<bool()> &done, uint32_t max)
    {
        for (uint32_t i = 0; i < max; i++) {
            if (done()) {
                return true;
            }
            passes(1);
        }
        return done();
    }

    std::vector<uint64_t> pass_starts;

private:
    void task()
    {
        if (body) {
            body();
        }
        NV::logger()->periodic_tasks();
    }

    NV_Scheduler &scheduler;
    std::function<void()> body;
};

// The objects of one boot, built in the child process.
struct Rig {
    NV_Scheduler *scheduler;
    NV_Logger *logger;
    MainLoop *loop;

    // The logger with the given backend types (a memory backend added when `memory`).
    static Rig make(int8_t backend_types, MemoryBackend **memory = nullptr)
    {
        NV_Param::setup_sketch_defaults();
        Rig rig;
        rig.scheduler = new (scheduler_storage) NV_Scheduler();
        rig.logger = new (logger_storage) NV_Logger(log_bitmask);
        rig.logger->_params.backend_types.set(backend_types);
        NV_Logger::set_links(&links);
        NV_HAL::set_gcs_text_sender(
            [](uint8_t severity, const char *text) { gcs_texts().push_back(std::to_string(severity) + " " + text); });
        if (memory != nullptr) {
            *memory = new MemoryBackend(*rig.logger);
            rig.logger->add_backend(*memory);
        }
        rig.loop = new MainLoop(*rig.scheduler);
        return rig;
    }

    void init() { logger->Init(fixture_table, FIXTURE_ROWS); }
};

// The parameters as the enumeration lists them: name, value, default.
struct ParamRow {
    std::string name;
    float value;
    float default_value;
};
inline std::vector<ParamRow> listed_parameters()
{
    std::vector<ParamRow> out;
    NV_Param::ParamToken token{};
    nv_var_type type;
    float def = 0;
    for (NV_Param *ap = NV_Param::first(&token, &type, &def); ap != nullptr;
         ap = NV_Param::next_scalar(&token, &type, &def)) {
        if (type > nv_var_type::FLOAT) {
            continue;
        }
        char name[17];
        NV_Param::copy_name_token(token, name, sizeof(name), true);
        out.push_back({name, ap->cast_to_float(type), def});
    }
    return out;
}

// The names of the records in order, without those named `skip`.
inline std::vector<std::string> names(const logreader::Log &log, const std::string &skip = "")
{
    std::vector<std::string> out;
    for (const logreader::Record &r : log.records) {
        if (r.name != skip) {
            out.push_back(r.name);
        }
    }
    return out;
}

}  // namespace logtest
