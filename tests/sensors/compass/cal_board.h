// The compass calibrations on the booted host board: the world wired to the board with
// the board's compasses (the LIS3MDL on bus 0 as priority 0, the IST8310 on bus 1 as
// priority 1) or chips a test puts in their place, the COMPASS_ and SERVO parameters, a
// ground-station link on serial 0 in memory with a peer, and the vehicle's compass links with the
// world's attitude, a GPS fix, a flight and a yaw estimator the test sets. The test's
// body runs as the vehicle's setup, on the main thread, in a fresh process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gcs/gcs.h"
#include "io/srv_channel/srv_channels.h"
#include "sensors/compass/compass.h"
#include "sim/board/world_board.h"
#include "sim/devices/compass_chip.h"
#include "vehicle/compass_links.h"
#include "sim/world/world.h"
#include "tests/gcs/gcs_test_port.h"
#include "tests/sensors/compass/compass_test_support.h"

namespace cal_test {

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;

// The vehicle's compass links (the motors' channels) with the world's attitude in place of the
// estimator's, which this board does not run.
struct WorldAttitudeLinks : VehicleCompassLinks {
    bool get_rotation_body_to_ned(Matrix3f &dcm) override;
};

// Those with what the test gives of the GPS, the flight and the yaw estimator.
using Links = compass_test::FlightLinks<WorldAttitudeLinks>;

// What runs on the main thread: the compass, the outputs, the link and its peer.
struct Vehicle {
    Compass &compass;
    SRV_Channels &servos;
    GCS &front;
    GCS_MAVLINK &link;
    gcs_test::Peer &peer;
    gcs_test::MemoryPort &port;
    Links &links;

    // The vehicle's tasks for `ms`: the calibration housekeeping at 100 Hz, the compass
    // read at 10 Hz, the link and its peer; `each_pass` every 10 ms.
    void run(uint32_t ms, const std::function<void()> &each_pass = {});
    // Runs until `done()` or `max_ms`; true when done.
    bool run_until(const std::function<bool()> &done, uint32_t max_ms, const std::function<void()> &each_pass = {});
    // Turns the held vehicle through all directions for `ms`, or until `done()`.
    bool tumble_until(const std::function<bool()> &done, uint32_t max_ms);
    // The texts the ground station received (severity, space, text).
    std::vector<std::string> texts() const;
    bool sent(const std::string &text) const;
    // A calibration command as the link hands it over.
    MAV_RESULT command(uint16_t command, float param1, float param2 = 0, float param3 = 0, float param4 = 0,
                       int32_t x = 0);
    // A parameter as stored (the queued saves written first); NaN when it never was.
    float stored(const char *name);
    Vector3f stored_vector(const char *name);
};

class CalBoard {
public:
    explicit CalBoard(const sim::world::WorldOptions &options = sim::world::WorldOptions());
    ~CalBoard();

    // A chip on its bus for the rest of the board's life.
    template <typename Chip, typename... Args>
    Chip &add(Args &&...args)
    {
        Chip *chip = new Chip(std::forward<Args>(args)...);
        chips.emplace_back(chip);
        return *chip;
    }

    // Runs `body` as the vehicle's setup once the compasses are found; fails the test
    // when it does not end within `max_us`. `before_init` runs with the parameters loaded.
    void run(const std::function<void(Vehicle &)> &body, uint64_t max_us = 600 * SECOND,
             const std::function<void()> &before_init = {});

    sim::world::World &world() { return *world_; }
    sim::board::WorldBoard &attached() { return *attached_; }

private:
    struct Booted;
    std::unique_ptr<sim::world::World> world_;
    std::unique_ptr<Booted> booted;
    std::unique_ptr<sim::board::WorldBoard> attached_;
    std::vector<std::unique_ptr<sim::devices::RegisterFile>> chips;
};

// The world with the board's two compasses and their hard iron; compass 0 (the LIS3MDL)
// with the given soft iron.
sim::world::WorldOptions world_with(const sim::world::Mat3 &soft_iron = sim::world::Mat3::diagonal(1, 1, 1));

// World compass `index` now, as its chip measures it without noise, milligauss.
Vector3f world_field(int index);

}  // namespace cal_test
