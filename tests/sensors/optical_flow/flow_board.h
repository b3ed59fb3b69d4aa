// The flow and visual-odometry libraries on the booted host board: the world wired to the
// board, the sensor models a test places on I2C bus 1 (its pins in alternate
// configuration 1) and serial 1, the serial manager, a logger keeping its log in memory,
// the estimator fake and fresh front ends built from the test's parameters; the test's
// body runs as the vehicle's setup once the flow front end has found its sensor. Every
// board runs in a fresh process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/mcu/host/uart_model.h"
#include "sensors/optical_flow/optical_flow.h"
#include "sim/board/board_sensors.h"
#include "sim/board/world_board.h"
#include "sim/world/world.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sensors/optical_flow/fake_estimator.h"
#include "tests/sim/board/fresh_process.h"

namespace flow_test {

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;
constexpr uint32_t UPDATE_MS = 5;
// Serial 1 is USART6.
constexpr uint8_t SERIAL1_USART = 6;
using Params = std::vector<std::pair<std::string, float>>;

// The board's I2C controller of bus 1 (external).
inline uint8_t bus1()
{
    return sim::board::i2c_controller(1);
}

class FlowBoard {
public:
    FlowBoard();
    ~FlowBoard();

    template <typename Model, typename... Args>
    Model &add(Args &&...args)
    {
        std::shared_ptr<Model> model = std::make_shared<Model>(std::forward<Args>(args)...);
        models.push_back(model);
        return *model;
    }
    // A model on serial 1 for the rest of the board's life.
    template <typename Model, typename... Args>
    Model &add_on_serial1(Args &&...args)
    {
        Model &model = add<Model>(std::forward<Args>(args)...);
        mcu::host::uart_attach(SERIAL1_USART, &model);
        return model;
    }

    // Sets `params` (in memory), starts the logger and the front end with log bit -1 and
    // runs `body` given it; fails the test when that does not end within `max_us`.
    void run(const Params &params, const std::function<void(NV_OpticalFlow &)> &body, uint64_t max_us = 60 * SECOND);

    sim::world::World &world() { return attached->world_now(); }
    // Holds the vehicle level `height_m` above the ground, turning at `rates` (body, rad/s).
    void hold_at(double height_m, const sim::world::Vec3 &rates = {});

private:
    sim::board::testing::TempDir dir;
    std::unique_ptr<board_test::BootedBoard> booted;
    sim::world::World world_;
    std::unique_ptr<sim::board::WorldBoard> attached;
    std::vector<std::shared_ptr<void>> models;
};

// --- On the board's main thread ---------------------------------------------------------

FakeEstimator &estimator();
// The operator texts sent so far, "severity text".
const std::vector<std::string> &texts();
std::vector<std::string> texts_starting(const std::string &prefix);
bool console_has(const std::string &text);
const std::string &console();
// `count` front-end updates 5 ms apart, as the vehicle's 200 Hz task, with the logger's
// periodic work between them.
void updates(NV_OpticalFlow &flow, uint32_t count);
// Updates until `done()` or `max_ms`; true when done.
bool updates_until(NV_OpticalFlow &flow, const std::function<bool()> &done, uint32_t max_ms);
// Main-loop passes for `ms` without a flow update.
void idle(uint32_t ms);
// The records of one name in the log so far.
std::vector<logreader::Record> records(const std::string &name);
// Sets a parameter by name in memory.
void set(const char *name, float value);
float get(const char *name);

}  // namespace flow_test
