// A test vehicle for the camera, RSSI and button libraries on the host board: the
// vehicle's parameter blocks with the servo outputs, RC channels, relays, cameras, RSSI
// and buttons at the vehicle's keys, a ground station on a link channel, a logger
// writing to memory, a receiver that hands frames to the board's RC input driver, probes
// on the eight outputs, and settable answers in place of the estimator and the GPS. Every
// test boots the board in a fresh process and runs its body in the vehicle's setup, on
// the main thread, where it drives main-loop passes as the vehicle's tasks would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/logger/logger.h"
#include "core/scheduler/scheduler.h"
#include "core/serial_manager/serial_manager.h"
#include "io/button/button.h"
#include "io/camera/camera.h"
#include "io/relay/relay.h"
#include "io/rssi/rssi.h"
#include "io/srv_channel/srv_channels.h"
#include "sim/outputs/output_probes.h"
#include "tests/core/logger/log_reader.h"
#include "tests/gcs/gcs_test_port.h"
#include "tests/io/rc_channel/rc_test_channels.h"
#include "tests/io/rc_channel/rc_test_vehicle.h"

namespace peripheral_test {

using F = SRV_Channel::Aux_servo_function_t;

struct ParametersG2 {
    NV_Button button;
    SRV_Channels servo_channels;
    rc_test::TestChannels rc_channels;
    static const NV_Param::GroupInfo var_info[];
};

// The estimator's and the GPS's answers, as the test sets them.
struct FakeSources : NV_CameraLinks {
    Location location;
    bool have_location = true;
    Attitude attitude{};
    GpsState gps{};

    bool get_location(Location &loc) override
    {
        loc = location;
        return have_location;
    }
    Attitude get_attitude() override { return attitude; }
    GpsState get_gps() override { return gps; }
};

// Parameters set and stored after the load and before the libraries start.
using Params = std::vector<std::pair<const char *, float>>;

// The LOG_BITMASK bit of the camera's records in this vehicle.
constexpr uint32_t LOG_CAMERA_BIT = 0x8000;
// GPIO pins: the pins of outputs 5 to 8.
constexpr uint8_t OUTPUT5_PIN = 54;
constexpr uint8_t OUTPUT6_PIN = 55;
constexpr uint8_t OUTPUT7_PIN = 56;
constexpr uint8_t OUTPUT8_PIN = 57;

struct Rig {
    static constexpr uint32_t PASS_US = 2500;

    ParametersG2 &g2;
    NV_Camera &camera;
    NV_RSSI &rssi;
    NV_Relay &relay;
    FakeSources &sources;
    rc_test::Receiver &receiver;
    sim::outputs::OutputProbes &probes;
    GCS &front;
    gcs_test::Peer &peer;

    rc_test::TestChannel &rc_ch(uint8_t number) { return g2.rc_channels.obj_channels[number - 1]; }
    NV_Button &button() { return g2.button; }
    // The pulse width output `number` (1-8) sends, 0 when it sends none.
    double width(uint8_t number) const;
    // A receiver frame of 16 channels at 1500 except those given, read by the channels.
    void frame_with(std::initializer_list<std::pair<uint8_t, uint16_t>> pulses);

    // Main-loop passes at 400 Hz: the radio read, the outputs, the link's tasks (the
    // ground station taking what was sent), the camera at 50 Hz, the buttons at 5 Hz, the
    // logger; `work` runs first in each pass.
    void passes(uint32_t n, const std::function<void()> &work = {});
    void run_ms(uint32_t ms, const std::function<void()> &work = {}) { passes(ms * 1000 / PASS_US, work); }
    // Passes up to and including the next run of the buttons' 5 Hz update.
    void run_past_button_update();
    // Passes until `done()` (checked before each) or `max_ms`; true when done.
    bool run_until(const std::function<bool()> &done, uint32_t max_ms);
    static void set(const char *name, float value);
    static float get(const char *name);
    // A GPIO pin's level, and the outside driving it (the level stays until released).
    static uint8_t level(uint8_t pin);
    static void drive(uint8_t pin, uint8_t level);
    static void release(uint8_t pin);

    // The log written so far, and its records named `name`.
    logreader::Log log() const;
    std::vector<logreader::Record> records(const std::string &name) const;
    // Status texts the ground station heard since the start, as "severity text".
    std::vector<std::string> texts() const;
};

// Whether the boot starts the cameras (their init carries the old settings over once).
enum class Cameras : uint8_t { START, LEAVE };

// Boots the board in a fresh process and runs `body` in the vehicle's setup once the
// libraries have started with `params`. The board's state (flash) is kept in `folder`
// when one is given.
void on_board(const Params &params, const std::function<void(Rig &)> &body, const std::string &folder = "",
              Cameras cameras = Cameras::START);
// Boots and runs `body`, which must stop the system with `text` on the console.
void expect_panic(const std::function<void()> &body, const std::string &text);

}  // namespace peripheral_test
