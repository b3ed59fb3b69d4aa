// The inertial sensor front end on the host board, for tests that run in a fresh process
// each: the front end under the parameter table of the vehicle (group INS, key 3), fake
// neighbours, the world attached to the board's clock, the console and operator texts
// captured. The vehicle's setup loads the parameters and runs the test's setup; its loop
// runs the test's pass (by default update() and the end of the priority boost, as the
// estimator's attitude update ends it).
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sensors/inertial_sensor/inertial_sensor.h"
#include "sim/board/board_sensors.h"
#include "sim/board/world_driver.h"
#include "sim/world/world.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/sensors/inertial_sensor/test_imu.h"
#include "tests/sim/board/fresh_process.h"

namespace ins_test {

constexpr uint64_t MS = 1000;
constexpr uint64_t SECOND = 1000000;

// The estimator and the motor mixer as the front end sees them.
struct FakeLinks : NV_InertialSensor::Links {
    uint8_t primary_gyro() const override { return primary; }
    Vector3f trim() const override { return trim_rad; }
    void set_trim(const Vector3f &trim) override { trim_rad = trim; }
    void reset_gyro_drift() override { gyro_drift_resets++; }
    void reset_estimator() override { estimator_resets++; }
    bool motor_mask(uint32_t &mask) const override
    {
        mask = motors;
        return motors != 0;
    }
    uint8_t primary = 0;
    Vector3f trim_rad;
    uint32_t gyro_drift_resets = 0;
    uint32_t estimator_resets = 0;
    uint32_t motors = 0;
};

extern NV_InertialSensor ins;
extern FakeLinks links;

// Two IMUs with the world's noise and no other errors, and the board at a steady
// temperature.
sim::world::WorldOptions quiet_world();
// The quiet world with these biases on its two IMUs (body axes).
extern const sim::world::Vec3 GYRO_BIAS[2];
extern const sim::world::Vec3 ACCEL_BIAS[2];
sim::world::WorldOptions biased_world();

inline Vector3f to_float(const sim::world::Vec3 &v)
{
    return Vector3f(float(v.x), float(v.y), float(v.z));
}
inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}
void expect_near(const Vector3f &value, const sim::world::Vec3 &expected, float tolerance, const char *what);

// Which sensor chips the board has: none (the test adds backends of its own) or the
// board's own.
enum class Chips { none, board };

class Rig {
public:
    // Boots at once; the test's setup and pass are taken at the vehicle's setup. The
    // chips may be changed before the first run.
    explicit Rig(const sim::world::WorldOptions &options = quiet_world(), bool after_watchdog_reset = false,
                 Chips chips = Chips::none);
    ~Rig();

    // Runs after the parameters are loaded, before anything of the front end.
    std::function<void()> on_setup;
    // One main-loop pass.
    std::function<void(uint32_t pass)> on_loop;

    bool run_for(uint64_t us) { return board->boot->run_for(us); }
    // Runs `body` in the main thread at the start of the next loop pass; false when it
    // had not run within `max_us`.
    bool in_main(const std::function<void()> &body, uint64_t max_us = SECOND);
    uint64_t now_us() { return board->boot->simulation().now(); }
    sim::world::World &world() { return *world_; }
    // The world brought up to the board's clock.
    sim::world::World &world_now();
    sim::board::BoardSensors &chips() { return chips_; }
    // The console since the boot, and the operator texts as "severity text".
    std::string console() const;
    const std::vector<std::string> &texts() const;

private:
    sim::board::testing::TempDir dir;
    std::unique_ptr<sim::world::World> world_;
    std::unique_ptr<board_test::BootedBoard> board;
    std::unique_ptr<sim::board::WorldDriver> driver;
    sim::board::BoardSensors chips_;
};

// The front end's default start on the board: two IMUs on their own SPI buses sampling
// the world at 1 kHz, init at 400 Hz. The test's setup adds to it through `before_init`.
struct TwoImus {
    TestImu *imu[2] = {};
};
TwoImus start_two_imus(const std::function<void()> &before_init = {});

// Setting and reading parameters by name, as the ground station does.
void set_param(const char *name, float value);
float get_param(const char *name);
// In the main thread: whether the parameter (a scalar or a whole vector) is kept in
// storage, and the value kept there.
bool stored_param(const char *name, float &value);
bool stored_vector(const char *name, Vector3f &value);

}  // namespace ins_test
