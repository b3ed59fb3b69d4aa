// The attitude reference on the booted host board, reading fake sensors: a parameter
// table with the AHRS_ and LOG groups, the operator texts it sends, a log in memory, and
// main-loop passes that the test body (running as the board's main thread) drives.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "board/hal/persistent_data.h"
#include "estimation/ahrs/ahrs.h"
#include "tests/core/logger/log_reader.h"
#include "tests/core/logger/main_loop.h"
#include "tests/core/logger/memory_backend.h"
#include "tests/estimation/support/fake_sensors.h"
#include "tests/estimation/support/scripted_filter.h"

namespace ahrs_test {

constexpr uint32_t PASS_US = 2500;

class Rig {
public:
    // A fresh reference on the fake sensors; `init` runs its start-up.
    explicit Rig(bool init = true);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    // Logs from now on, also while disarmed, into memory; the message table has the
    // logger's own rows and the reference's. Once per rig.
    void start_logging();
    // What was logged so far.
    logreader::Log log() const;

    // Passes of one sensor interval each: the time moves on, then the reference updates
    // (in the logger's main loop once it logs).
    void passes(uint32_t n, const std::function<void()> &before_each = {});
    void run_ms(uint32_t ms, const std::function<void()> &before_each = {}) { passes(ms * 1000 / PASS_US, before_each); }
    // Every operator text so far as "severity text", and how often one was sent.
    const std::vector<std::string> &texts() const;
    size_t count(const std::string &text) const;
    void clear_texts();

    // The Kalman filter's lanes as the test scripts them: whether the filter may start
    // (its data layer gets a loop rate), how many lanes, and what they report.
    struct Filter : ekf_script::Script {
        bool starts = false;
        uint8_t num_cores = 1;
        // Passes in which the reference tried to start the filter.
        uint32_t initialise_calls = 0;
    };

    FakeSensors sensors;
    NV_AHRS &ahrs;
    Filter filter;
    // LOG_BITMASK: 0 opens no log.
    NV_Int32 &log_bitmask;

private:
    logtest::MemoryBackend *_memory = nullptr;
    logtest::MainLoop *_loop = nullptr;
};

// Runs `body` in a fresh process as the setup of a freshly booted host board, on its
// main thread; it must finish within `max_us` of simulated time.
void on_board(const std::function<void()> &body, uint64_t max_us = 600000000);
// The same on a board whose last reset came from its watchdog, with this record kept.
void on_board_after_watchdog_reset(const PersistentData &kept, const std::function<void()> &body);

// Angles in degrees of the reference's published attitude.
float roll_deg(const NV_AHRS &ahrs);
float pitch_deg(const NV_AHRS &ahrs);
float yaw_deg(const NV_AHRS &ahrs);

}  // namespace ahrs_test
