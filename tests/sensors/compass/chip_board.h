// The compass drivers on the booted host board, each against its chip model: the world
// wired to the board without the board's own compasses, the chips a test places on the
// I2C buses (bus 1 with its pins), the COMPASS_ parameters and a fresh compass front end,
// with the test's body as the vehicle's setup. Every board runs in a fresh process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/math/matrix3.h"
#include "sensors/compass/compass.h"
#include "sim/board/world_board.h"
#include "sim/devices/compass_chip.h"
#include "sim/world/world.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/core/support/test_params.h"
#include "tests/sensors/compass/world_truth.h"

namespace chip_test {

using compass_test::truth_mgauss;
using sim::devices::CompassChip;
using sim::devices::mounting;
using sim::world::Vec3;

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;

// A chip at `address` on board bus `bus` (0 internal, 1 external), measuring world
// compass `world_compass`, mounted with roll, pitch and yaw in degrees.
CompassChip::Placement at(uint8_t bus, uint8_t address, int world_compass = 0, double roll = 0, double pitch = 0,
                          double yaw = 0);

class ChipBoard {
public:
    explicit ChipBoard(const sim::world::WorldOptions &options = sim::world::WorldOptions());

    // A chip on its bus for the rest of the board's life.
    template <typename Chip, typename... Args>
    Chip &add(Args &&...args)
    {
        Chip *chip = new Chip(std::forward<Args>(args)...);
        chips.emplace_back(chip);
        return *chip;
    }

    // Runs `body` as the vehicle's setup, given the front end (constructed, parameters
    // loaded, not started); fails the test when it does not end within `max_us`.
    void run(const std::function<void(Compass &)> &body, uint64_t max_us = 120 * SECOND);

    sim::world::World &world() { return *world_; }

private:
    sim::board::testing::TempDir dir;
    std::unique_ptr<sim::world::World> world_;
    std::unique_ptr<board_test::BootedBoard> booted;
    std::unique_ptr<sim::board::WorldBoard> attached;
    std::vector<std::unique_ptr<sim::devices::RegisterFile>> chips;
};

// --- On the board's main thread ---------------------------------------------------------

// Everything the board printed on its console so far.
const std::string &console();
bool console_has(const std::string &text);
// Waits `ms` with the front end read every 100 ms, as the vehicle's 10 Hz task does.
void read_for(Compass &compass, uint32_t ms);
// The field of priority `i` against `expected`: within `fraction` of its length.
::testing::AssertionResult field_near(Compass &compass, uint8_t i, const Vector3f &expected, float fraction = 0.02f);
// Fields published by priority `i` while reading for `ms`.
uint32_t publications(Compass &compass, uint8_t i, uint32_t ms);
// Reads of register `reg` of `chip` over `ms` (front end read meanwhile).
uint32_t reads_over(Compass &compass, CompassChip &chip, uint8_t reg, uint32_t ms);

}  // namespace chip_test
