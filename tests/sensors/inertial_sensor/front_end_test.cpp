// The front end on the host board: registration and the start-up errors, the loop's
// pace, health and the primary sensors.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/scheduler/scheduler.h"
#include "tests/sensors/inertial_sensor/ins_rig.h"

namespace {

using namespace ins_test;
using sim::board::testing::in_fresh_process;

// Looks for an entry equal to the whole text, unlike the console checks, which accept a part of
// the output.
bool has_text(const std::vector<std::string> &texts, const std::string &text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Changes the device name and type and leaves the bus settings at their defaults. Two
// configurations with the same type therefore get the same sensor id, and different types get
// different ids.
TestImuConfig imu_config(const char *device, uint8_t devtype)
{
    TestImuConfig config;
    config.device = device;
    config.devtype = devtype;
    return config;
}

TEST(InsRegistration, SensorIdsAreSetInMemoryAndNotSaved)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig;
        // Gyro calibration is off because it saves the gyro ids, which would hide whether
        // registration itself writes to storage.
        rig.on_setup = [] { start_two_imus([] { set_param("INS_GYR_CAL", 0); }); };
        ASSERT_TRUE(rig.run_for(SECOND));
        EXPECT_EQ(ins.get_gyro_count(), 2);
        EXPECT_EQ(ins.get_accel_count(), 2);
        // SPI1 device 1 as the BMI270 types it, SPI2 device 1 as the ICM-42688 does.
        EXPECT_EQ(get_param("INS_GYR_ID"), 3670282.0f);
        EXPECT_EQ(get_param("INS_ACC_ID"), 3670282.0f);
        EXPECT_EQ(get_param("INS_GYR2_ID"), 3408146.0f);
        EXPECT_EQ(get_param("INS_ACC2_ID"), 3408146.0f);
        ASSERT_TRUE(rig.in_main([] {
            float stored;
            for (const char *name : {"INS_GYR_ID", "INS_ACC_ID", "INS_GYR2_ID", "INS_ACC2_ID"}) {
                EXPECT_FALSE(stored_param(name, stored)) << name;
            }
        }));
        EXPECT_TRUE(rig.texts().empty());
    }));
}

// A registration that is refused leaves the refused sensor out and the others running.
TEST(InsRegistration, RefusedSensors)
{
    struct Case {
        const char *name;
        // The last entry is the sensor expected to be refused; the checks below rely on this
        // order.
        std::vector<TestImuConfig> imus;
        const char *text;  // nullptr: none
    };
    // The repeated id is refused without a message, while a sensor beyond the second is reported.
    // Type 0x39 gives 0x39 * 65536 + 266 = 3735818, so the third sensor is refused for lack of a
    // slot and not as a duplicate.
    const Case cases[] = {
        {"one bus id twice", {imu_config("bmi270", 0x38), imu_config("bmi270", 0x38)}, nullptr},
        {"a third gyro",
         {imu_config("bmi270", 0x38), imu_config("icm42688", 0x34), imu_config("bmi270", 0x39)},
         "4 Failed to register gyro id 3735818"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig;
            static std::vector<TestImu *> imus;
            rig.on_setup = [&] {
                set_param("INS_GYR_CAL", 0);
                for (const TestImuConfig &config : c.imus) {
                    imus.push_back(TestImu::add(ins, config, world_imu(0)));
                }
                ins.init(400);
            };
            ASSERT_TRUE(rig.run_for(SECOND));
            // One sensor fewer than was added: two configurations leave 1 running, three leave 2.
            const uint8_t expected = uint8_t(std::min<size_t>(c.imus.size() - 1, 2));
            EXPECT_EQ(ins.get_gyro_count(), expected);
            EXPECT_EQ(ins.get_accel_count(), expected);
            EXPECT_FALSE(imus.back()->has_gyro);
            // The accelerometer of the refused IMU is left out too, although the message names
            // just the gyro.
            EXPECT_FALSE(imus.back()->has_accel);
            if (c.text == nullptr) {
                EXPECT_TRUE(rig.texts().empty());
            } else {
                EXPECT_EQ(rig.texts(), std::vector<std::string>{c.text});
            }
            EXPECT_TRUE(ins.get_gyro_health_all()) << "the registered sensors run";
        })) << c.name;
    }
}

