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
#include "core/scheduler/scheduler.h"
#include "gcs/gcs_log_structure.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/logger/memory_backend.h"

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
// vehicle row; the link's tests add the link's row.
constexpr uint8_t LOG_TEST_STREAM_MSG = 1;
constexpr uint8_t LOG_TEST_PLAIN_MSG = 2;
#define LOGTEST_ROWS                                                                    \
    LOG_STRUCTURE_FORMATS, LOG_STRUCTURE_MSG, LOG_STRUCTURE_RC, LOG_STRUCTURE_RSSI_POWR, \
        LOG_STRUCTURE_CMD_MAVC_RAD, LOG_STRUCTURE_MAG, LOG_STRUCTURE_MODE, LOG_STRUCTURE_DMS, \
        LOG_STRUCTURE_SRTL, LOG_STRUCTURE_CSRV, LOG_STRUCTURE_PID, LOG_STRUCTURE_FNCE_DSF_RALY, \
        LOG_STRUCTURE_EV, LOG_STRUCTURE_ERR, LOG_STRUCTURE_PSC, LOG_STRUCTURE_FILE, LOG_STRUCTURE_VER, \
        {LOG_TEST_STREAM_MSG, 14, "TSTR", "QBh", "TimeUS,Id,Value", "s--", "F--", true},          \
        {LOG_TEST_PLAIN_MSG, 14, "TPLN", "QBh", "TimeUS,Id,Value", "s--", "F--", false}
inline const LogStructure fixture_table[] = {LOGTEST_ROWS};
constexpr uint8_t FIXTURE_ROWS = sizeof(fixture_table) / sizeof(fixture_table[0]);
inline const LogStructure link_fixture_table[] = {LOGTEST_ROWS, LOG_STRUCTURE_FROM_GCS};
constexpr uint8_t LINK_FIXTURE_ROWS = sizeof(link_fixture_table) / sizeof(link_fixture_table[0]);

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
    void init_with_link() { logger->Init(link_fixture_table, LINK_FIXTURE_ROWS); }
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
