// The main-loop schedule on the test board: tasks that spend known simulated time, paced
// by a sample source at 400 Hz.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/common/expanding_string.h"
#include "core/internal_error/internal_error.h"
#include "core/scheduler/scheduler.h"
#include "platform/kernel/host/simulation.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

using Task = NV_Scheduler::Task;

// The scheduler lives at one address so that the parameter table can point at it; each
// test builds a fresh one there.
alignas(NV_Scheduler) uint8_t scheduler_storage[sizeof(NV_Scheduler)];

const NV_Param::Info var_info[] = {
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 1, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

using test_board::set_param;

// Samples every 2,500 us of board time, as the inertial sensor delivers them at 400 Hz.
class PacedSamples : public NV_SampleSource {
public:
    void wait_for_sample() override
    {
        const uint32_t now = NV_HAL::micros();
        hal.scheduler->delay_microseconds(uint16_t(period_us - now % period_us));
    }
    uint32_t period_us = 2500;
};

// A task body: records the passes it ran in and spends `cost(tick)` of simulated time.
struct Probe {
    std::string name;
    std::function<uint32_t(uint16_t tick)> cost;
    std::vector<uint16_t> ticks;
    std::vector<std::string> *order = nullptr;

    void run()
    {
        const uint16_t tick = NV::scheduler()->ticks();
        ticks.push_back(tick);
        if (order != nullptr) {
            order->push_back(name);
        }
        const uint32_t us = cost ? cost(tick) : 0;
        if (us > 0) {
            kernel::SysLock lock;
            kernel::host::charge_time(us);
        }
    }
};

struct Row {
    const char *name;
    float rate_hz;
    uint16_t max_time_us;
    uint8_t priority;
    std::function<uint32_t(uint16_t)> cost;
};

std::vector<Task> common_table;
void common_tasks(const Task *&tasks, uint8_t &count)
{
    tasks = common_table.data();
    count = uint8_t(common_table.size());
}

std::vector<std::string> texts;
void record_text(uint8_t severity, const char *text)
{
    texts.push_back(std::to_string(severity) + " " + text);
}

class RecordingLog : public NV_Scheduler::LogWriter {
public:
    bool should_log(uint32_t mask) override
    {
        masks.push_back(mask);
        return true;
    }
    bool write_critical_block(const void *record, uint16_t size) override
    {
        const uint8_t *bytes = static_cast<const uint8_t *>(record);
        blocks.emplace_back(bytes, bytes + size);
        return true;
    }
    std::vector<uint32_t> masks;
    std::vector<std::vector<uint8_t>> blocks;
};

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sched = new (scheduler_storage) NV_Scheduler();
        sched->set_sample_source(&samples);
        sched->set_common_task_source(common_tasks);
        common_table.clear();
        texts.clear();
        test_board::console().clear();
        NV_HAL::set_gcs_text_sender(record_text);
        NV::internalerror().internal_errors = 0;
    }
    void TearDown() override
    {
        NV_HAL::set_gcs_text_sender(nullptr);
        sched->~NV_Scheduler();
    }

    // Builds the vehicle's and the common table; probes keep their addresses.
    void tables(const std::vector<Row> &vehicle, const std::vector<Row> &common = {})
    {
        probes.reserve(vehicle.size() + common.size());
        auto make = [this](const Row &row) {
            probes.push_back(Probe{row.name, row.cost, {}, &order});
            return Task{Functor::bind<Probe, &Probe::run>(&probes.back()), row.name, row.rate_hz, row.max_time_us,
                        row.priority};
        };
        for (const Row &row : vehicle) {
            vehicle_table.push_back(make(row));
        }
        for (const Row &row : common) {
            common_table.push_back(make(row));
        }
    }
    Probe &probe(const std::string &name)
    {
        for (Probe &p : probes) {
            if (p.name == name) {
                return p;
            }
        }
        ADD_FAILURE() << name;
        return probes.front();
    }
    void init(int32_t log_bit = -1)
    {
        sched->init(vehicle_table.data(), uint8_t(vehicle_table.size()), log_bit);
        initialised = true;
    }
    // Runs `body` as the board's main thread; the scheduler's semaphore, which `init`
    // takes for the main thread, is given back at the end.
    bool run(const std::function<void()> &body)
    {
        return test_board::run([&] {
            body();
            if (initialised) {
                sched->get_semaphore().give();
                initialised = false;
            }
        });
    }
    void passes(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            sched->loop();
        }
    }

    NV_Scheduler *sched = nullptr;
    PacedSamples samples;
    std::vector<Probe> probes;
    std::vector<Task> vehicle_table;
    std::vector<std::string> order;
    bool initialised = false;
};