// The ids stored by an earlier calibration tell whether the saved calibration belongs to
// the sensor now in the slot.
TEST(InsRegistration, StoredIdsDecideWhetherTheCalibrationIsTheSensors)
{
    struct Case {
        const char *name;
        float stored_id;  // 0: nothing stored
        bool gyro_ok;
        bool accel_ok;
    };
    // With nothing stored, the gyro still counts as calibrated but the accelerometer does not. An
    // id that is off by one is enough to reject both.
    const Case cases[] = {
        {"the same sensor", 3670282, true, true},
        {"another sensor", 3670283, false, false},
        {"nothing stored", 0, true, false},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig;
            static float stored_id;
            stored_id = c.stored_id;
            rig.on_setup = [] {
                // Zero stands for an empty storage, so that case skips the saving altogether.
                if (stored_id != 0) {
                    for (const char *name : {"INS_GYR_ID", "INS_ACC_ID"}) {
                        set_param(name, stored_id);
                    }
                    // Gives the stored calibration an offset that is not zero, so there is
                    // something that can belong to the wrong sensor.
                    set_param("INS_ACCOFFS_X", 0.1f);
                    for (const char *name : {"INS_GYR_ID", "INS_ACC_ID", "INS_ACCOFFS"}) {
                        nv_var_type type;
                        NV_Param::find(name, &type)->save(true);
                    }
                    // The values must have reached storage before the IMU is added and initialised
                    // below, as if an earlier boot had left them there.
                    NV_Param::flush();
                }
                set_param("INS_GYR_CAL", 0);
                TestImu::add(ins, TestImuConfig{}, world_imu(0));
                ins.init(400);
            };
            ASSERT_TRUE(rig.run_for(SECOND));
            // Memory shows the id of the sensor found, even where storage held another one. The
            // verdict therefore has to come from comparing with the earlier value.
            EXPECT_EQ(get_param("INS_GYR_ID"), 3670282.0f);
            EXPECT_EQ(ins.gyro_calibrated_ok_all(), c.gyro_ok);
            EXPECT_EQ(ins.accel_calibrated_ok_all(), c.accel_ok);
        })) << c.name;
    }
}

// Start-up errors stop the vehicle: a panic repeats its text, a configuration error
// enters the error loop that reports every 5 s.
TEST(InsStartup, ErrorsStopTheVehicle)
{
    struct Case {
        const char *name;
        std::function<void()> setup;
        std::string console;
        const char *text;
    };
    // The panics appear just on the console, so they have no text to look for; of the two
    // configuration errors, the missing backend is also checked as a sent text.
    const Case cases[] = {
        {"a second front end", [] { new NV_InertialSensor(); }, "Too many inertial sensorsToo many inertial sensors",
         nullptr},
        {"a fifth backend",
         [] {
             // Types 0x40 to 0x44 keep the five ids distinct, and init is not called, so the panic
             // comes from adding the fifth backend.
             for (uint8_t i = 0; i < 5; i++) {
                 TestImu::add(ins, imu_config("bmi270", uint8_t(0x40 + i)));
             }
         },
         "Too many INS backends", nullptr},
        {"no accel",
         [] {
             TestImuConfig config;
             // The gyro still registers, which shows that one kind of sensor is not enough to
             // start.
             config.register_accel = false;
             TestImu::add(ins, config, world_imu(0));
             ins.init(400);
         },
         "INS needs at least 1 gyro and 1 accel", nullptr},
        {"no backend", [] { ins.init(400); },
         "INS: unable to initialise driver\nConfig Error: INS: unable to initialise driver\n",
         "7 INS: unable to initialise driver"},
        {"too many notches: 8 + 24",
         [] {
             // Mask 3 selects 2 harmonics, and these options double each notch and cover both
             // IMUs: 2 x 2 x 2 = 8.
             set_param("INS_HNTCH_ENABLE", 1);
             set_param("INS_HNTCH_HMNCS", 3);
             set_param("INS_HNTCH_OPTS", 1 | 8);
             set_param("INS_HNTC2_ENABLE", 1);
             // Mask 255 selects 8 harmonics, and with 3 notches for each that makes 24 on one IMU.
             // Together with the 8 above the total is 32, over the limit of 24.
             set_param("INS_HNTC2_HMNCS", 255);
             set_param("INS_HNTC2_OPTS", 16);
             start_two_imus([] { set_param("INS_GYR_CAL", 0); });
         },
         "Config Error: Too many notches: 32 > 24\n", nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig;
            rig.on_setup = c.setup;
            // The result is not asserted, since a stopped vehicle is the point of the test. Six
            // seconds is longer than the 5 s between reports in the error loop.
            rig.run_for(6 * SECOND);
            EXPECT_TRUE(contains(rig.console(), c.console)) << rig.console();
            if (c.text != nullptr) {
                EXPECT_TRUE(has_text(rig.texts(), c.text));
            }
        })) << c.name;
    }
}

