// A Kalman filter front end on the booted host board whose data layer has no sensors
// behind it: every frame is the test's (as a replay feeds them). The parameter table holds
// the logger, the scheduler and the filter; texts to the ground station are recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "board/hal/gcs_text.h"
#include "core/logger/logger.h"
#include "core/param/param.h"
#include "core/scheduler/scheduler.h"
#include "estimation/dal/dal.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/estimation/support/scripted_filter.h"
#include "tests/sim/board/fresh_process.h"

namespace ekf3_lane_rig {

inline constexpr float G = 9.80665f;

inline NV_Int16 format_version;
inline NV_Int32 log_bitmask;
alignas(NV_Logger) inline uint8_t logger_storage[sizeof(NV_Logger)];
alignas(NV_Scheduler) inline uint8_t scheduler_storage[sizeof(NV_Scheduler)];
alignas(NavEKF3) inline uint8_t ekf_storage[sizeof(NavEKF3)];

inline const NV_Param::Info var_info[] = {
    {"FORMAT_VERSION", &format_version, 120.0f, 0, 0, nv_var_type::INT16},
    {"LOG_BITMASK", &log_bitmask, 176126.0f, 0, 60, nv_var_type::INT32},
    {"LOG", logger_storage, NV_Param::group(NV_Logger::var_info), 0, 253, nv_var_type::GROUP},
    {"SCHED_", scheduler_storage, NV_Param::group(NV_Scheduler::var_info), 0, 12, nv_var_type::GROUP},
    {"EK3_", ekf_storage, NV_Param::group(NavEKF3::var_info), 0, 7, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
inline NV_Param param_system(var_info);


inline std::vector<std::string> texts;
inline void record_text(uint8_t severity, const char *text)
{
    texts.push_back(std::to_string(severity) + " " + text);
}
inline size_t count_text(const std::string &text)
{
    size_t n = 0;
    for (const std::string &t : texts) {
        n += t == text ? 1 : 0;
    }
    return n;
}

// A front end whose data layer has no sensors behind it: every frame is the test's.
struct Lane {
    NavEKF3 &ekf;
    NV_DAL &dal = NV::dal();
    uint64_t now_us = 1000000;
    uint16_t rate = 400;
    uint8_t imus = 2;
    uint8_t imus_in_use = 0xFF;  // bit i: IMU i in use
    Vector3f gyro[2];
    Vector3f accel[2] = {Vector3f(0, 0, -G), Vector3f(0, 0, -G)};
    float gps_lag_s = 0.0f;
    bool gps_lag_known = true;

    Lane() : ekf(*new (ekf_storage) NavEKF3())
    {
        texts.clear();
        NV_HAL::set_gcs_text_sender(record_text);
        dal.start_frame(NV_DAL::FrameType::UpdateFilterEKF3);
    }

    void frame()
    {
        ekf_script::feed_frame(dal, rate, imus, gyro, accel, now_us, imus_in_use);
        log_RGPI rgpi{};
        rgpi.flags = gps_lag_known ? NV_DAL_GPS::LAG_VALID : 0;
        rgpi.lag_sec = gps_lag_s;
        dal.handle_message(rgpi);
        now_us += 1000000U / rate;
    }
    // Frames and start requests until the filter starts.
    bool start(uint32_t max_frames = 2000)
    {
        for (uint32_t i = 0; i < max_frames; i++) {
            frame();
            if (ekf.InitialiseFilter()) {
                return true;
            }
        }
        return false;
    }
    void steps(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            frame();
            ekf.UpdateFilter();
        }
    }
    NavEKF3_core &core(uint8_t i = 0) { return *ekf.core(i); }
};

// Runs `body` on the booted host board in a fresh process, its parameters at their defaults.
inline void on_fresh_board(const std::function<void()> &body)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        EXPECT_TRUE(board_test::run_in_setup(
            dir.path(),
            [&] {
                NV_Param::setup_sketch_defaults();
                body();
            },
            1200000000));
    }));
}

inline void on_board(const std::function<void(Lane &)> &body)
{
    on_fresh_board([&] {
        Lane lane;
        body(lane);
    });
}

}  // namespace ekf3_lane_rig
