// A small vehicle for board tests, booted on the host board in a fresh process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/chibios/board_options.h"
#include "board/chibios/monitor_reports.h"
#include "board/hal/hal.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/usb_model.h"
#include "sim/board/host_board.h"
#include "sim/endpoints/endpoint.h"
#include "tests/sim/board/fresh_process.h"

namespace board_test {

// The vehicle: its setup and loop run what the test installs.
class TestVehicle : public NV_HAL::HAL::Callbacks {
public:
    void setup() override
    {
        setup_priority = kernel::running_priority(kernel::self());
        setup_thread_name = kernel::thread_name(kernel::self());
        if (on_setup) {
            on_setup();
        }
    }
    void loop() override
    {
        if (on_loop) {
            on_loop(passes);
        }
        passes++;
    }

    std::function<void()> on_setup;
    std::function<void(uint32_t pass)> on_loop;
    uint32_t passes = 0;
    kernel::Priority setup_priority = 0;
    std::string setup_thread_name;
};

inline TestVehicle vehicle;
inline std::string console;

inline void vehicle_main()
{
    hal.run(0, nullptr, &vehicle);
}

inline void capture_console(const uint8_t *data, size_t length)
{
    console.append(reinterpret_cast<const char *>(data), length);
}

// The program on the USB host that reads the console port once it is open.
struct ConsoleReader : sim::Endpoint {
    size_t read(uint8_t *, size_t) override { return 0; }
    size_t available() override { return 0; }
    void write(const uint8_t *data, size_t n) override { capture_console(data, n); }
};
inline ConsoleReader console_reader;

// BRD_OPTIONS as the board-configuration library will give it.
inline uint32_t board_options;
inline void set_board_options(uint32_t options)
{
    board_options = options;
    ChibiOS::set_board_options_reader([](uint32_t &value) {
        value = board_options;
        return true;
    });
}

// What the monitor reported.
struct Reports : ChibiOS::MonitorReports {
    struct Delay {
        uint64_t time_us;
        uint32_t delay_ms;
    };
    std::vector<Delay> delays;
    std::vector<PersistentData> watchdog_records;
    struct Deadlock {
        uint16_t line;
        std::string owner;
        const void *mutex;
    };
    std::vector<Deadlock> deadlocks;
    std::vector<std::string> texts;

    void log_main_loop_delay(uint32_t delay_ms, const PersistentData &) override
    {
        delays.push_back({kernel::now_us(), delay_ms});
    }
    void log_watchdog_record(const PersistentData &last) override { watchdog_records.push_back(last); }
    void log_deadlock(uint16_t line, const char *owner, const void *mutex) override
    {
        deadlocks.push_back({line, owner, mutex});
    }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back(std::to_string(severity) + " " + text);
    }
};

// Boots the vehicle on the state file in `folder`, console captured.
struct BootedBoard {
    explicit BootedBoard(const std::string &folder, const kernel::host::Config &kernel_config = {})
    {
        std::string error;
        EXPECT_TRUE(state.open(folder, false, &error)) << error;
        sim::board::BootConfig config;
        config.kernel = kernel_config;
        config.console = nullptr;  // the console is read from the USB port only
        mcu::host::usb_attach(&console_reader);
        boot = std::make_unique<sim::board::Boot>(state, vehicle_main, config);
    }
    sim::board::BoardStateFile state;
    std::unique_ptr<sim::board::Boot> boot;
};

// Boots the vehicle on the state file in `folder` and runs `body` in its setup, on the
// main thread with the board threads running; whether `body` returned within `max_us`
// of simulated time. `before_run` is given the booted board before it runs, to attach
// what the body needs.
inline bool run_in_setup(const std::string &folder, const std::function<void()> &body, uint64_t max_us,
                         const std::function<void(BootedBoard &)> &before_run = {})
{
    static const std::function<void()> *setup_body;
    static bool finished;
    setup_body = &body;
    finished = false;
    vehicle.on_setup = [] {
        (*setup_body)();
        finished = true;
    };
    BootedBoard board(folder);
    if (before_run) {
        before_run(board);
    }
    return board.boot->run_until([] { return finished; }, max_us) && finished;
}

// Boots in a fresh process and runs `body` in the setup, which must stop the system with
// `text` on the console.
inline void expect_panic_in_setup(const std::function<void()> &body, const std::string &text)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        EXPECT_FALSE(run_in_setup(dir.path(), body, 3000000));
        EXPECT_NE(console.find(text), std::string::npos) << console;
    }));
}

// Boots in a fresh process on the state file in `folder` (a fresh folder when empty) and
// runs `setup` in the setup, as run_in_setup does; failures are reported, also a setup
// that did not return within `max_us`.
inline void run_setup_in_fresh_process(const std::function<void()> &setup, const std::string &folder = {},
                                       const std::function<void(BootedBoard &)> &before_run = {},
                                       uint64_t max_us = 600000000)
{
    sim::board::testing::TempDir dir;
    EXPECT_TRUE(sim::board::testing::in_fresh_process([&] {
        EXPECT_TRUE(run_in_setup(folder.empty() ? dir.path() : folder, setup, max_us, before_run))
            << "the setup did not return";
    })) << "the board's process failed";
}

}  // namespace board_test