constexpr uint32_t ERR_FLOW_OF_CTRL = uint32_t(NV_InternalError::error_t::flow_of_ctrl);

TEST_F(SchedulerTest, TablesMergeByPriorityWithTheVehicleFirstOnEqualPriority)
{
    tables({{"v_fast", 0, 0, 0, {}}, {"v_ten", 0, 10, 10, {}}, {"v_twenty", 0, 10, 20, {}}},
           {{"c_fast", 0, 0, 0, {}}, {"c_ten", 0, 10, 10, {}}, {"c_fifteen", 0, 10, 15, {}}});
    ASSERT_TRUE(run([&] {
        init();
        passes(1);
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"v_fast", "c_fast", "v_ten", "c_ten", "c_fifteen", "v_twenty"}));
    EXPECT_EQ(NV::internalerror().internal_errors & ERR_FLOW_OF_CTRL, 0u);
}

TEST_F(SchedulerTest, AnUnsortedTableIsReportedAndStillRuns)
{
    tables({{"late", 0, 10, 20, {}}, {"early", 0, 10, 10, {}}});
    ASSERT_TRUE(run([&] {
        init();
        passes(1);
    }));
    EXPECT_NE(NV::internalerror().internal_errors & ERR_FLOW_OF_CTRL, 0u);
    EXPECT_EQ(order, (std::vector<std::string>{"late", "early"}));
}

TEST_F(SchedulerTest, TasksRunByTheirIntervalAtFourHundredHertz)
{
    tables({{"pilot", 250, 0, 3, {}},
            {"every_pass", 0, 10, 10, {}},
            {"too_fast", 1000, 10, 10, {}},
            {"ten_hz", 10, 10, 20, {}},
            {"tenth_hz", 0.1f, 10, 30, {}}});
    const uint32_t n = 4040;
    ASSERT_TRUE(run([&] {
        init();
        passes(n);
    }));
    EXPECT_EQ(probe("pilot").ticks.size(), n);
    EXPECT_EQ(probe("every_pass").ticks.size(), n);
    EXPECT_EQ(probe("too_fast").ticks.size(), n);
    ASSERT_EQ(probe("ten_hz").ticks.size(), 101u);
    EXPECT_EQ(probe("ten_hz").ticks[0], 40u);
    EXPECT_EQ(probe("ten_hz").ticks[1], 80u);
    EXPECT_EQ(probe("tenth_hz").ticks, std::vector<uint16_t>{4000});
    EXPECT_EQ(sched->ticks32(), n);
    EXPECT_FLOAT_EQ(sched->get_last_loop_time_s(), 0.0025f);
}

TEST_F(SchedulerTest, ATaskThatDoesNotFitIsSkippedAndAShorterOneStillRuns)
{
    tables({{"pilot", 0, 0, 0, [](uint16_t) { return 300u; }},
            {"long", 0, 2000, 10, [](uint16_t) { return 2000u; }},
            {"medium", 0, 1000, 20, {}},
            {"short", 0, 150, 30, {}}});
    ASSERT_TRUE(run([&] {
        init();
        passes(3);
        order.clear();
        // With no time left only fast tasks run.
        sched->run(0);
    }));
    // 2500 - 300 - 2000 leaves 200 us: too little for the medium task, enough for the short one.
    EXPECT_EQ(probe("long").ticks.size(), 3u);
    EXPECT_TRUE(probe("medium").ticks.empty());
    EXPECT_EQ(probe("short").ticks.size(), 3u);
    EXPECT_EQ(order, std::vector<std::string>{"pilot"});
}