TEST(InsStartup, TwentyFourNotchesAreAllowed)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig;
        rig.on_setup = [] {
            // Double notches on 6 harmonics of both used IMUs: 2 x 1 x 6 x 2.
            set_param("INS_HNTCH_ENABLE", 1);
            // 63 has six bits set, so 6 harmonics x 2 notches x 2 IMUs gives 24, exactly the
            // limit.
            set_param("INS_HNTCH_HMNCS", 63);
            set_param("INS_HNTCH_OPTS", 1 | 8);
            start_two_imus([] { set_param("INS_GYR_CAL", 0); });
        };
        ASSERT_TRUE(rig.run_for(SECOND));
        EXPECT_FALSE(contains(rig.console(), "Config Error"));
        // The total is split evenly, 12 for each IMU's filter.
        EXPECT_EQ(ins.harmonic_notch(0).filter[0].num_notches_allocated(), 12);
        EXPECT_EQ(ins.harmonic_notch(0).filter[1].num_notches_allocated(), 12);
        EXPECT_TRUE(ins.get_gyro_health_all());
    }));
}

// The vehicle's main loop under the scheduler, paced by the front end; a fast task may
// make one pass longer.
struct Pacing {
    void update() { ins.update(); }
    void record()
    {
        // The time is taken before the delay below, so a late pass shows up in the interval to the
        // next arrival and not in the one leading to its own.
        arrivals.push_back(NV_HAL::micros64());
        // The size is compared after the new entry went in. A value of 200 thus delays the pass
        // stored at index 199, and the default 0 never matches.
        if (arrivals.size() == late_pass) {
            // Waits one full 400 Hz period plus the lateness, for example 2500 + 400 = 2900 us,
            // which fits the 16-bit argument.
            hal.scheduler->delay_microseconds(uint16_t(2500 + late_us));
        }
        hal.scheduler->boost_end();
    }
    std::vector<uint64_t> arrivals;
    size_t late_pass = 0;
    uint32_t late_us = 0;
};
Pacing pacing;

// Both tasks are listed at the loop rate of 400 Hz, so they run once per pass and arrivals gains
// one entry for each.
const NV_Scheduler::Task pacing_tasks[] = {
    SCHED_TASK_CLASS(Pacing, &pacing, update, 400, 100, 0),
    SCHED_TASK_CLASS(Pacing, &pacing, record, 400, 100, 1),
};

// Connects rig, scheduler and front end. Both callbacks keep a reference to the scheduler, so it
// must outlive the run.
void run_paced_loop(Rig &rig, NV_Scheduler &scheduler)
{
    rig.on_setup = [&] {
        start_two_imus([] { set_param("INS_GYR_CAL", 0); });
        // The front end is made the source of the loop's timing before the scheduler is
        // initialised.
        scheduler.set_sample_source(&ins);
        scheduler.init(pacing_tasks, 2, -1);
    };
    rig.on_loop = [&](uint32_t) { scheduler.loop(); };
}

