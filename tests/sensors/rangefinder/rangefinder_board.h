// The rangefinder drivers on the booted host board, each against its sensor model: the
// world wired to the board, the models a test places on the I2C buses (bus 1 with its
// pins, alternate configuration 1) and the pads (an output whose SERVOn_FUNCTION is -1
// is a GPIO), the RNGFND and SERVO parameters and a fresh front end, with the test's
// body as the vehicle's setup once the front end has found its sensors. Every board runs
// in a fresh process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sensors/rangefinder/rangefinder.h"
#include "sim/board/board_sensors.h"
#include "sim/board/world_board.h"
#include "sim/devices/rangefinder/range_measure.h"
#include "sim/world/world.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/sensors/rangefinder/rangefinder_reading.h"
#include "tests/sim/board/fresh_process.h"

namespace rangefinder_test {

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;
constexpr uint32_t UPDATE_MS = 50;
using Status = RangeFinder::Status;
using Params = std::vector<std::pair<std::string, float>>;

// The board's I2C controller of bus 0 (internal) or 1 (external).
inline uint8_t bus(uint8_t number)
{
    return sim::board::i2c_controller(number);
}

class RangefinderBoard {
public:
    RangefinderBoard();
    ~RangefinderBoard();

    // A model on the board for the rest of its life.
    template <typename Model, typename... Args>
    Model &add(Args &&...args)
    {
        std::shared_ptr<Model> model = std::make_shared<Model>(std::forward<Args>(args)...);
        models.push_back(model);
        return *model;
    }

    // Sets `params` (in memory), starts the front end and runs `body` given it; fails the
    // test when that does not end within `max_us`.
    void run(const Params &params, const std::function<void(RangeFinder &)> &body, uint64_t max_us = 60 * SECOND);

    sim::world::World &world() { return attached->world_now(); }
    // Holds the vehicle level with its centre of mass `height_m` above the ground.
    void hold_at(double height_m);

private:
    sim::board::testing::TempDir dir;
    std::unique_ptr<board_test::BootedBoard> booted;
    sim::world::World world_;
    std::unique_ptr<sim::board::WorldBoard> attached;
    std::vector<std::shared_ptr<void>> models;
};

// A sensor's mount for the world's range: facing down from the centre of mass.
inline const sim::devices::RangefinderMount DOWN{};

// --- On the board's main thread ---------------------------------------------------------

// How long the front end's start-up took, ms.
uint32_t detection_ms();
// Everything the board printed on its console so far.
bool console_has(const std::string &text);
const std::string &console();
// The operator texts sent so far, "severity text".
const std::vector<std::string> &texts();
// The front end's pre-arm failure, "" when healthy.
std::string prearm_text(const RangeFinder &rangefinder);
// `count` updates 50 ms apart, as the vehicle's 20 Hz task.
void updates(RangeFinder &rangefinder, uint32_t count);
// Updates until `done()` or `max_ms`; true when done.
bool updates_until(RangeFinder &rangefinder, const std::function<bool()> &done, uint32_t max_ms);

}  // namespace rangefinder_test
