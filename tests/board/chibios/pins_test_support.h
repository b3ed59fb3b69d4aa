// The pins, analog input and RC input drivers on the host board: fresh pad models,
// a simulation, the driver objects plugged into the HAL object, and a record of the
// operator texts and console output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/chibios/raw_console.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/adc_model.h"
#include "platform/mcu/host/capture_model.h"
#include "platform/mcu/host/gpio_model.h"
#include "tests/platform/kernel/kernel_test_support.h"

namespace pins_testing {

inline std::vector<std::string> &texts()
{
    static std::vector<std::string> recorded;
    return recorded;
}

inline std::string &console()
{
    static std::string recorded;
    return recorded;
}

struct Board {
    Board()
    {
        mcu::host::gpio_power_on();
        mcu::host::adc_power_on();
        mcu::host::capture_power_on();
        texts().clear();
        console().clear();
        NV_HAL::set_gcs_text_sender([](uint8_t severity, const char *text) {
            texts().push_back(std::to_string(severity) + " " + text);
        });
        set_raw_console_writer([](const uint8_t *data, size_t length) {
            console().append(reinterpret_cast<const char *>(data), length);
        });
        hal.util->set_soft_armed(false);
    }
    ~Board()
    {
        NV_HAL::set_gcs_text_sender(nullptr);
        set_raw_console_writer(nullptr);
        NV_HAL::get_HAL_mutable().gpio = nullptr;
    }
    kernel::host::Simulation sim;
    kernel::testing::Threads threads;

    // Runs `body` on a firmware thread (the drivers' locks are thread calls) until it
    // returns; it lets simulated time pass with `wait_us`.
    template <typename Body>
    void run(Body body)
    {
        bool done = false;
        threads.spawn("test", 100, [&] {
            body();
            done = true;
        }, 16384);
        sim.run_until([&] { return done; }, 600000000);
        ASSERT_TRUE(done);
    }
    static void wait_us(uint64_t us)
    {
        while (us > 0) {
            const uint64_t step = us < kernel::kLongestWait ? us : kernel::kLongestWait;
            kernel::sleep(kernel::Interval(step));
            us -= step;
        }
    }

    // A board thread calling `tick` every `period_us`, as the board's fixed threads do.
    template <typename Tick>
    void every(const char *name, kernel::Priority priority, uint16_t period_us, Tick tick)
    {
        threads.spawn(name, priority, [period_us, tick]() mutable {
            for (;;) {
                kernel::sleep(period_us);
                tick();
            }
        }, 4096);
    }
};

}  // namespace pins_testing