TEST(InsPacing, FourHundredPassesASecond)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig;
        NV_Scheduler scheduler;
        run_paced_loop(rig, scheduler);
        ASSERT_TRUE(rig.run_for(SECOND));
        // The first second contains start-up, so passes are counted from here on.
        const size_t before = pacing.arrivals.size();
        ASSERT_TRUE(rig.run_for(SECOND));
        EXPECT_EQ(pacing.arrivals.size() - before, 400u);
        // One tick per arrival shows that no pass skipped the recording task.
        EXPECT_EQ(scheduler.ticks32(), pacing.arrivals.size());
        // Starts one past the first new entry, so both ends of each interval lie in the measured
        // second.
        for (size_t i = before + 1; i < pacing.arrivals.size(); i++) {
            EXPECT_NEAR(double(pacing.arrivals[i] - pacing.arrivals[i - 1]), 2500.0, 20.0) << "pass " << i;
        }
        EXPECT_NEAR(ins.get_delta_time(), 0.0025f, 2e-5f);
    }));
}

// A pass that ends late by an eighth of a period or more (312 us at 400 Hz) puts the next
// sample one period after it; a smaller delay is caught up.
TEST(InsPacing, LatePasses)
{
    struct Case {
        uint32_t late_us;
        double next_interval_us;
    };
    // 400 us is over the 312 us limit, so the schedule restarts and a full 2500 us follows. 200 us
    // is under it, so the schedule is kept and the next interval shrinks to 2500 - 200 = 2300 us.
    for (const Case c : {Case{400, 2500.0}, Case{200, 2300.0}}) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig;
            NV_Scheduler scheduler;
            // Pass 200 has index 199, which is why the intervals checked below start at t[199].
            pacing.late_pass = 200;
            pacing.late_us = c.late_us;
            run_paced_loop(rig, scheduler);
            ASSERT_TRUE(rig.run_for(2 * SECOND));
            // Index 202 is read below, so at least 203 arrivals are needed.
            ASSERT_GT(pacing.arrivals.size(), 202u);
            const std::vector<uint64_t> &t = pacing.arrivals;
            EXPECT_NEAR(double(t[200] - t[199]), 2500.0 + c.late_us, 20.0);
            EXPECT_NEAR(double(t[201] - t[200]), c.next_interval_us, 20.0);
            // One pass later the pace is regular again, whichever way the delay was handled.
            EXPECT_NEAR(double(t[202] - t[201]), 2500.0, 20.0);
        })) << c.late_us << " us late";
    }
}

// One IMU samples at 50 Hz. While it is used, the pass after each of its samples waits
// the poll limit (8 polls of 100 us) for it; unused, it is never waited for.
TEST(InsPacing, UnusedImusAreNotWaitedFor)
{
    struct Case {
        uint8_t slow;
        const char *use_param;
        float use;
        double longest_us;
    };
    // 3300 us is the 2500 us period plus 8 polls of 100 us. The last case swaps the roles, to show
    // that the first IMU gets no special treatment when it is unused.
    const Case cases[] = {
        {1, "INS_USE2", 1, 3300.0},
        {1, "INS_USE2", 0, 2500.0},
        {0, "INS_USE", 0, 2500.0},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig;
            static std::vector<float> delta_times;
            rig.on_setup = [&] {
                set_param(c.use_param, c.use);
                TwoImus imus = start_two_imus([] { set_param("INS_GYR_CAL", 0); });
                // The rate is lowered after initialisation, so both IMUs start up at their normal
                // speed.
                imus.imu[c.slow]->set_period_us(20000);
            };
            rig.on_loop = [](uint32_t) {
                ins.update();
                delta_times.push_back(ins.get_delta_time());
                hal.scheduler->boost_end();
            };
            ASSERT_TRUE(rig.run_for(3 * SECOND));
            // Makes sure that skipping 200 entries below leaves plenty to search; 3 s at 400 Hz
            // would give up to 1200.
            ASSERT_GT(delta_times.size(), 600u);
            // Leaves out the first 200 passes, where start-up could produce a longer interval. The
            // maximum is used because just the passes that wait are stretched.
            const float longest = *std::max_element(delta_times.begin() + 200, delta_times.end());
            EXPECT_NEAR(double(longest) * 1e6, c.longest_us, 30.0);
        })) << c.use_param << "=" << c.use << " slow " << int(c.slow);
    }
}

