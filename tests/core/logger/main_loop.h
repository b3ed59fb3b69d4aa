// Main-loop passes of the logger's tests on the booted board: the scheduler runs the
// logger's 400 Hz task, with the test's work inside it.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"

namespace logtest {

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

}  // namespace logtest