// A 10 Hz task (interval 40) is starved by a task that uses up every pass until pass 159.
// Considered 80 passes after it last ran it slips; at 160 it misses, so the passes after
// allow 100 us more, until 51 passes without a miss take 50 off, and 51 more the rest. An
// 8 Hz task that needs 2,550 us fits only while the extra time is there.
TEST_F(SchedulerTest, SlipsMissesAndTheExtraLoopTime)
{
    set_param("SCHED_OPTIONS", 1);
    tables({{"hog", 0, 0, 4, [](uint16_t tick) { return tick < 160 ? 2500u : 0u; }},
            {"ten_hz", 10, 100, 10, {}},
            {"big", 8, 2550, 20, {}}});
    std::vector<uint32_t> extra(400);
    ASSERT_TRUE(run([&] {
        init();
        for (uint32_t i = 1; i < extra.size(); i++) {
            sched->loop();
            extra[i] = sched->get_extra_loop_us();
        }
    }));
    EXPECT_EQ(probe("ten_hz").ticks.front(), 160u);
    EXPECT_EQ(extra[159], 0u);
    EXPECT_EQ(extra[160], 100u);
    EXPECT_EQ(extra[210], 100u);
    EXPECT_EQ(extra[211], 50u);
    EXPECT_EQ(extra[261], 50u);
    EXPECT_EQ(extra[262], 0u);
    EXPECT_EQ(extra[399], 0u);
    EXPECT_EQ(probe("big").ticks, (std::vector<uint16_t>{161, 211, 261}));
    const NV::PerfInfo::TaskInfo *ten_hz = sched->perf_info.get_task_info(1);
    ASSERT_NE(ten_hz, nullptr);
    // Considered in passes 80 to 160, each time 80 or more passes after it last ran.
    EXPECT_EQ(ten_hz->slip_count, 81u);
}

TEST_F(SchedulerTest, ExtraLoopTimeStopsAtFiveMilliseconds)
{
    // A 400 Hz task that can never fit misses in every pass.
    tables({{"never_fits", 400, 20000, 10, {}}});
    ASSERT_TRUE(run([&] {
        init();
        passes(60);
    }));
    EXPECT_EQ(sched->get_extra_loop_us(), 5000u);
    EXPECT_TRUE(probe("never_fits").ticks.empty());
}

TEST_F(SchedulerTest, OverrunsAreCountedAndPrintedWithDebugAboveTwo)
{
    set_param("SCHED_OPTIONS", 1);
    set_param("SCHED_DEBUG", 3);
    tables({{"slow", 0, 1000, 10, [](uint16_t) { return 1200u; }}});
    ASSERT_TRUE(run([&] {
        init();
        passes(2);
    }));
    EXPECT_EQ(test_board::console(),
              "Scheduler overrun task[0-slow] (1200/1000)\nScheduler overrun task[0-slow] (1200/1000)\n");
    EXPECT_EQ(sched->perf_info.get_task_info(0)->overrun_count, 2u);
}

TEST_F(SchedulerTest, LoopRateIsLimitedAtInit)
{
    struct Case {
        float configured;
        uint16_t active;
        uint16_t period_us;
    };
    for (const Case &c : {Case{30, 50, 20000}, Case{2500, 2000, 500}, Case{400, 400, 2500}}) {
        sched->~NV_Scheduler();
        sched = new (scheduler_storage) NV_Scheduler();
        set_param("SCHED_LOOP_RATE", c.configured);
        ASSERT_TRUE(run([&] { init(); }));
        EXPECT_EQ(sched->get_loop_rate_hz(), c.active) << c.configured;
        EXPECT_EQ(sched->get_loop_period_us(), c.period_us) << c.configured;
        float rate = 0;
        EXPECT_TRUE(NV_Param::get("SCHED_LOOP_RATE", rate));
        EXPECT_EQ(rate, float(c.active));
    }
}

// After a statistics step, 400 passes of 2,500 us but one of 5,000 us (a task of 3,500 us
// makes the loop miss one sample).
TEST_F(SchedulerTest, StatisticsStepSendsPerfTextAndWritesThePerformanceRecord)
{
    set_param("SCHED_DEBUG", 1);
    RecordingLog log;
    sched->set_log_writer(&log);
    tables({{"spike", 0, 0, 3, [](uint16_t tick) { return tick == 12 ? 3500u : 0u; }}});
    ASSERT_TRUE(run([&] {
        init(8);
        passes(2);
        sched->update_logging();
        texts.clear();
        log.blocks.clear();
        passes(400);
        sched->update_logging();
    }));
    // 399 loops of 2500 and one of 5000: sd = sqrt((399 x 2500^2 + 5000^2 - 1,005,000^2 / 400) / 400).
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "6 PERF: 1/400 [5000:2500] F=400Hz sd=124 Ex=0");
    EXPECT_EQ(log.masks.back(), 1u << 8);
    ASSERT_EQ(log.blocks.size(), 1u);
    const std::vector<uint8_t> &pm = log.blocks[0];
    ASSERT_EQ(pm.size(), 53u);
    EXPECT_EQ(pm[0], 0xA3);
    EXPECT_EQ(pm[1], 0x95);
    EXPECT_EQ(pm[2], 179);
    uint16_t loop_rate, long_running, loops;
    uint32_t max_time;
    memcpy(&loop_rate, &pm[11], 2);
    memcpy(&long_running, &pm[13], 2);
    memcpy(&loops, &pm[15], 2);
    memcpy(&max_time, &pm[17], 4);
    EXPECT_EQ(loop_rate, 400u);
    EXPECT_EQ(long_running, 1u);
    EXPECT_EQ(loops, 400u);
    EXPECT_EQ(max_time, 5000u);
    // The statistics start again.
    EXPECT_EQ(sched->perf_info.get_num_loops(), 0u);
}