TEST(InsHealth, AStoppedImuIsUnhealthyAtTheNextUpdate)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig;
        static TwoImus imus;
        static std::vector<bool> healthy_after_stop;
        // Zero means that the IMU still runs, which works because it is stopped at pass 100.
        static uint32_t stop_pass = 0;
        rig.on_setup = [] { imus = start_two_imus([] { set_param("INS_GYR_CAL", 0); }); };
        rig.on_loop = [](uint32_t pass) {
            if (pass == 100) {
                // Stops the IMU ahead of the update in the same pass, so the first recorded entry
                // belongs to that very pass.
                imus.imu[1]->set_stopped(true);
                stop_pass = pass;
            }
            ins.update();
            if (stop_pass != 0) {
                // Records true if either sensor is still healthy, so a false entry means that both
                // have dropped out.
                healthy_after_stop.push_back(ins.get_gyro_health(1) || ins.get_accel_health(1));
            }
            hal.scheduler->boost_end();
        };
        ASSERT_TRUE(rig.run_for(SECOND));
        ASSERT_GT(healthy_after_stop.size(), 10u);
        // The sample of the pass that stopped it may be on its way already.
        EXPECT_EQ(std::count(healthy_after_stop.begin() + 1, healthy_after_stop.end(), true), 0);
        EXPECT_TRUE(ins.get_gyro_health(0));
        EXPECT_TRUE(ins.get_accel_health(0));
        EXPECT_FALSE(ins.get_gyro_health_all());
        EXPECT_FALSE(ins.use_gyro(1));
    }));
}

// Errors during the 2 s after the first update are the sensors' start-up; later ones
// drop the sensor while another of its kind is clean.
TEST(InsHealth, ErrorCountsAfterTheStartUpWindow)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig;
        static TwoImus imus;
        rig.on_setup = [] { imus = start_two_imus([] { set_param("INS_GYR_CAL", 0); }); };
        ASSERT_TRUE(rig.run_for(SECOND));
        // About 1 s into the run, which is inside the 2 s window.
        imus.imu[1]->add_gyro_error();
        ASSERT_TRUE(rig.run_for(SECOND));
        EXPECT_TRUE(ins.get_gyro_health(1)) << "absorbed in the window";

        // Moves on to about 4 s, well past the window, so the same kind of error now counts.
        ASSERT_TRUE(rig.run_for(2 * SECOND));
        imus.imu[1]->add_gyro_error();
        ASSERT_TRUE(rig.run_for(100 * MS));
        EXPECT_FALSE(ins.get_gyro_health(1)) << "dropped while gyro 0 is clean";
        EXPECT_TRUE(ins.get_gyro_health(0));
        // Gyro and accelerometer errors are judged separately, although both sensors sit in one
        // IMU.
        EXPECT_TRUE(ins.get_accel_health(1)) << "its accel is clean";

        // Both accelerometers get an error before the next run, so neither can serve as the clean
        // one that would let the other be dropped.
        imus.imu[0]->add_accel_error();
        imus.imu[1]->add_accel_error();
        ASSERT_TRUE(rig.run_for(100 * MS));
        EXPECT_TRUE(ins.get_accel_health(0)) << "no clean accel is left: both are kept";
        EXPECT_TRUE(ins.get_accel_health(1));
    }));
}

