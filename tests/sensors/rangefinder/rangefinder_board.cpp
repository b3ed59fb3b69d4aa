/*
 * Runs a test's body as the setup of a booted host board, around a front end and servo outputs
 * built in static storage that the parameter table points into. `run()` installs the setup hook
 * and steps the board until the body has returned; the free functions below it are meant to be
 * called from that body. Operator texts collect in a file-level list for the life of the process.
 */
#include "tests/sensors/rangefinder/rangefinder_board.h"

#include <new>

#include "board/chibios/gpio.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "io/esc_telem/esc_telem.h"
#include "io/srv_channel/srv_channels.h"
#include "tests/core/support/test_params.h"

namespace rangefinder_test {

namespace {

// Raw storage gives the parameter table fixed addresses at static initialisation, while the
// constructors wait until the board is up.
alignas(RangeFinder) uint8_t rangefinder_storage[sizeof(RangeFinder)];
alignas(SRV_Channels) uint8_t servo_storage[sizeof(SRV_Channels)];
const NV_Param::Info var_info[] = {
    {"RNGFND", rangefinder_storage, NV_Param::group(RangeFinder::var_info), 0, 53, nv_var_type::GROUP},
    {"SERVO", servo_storage, NV_Param::group(SRV_Channels::var_info), 0, 54, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

std::vector<std::string> sent_texts;
uint32_t detection_time_ms;

void capture_text(uint8_t severity, const char *text)
{
    sent_texts.push_back(std::to_string(severity) + " " + text);
}

// The outputs whose SERVOn_FUNCTION makes them GPIOs are pins; bus 1 has its pins in
// alternate configuration 1.
void set_up_pins()
{
    static const ChibiOS::GPIO::Links links{SRV_Channels::is_GPIO, [] { return uint8_t(1); }};
    static_cast<ChibiOS::GPIO *>(hal.gpio)->set_links(links);
    hal.gpio->init();
}

}  // namespace

RangefinderBoard::RangefinderBoard() : booted(std::make_unique<board_test::BootedBoard>(dir.path()))
{
    attached = std::make_unique<sim::board::WorldBoard>(world_, booted->boot->simulation());
}

RangefinderBoard::~RangefinderBoard()
{
    // Models go before the world's wiring, and both before the board and the world they were
    // attached to.
    models.clear();
    attached.reset();
}

void RangefinderBoard::hold_at(double height_m)
{
    sim::world::World &w = world();
    // The third coordinate points down: a height of 2 m is placed at -2.
    w.place_in_air({0, 0, -height_m}, {}, sim::world::Quat());
    w.hold(sim::world::Quat());
}

void RangefinderBoard::run(const Params &params, const std::function<void(RangeFinder &)> &body, uint64_t max_us)
{
    board_test::console.clear();
    bool done = false;
    board_test::vehicle.on_setup = [&] {
        NV_HAL::set_gcs_text_sender(capture_text);
        static NV_ESC_Telem esc_telem;  // before the servo outputs, whose ESC telemetry feeds it
        new (servo_storage) SRV_Channels();
        RangeFinder *rangefinder = new (rangefinder_storage) RangeFinder();
        NV_Param::setup();
        NV_Param::load_all();
        // After `load_all()`, so that stored values don't replace the test's, and before the pins
        // and the front end are set up from them.
        for (const auto &[name, value] : params) {
            test_board::set_param(name.c_str(), value);
        }
        set_up_pins();
        const uint32_t start_ms = NV_HAL::millis();
        rangefinder->init(ROTATION_PITCH_270);
        detection_time_ms = NV_HAL::millis() - start_ms;
        body(*rangefinder);
        done = true;
    };
    // The hook refers to this call's locals, so it may only run while this call is waiting.
    ASSERT_TRUE(booted->boot->run_until([&] { return done; }, max_us)) << "the body did not end";
}

uint32_t detection_ms()
{
    return detection_time_ms;
}

const std::string &console()
{
    return board_test::console;
}

bool console_has(const std::string &text)
{
    // What was printed last is still on its way through USB.
    hal.scheduler->delay(20);
    return board_test::console.find(text) != std::string::npos;
}

const std::vector<std::string> &texts()
{
    return sent_texts;
}

std::string prearm_text(const RangeFinder &rangefinder)
{
    char text[60] = "";
    return rangefinder.prearm_healthy(text, sizeof(text)) ? "" : text;
}

void updates(RangeFinder &rangefinder, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        hal.scheduler->delay(UPDATE_MS);
        rangefinder.update();
    }
}

// Tests `done` before each update, so a condition that already holds costs none. The limit rounds
// up to whole updates: 120 ms allows three, 150 ms in all. The closing call counts success on the
// last update, so `done` must bear being asked twice.
bool updates_until(RangeFinder &rangefinder, const std::function<bool()> &done, uint32_t max_ms)
{
    for (uint32_t t = 0; t < max_ms && !done(); t += UPDATE_MS) {
        updates(rangefinder, 1);
    }
    return done();
}

}  // namespace rangefinder_test
