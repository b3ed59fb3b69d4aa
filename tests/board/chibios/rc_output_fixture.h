// The output driver on a bare host kernel: an rcout thread, a 1 kHz timer thread, a
// main thread that runs what a test hands it, and the probes on the eight outputs.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/chibios/rc_output.h"
#include "board/chibios/shared_dma.h"
#include "board/hwdef.h"
#include "board/common/memory.h"
#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/dma_model.h"
#include "platform/mcu/host/gpio_model.h"
#include "platform/mcu/host/timer_model.h"
#include "sim/outputs/output_probes.h"

namespace rcout_test {

using Mode = NV_HAL::RCOutput::output_mode;
using ChibiOS::RCOutput;
using sim::outputs::OutputProbes;

// Output masks of the three timer groups.
constexpr uint32_t TIM2_OUTPUTS = 0x38;  // outputs 4-6
// Bit n is output n counted from zero, while the comments here count from one: 0xC0 has bits 6 and
// 7 set, which are outputs 7 and 8.
constexpr uint32_t TIM8_OUTPUTS = 0xC0;  // outputs 7-8
constexpr uint32_t TIM1_OUTPUTS = 0x07;  // outputs 1-3
constexpr uint32_t ALL_OUTPUTS = 0xFF;

// Stands in for the rest of the system. Tests set the plain fields to choose what the driver is
// told, and read the others to see what the driver asked for.
struct TestLinks : ChibiOS::RCOutputLinks {
    bool initialized = true;
    // Set by on_main to the thread it starts. Until then it is null and no thread counts as the
    // main one.
    kernel::Thread *main = nullptr;
    bool armed = false;
    bool watchdog_reset = false;
    uint8_t stored_safety = 0;
    uint32_t mask = 0;
    // The press count at which the safety button toggles; 0 means that it never does.
    uint8_t toggle_at_press = 0;
    std::map<uint8_t, uint16_t> functions;
    uint32_t gpio_outputs = 0;
    std::vector<std::string> texts;
    struct Tone {
        uint8_t timer, channel;
        bool active_high;
    };
    std::vector<Tone> tones;
    // Holds one callback, so a later registration replaces an earlier one.
    Callback timer_fn = nullptr;
    void *timer_arg = nullptr;
    int led_threads = 0;

    bool system_initialized() override { return initialized; }
    bool in_main_thread() override { return kernel::self() == main; }
    void register_timer_process(Callback fn, void *arg) override
    {
        timer_fn = fn;
        timer_arg = arg;
    }
    bool create_led_thread(Callback fn, void *arg, const char *name, uint32_t stack) override
    {
        // Counts requests, whether or not the thread could be created.
        led_threads++;
        return kernel::create_thread_from_heap(nullptr, stack + 1024, name, 60, fn, arg) != nullptr;
    }
    bool soft_armed() override { return armed; }
    bool was_watchdog_reset() override { return watchdog_reset; }
    void store_safety_state(uint8_t state) override { stored_safety = state; }
    bool output_is_gpio(uint8_t chan) override { return (gpio_outputs & (1u << chan)) != 0; }
    // Looks the channel up with count first, because operator[] alone would add an entry for each
    // channel asked about.
    uint16_t output_function(uint8_t chan) override { return functions.count(chan) ? functions[chan] : 0; }
    uint32_t safety_mask() override { return mask; }
    bool safety_button_handle_pressed(uint8_t count) override { return toggle_at_press != 0 && count == toggle_at_press; }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back(std::to_string(severity) + " " + text);
    }
    void tone_alarm_init(const mcu::PwmConfig &, uint8_t timer, uint8_t channel, bool active_high) override
    {
        tones.push_back({timer, channel, active_high});
    }
};

// Builds a fresh driver with its threads for each test. Nothing runs until a test lets simulated
// time pass.
class RCOutputTest : public ::testing::Test {
protected:
    RCOutputTest()
    {
        // The pin, timer and DMA models are reset and the heap is set up before the driver and its
        // threads are created.
        mcu::host::gpio_power_on();
        mcu::host::timers_reset();
        mcu::host::dma_reset();
        ChibiOS::Shared_DMA::init();
        malloc_init();
        out = std::make_unique<RCOutput>(links);
        spawn("rcout", 181, [this] { out->rcout_thread(); });
        // The driver registers its callback later, so the loop checks for null on each pass.
        spawn("timer", 181, [this] {
            for (;;) {
                kernel::sleep(1000);
                if (links.timer_fn != nullptr) {
                    links.timer_fn(links.timer_arg);
                }
            }
        });
    }

    ~RCOutputTest() override
    {
        // The driver goes first, while the links and the kernel it refers to still exist.
        out.reset();
    }

    // Runs `body` on the main thread, then lets `us` of simulated time pass.
    void on_main(std::function<void()> body, uint64_t us = 1000)
    {
        // Each call starts a new thread. Test bodies capture locals by reference, so `us` has to
        // be long enough for the body to finish before this returns.
        spawn("main", 180, [this, body] {
            links.main = kernel::self();
            body();
        });
        sim.run_for(us);
    }

    // init, every output enabled, safety off and the vehicle armed.
    void start_all(bool armed = true)
    {
        on_main([this] {
            out->init();
            for (uint8_t i = 0; i < 8; i++) {
                out->enable_ch(i);
            }
            out->force_safety_off();
        });
        // Set after the body has run, so on a new fixture init still sees a disarmed vehicle.
        links.armed = armed;
    }

    void write_all(uint16_t value)
    {
        on_main([this, value] {
            // Cork holds the eight writes back until push, so they take effect together.
            out->cork();
            for (uint8_t i = 0; i < 8; i++) {
                out->write(i, value);
            }
            out->push();
        });
    }

    std::string banner()
    {
        char text[80] = {};
        out->get_output_mode_banner(text, sizeof(text));
        return text;
    }

    void spawn(const char *name, kernel::Priority priority, std::function<void()> body)
    {
        // The thread gets a pointer to the stored function. A deque keeps its elements in place
        // when more are appended, so the pointer stays valid for threads started earlier.
        bodies.push_back(std::move(body));
        kernel::create_thread_from_heap(nullptr, 4096, name, priority, run_body, &bodies.back());
    }

    static void run_body(void *p) { (*static_cast<std::function<void()> *>(p))(); }

    // Declared first, so it is constructed before the other members and destroyed after them.
    kernel::host::Simulation sim;
    std::deque<std::function<void()>> bodies;
    TestLinks links;
    OutputProbes probes;
    std::unique_ptr<RCOutput> out;
};

}  // namespace rcout_test