TEST(InsHealth, PrimarySensors)
{
    struct Step {
        bool stopped[2];
        float use[2];
        uint8_t primary;
    };
    // The steps build on each other in one process and must keep their order. Steps 2 and 6 have
    // identical inputs with both IMUs stopped, yet expect 1 and 0, because the primary of the step
    // before is kept.
    const Step steps[] = {
        {{false, false}, {1, 1}, 0},
        {{true, false}, {1, 1}, 1},
        {{true, true}, {1, 1}, 1},  // none healthy: unchanged
        {{false, false}, {0, 1}, 1},
        {{false, false}, {1, 1}, 0},
        {{false, true}, {1, 1}, 0},
        {{true, true}, {1, 1}, 0},
        {{false, false}, {0, 0}, 0},  // healthy but unused: unchanged
    };
    EXPECT_TRUE(in_fresh_process([&] {
        Rig rig;
        static TwoImus imus;
        rig.on_setup = [] { imus = start_two_imus([] { set_param("INS_GYR_CAL", 0); }); };
        ASSERT_TRUE(rig.run_for(SECOND));
        for (size_t s = 0; s < sizeof(steps) / sizeof(steps[0]); s++) {
            const Step &step = steps[s];
            for (uint8_t i = 0; i < 2; i++) {
                imus.imu[i]->set_stopped(step.stopped[i]);
            }
            // Use is set separately from stopping, since a sensor must be both healthy and in use
            // to be chosen.
            set_param("INS_USE", step.use[0]);
            set_param("INS_USE2", step.use[1]);
            // 200 ms is about 80 normal passes, enough for health and the choice of primary to
            // follow the new settings.
            ASSERT_TRUE(rig.run_for(200 * MS));
            EXPECT_EQ(ins.get_primary_gyro(), step.primary) << "step " << s;
            EXPECT_EQ(ins.get_primary_accel(), step.primary) << "step " << s;
        }
    }));
}

// Dead IMUs do not freeze the loop: once the front end runs, the wait gives up after
// dt_max (25 ms at 400 Hz) and the pass publishes every sensor unhealthy.
TEST(InsHealth, TheWaitForDeadImusIsBounded)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig;
        static TwoImus imus;
        static std::vector<uint64_t> passes;
        rig.on_setup = [] { imus = start_two_imus([] { set_param("INS_GYR_CAL", 0); }); };
        rig.on_loop = [](uint32_t) {
            ins.update();
            // Stamped after update returns, so the time spent waiting for a sample is part of the
            // interval.
            passes.push_back(NV_HAL::micros64());
            hal.scheduler->boost_end();
        };
        ASSERT_TRUE(rig.run_for(SECOND));
        imus.imu[0]->set_stopped(true);
        imus.imu[1]->set_stopped(true);
        const size_t before = passes.size();
        ASSERT_TRUE(rig.run_for(SECOND));
        // 1000 ms / 25 ms gives 40 passes; the tolerance of one covers a pass cut by either end of
        // the second.
        EXPECT_NEAR(double(passes.size() - before), 40.0, 1.0) << "one pass per 25 ms";
        EXPECT_NEAR(double(passes.back() - passes[passes.size() - 2]), 25000.0, 200.0);
        EXPECT_FALSE(ins.get_gyro_health(0) || ins.get_gyro_health(1));
        EXPECT_FALSE(ins.get_accel_health(0) || ins.get_accel_health(1));
        Vector3f angle;
        float dt;
        // With no fresh samples there is no angle to hand out, and the call has to say so through
        // its result.
        EXPECT_FALSE(ins.get_delta_angle(0, angle, dt));

        imus.imu[0]->set_stopped(false);
        imus.imu[1]->set_stopped(false);
        // Gives the loop 100 ms to leave the long waits, so the count that follows sees the normal
        // pace from its first pass.
        ASSERT_TRUE(rig.run_for(100 * MS));
        const size_t resumed = passes.size();
        ASSERT_TRUE(rig.run_for(SECOND));
        // An exact 400 shows that the loop neither stays slow nor runs extra passes to make up for
        // the time lost.
        EXPECT_EQ(passes.size() - resumed, 400u);
        EXPECT_TRUE(ins.get_gyro_health_all());
        EXPECT_TRUE(ins.get_accel_health_all());
    }));
}

}  // namespace