TEST_F(SchedulerTest, LoadFollowsTheSpareTime)
{
    tables({{"work", 0, 0, 0, [](uint16_t) { return 1000u; }}});
    float load = 0;
    ASSERT_TRUE(run([&] {
        init();
        EXPECT_EQ(sched->load_average(), 0.0f);
        passes(100);
        load = sched->load_average();
    }));
    EXPECT_NEAR(load, 0.4f, 0.001f);
}

TEST_F(SchedulerTest, LoadIsFullWhenTheLoopFallsBehind)
{
    // Each pass takes 3,000 us, so a sample is always missed and the loop runs at 200 Hz.
    tables({{"work", 0, 0, 0, [](uint16_t) { return 3000u; }}});
    float load = 0;
    ASSERT_TRUE(run([&] {
        init();
        passes(400);
        load = sched->load_average();
    }));
    EXPECT_EQ(load, 1.0f);
}

TEST_F(SchedulerTest, TaskReportAfterOptionsAreTurnedOn)
{
    tables({{"fast_loop", 0, 0, 0, [](uint16_t) { return 200u; }},
            {"update_gps", 10, 1000, 10, [](uint16_t) { return 1200u; }}},
           {{"never_run", 0.1f, 100, 50, {}}});
    std::string first;
    std::string report;
    ASSERT_TRUE(run([&] {
        init();
        ExpandingString before;
        sched->task_info(before);
        first = before.get_string();
        // The records exist from the next statistics step.
        sched->update_logging();
        passes(400);
        ExpandingString after;
        sched->task_info(after);
        report = after.get_string();
    }));
    EXPECT_EQ(first, "TasksV2\n");
    // 400 x 200 us + 10 x 1200 us of task time: 80,000 + 12,000, plus 1.
    EXPECT_EQ(report,
              "TasksV2\n"
              "fast_loop        MIN= 200 MAX= 200 AVG= 200 OVR=  0 SLP=  0, TOT=87.0%\n"
              "update_gps       MIN=1200 MAX=1200 AVG=1200 OVR= 10 SLP=  0, TOT=13.0%\n"
              "never_run        MIN=   0 MAX=   0 AVG=   0 OVR=  0 SLP=  0, TOT= 0.0%\n");
}

TEST(PerfInfo, StandardDeviationNeedsTwoLoops)
{
    NV::PerfInfo info;
    ASSERT_TRUE(test_board::run([&] {
        info.set_loop_rate(400);
        info.reset();
        EXPECT_EQ(info.get_stddev_time(), 0u);
        info.check_loop_time(2500);
        EXPECT_EQ(info.get_stddev_time(), 0u);
        info.check_loop_time(2700);
        EXPECT_EQ(info.get_stddev_time(), 100u);
        info.ignore_this_loop();
        info.check_loop_time(90000);
        EXPECT_EQ(info.get_num_loops(), 3u);
        EXPECT_EQ(info.get_max_time(), 2700u);
        EXPECT_EQ(info.get_min_time(), 2500u);
    }));
}

TEST(PerfInfo, TaskRecordsOutOfRangeAreAnInternalError)
{
    NV::PerfInfo info;
    NV::internalerror().internal_errors = 0;
    info.allocate_task_info(2);
    info.update_task_info(1, 50, false);
    info.update_task_info(1, 30, true);
    EXPECT_EQ(NV::internalerror().internal_errors & ERR_FLOW_OF_CTRL, 0u);
    info.update_task_info(2, 10, false);
    EXPECT_NE(NV::internalerror().internal_errors & ERR_FLOW_OF_CTRL, 0u);
    const NV::PerfInfo::TaskInfo *task = info.get_task_info(1);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->min_time_us, 30u);
    EXPECT_EQ(task->max_time_us, 50u);
    EXPECT_EQ(task->elapsed_time_us, 80u);
    EXPECT_EQ(task->tick_count, 2u);
    EXPECT_EQ(task->overrun_count, 1u);
}

}  // namespace
