// The GPS front end on the core test board: the serial manager and the front end with
// their parameters, four serial ports in memory and the scripted receiver's recogniser.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/math/matrix3.h"
#include "core/serial_manager/serial_manager.h"
#include "sensors/gps/gps.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"
#include "tests/sensors/gps/gps_test_support.h"

namespace gps_test {

// A fixed attitude for the moving-baseline check.
struct FixedAttitude : GPS_AttitudeView {
    FixedAttitude() { rotation.from_euler(0, 0, 0); }
    const Matrix3f &get_rotation_body_to_ned() const override { return rotation; }
    const Vector3f &get_gyro() const override { return gyro; }
    Matrix3f rotation;
    Vector3f gyro;
};

class GpsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A front end and serial manager as constructed at power-up, for the next row of a table.
    void rebuild();

    // Runs `body` on the test board's main thread in simulated time.
    void run(const std::function<void()> &body);
    // The start-up: ports opened by the serial manager, then the front end's init.
    void start();
    // Simulated time passes.
    static void sleep_ms(uint32_t ms);
    static void sleep_us(uint16_t us);
    // Front-end updates every `period_ms` for `ms`.
    void updates(uint32_t ms, uint32_t period_ms = 20);
    // Feeds the detection line before every update until instance's backend exists.
    ScriptedBackend *detect(uint8_t instance, uint32_t max_ms = 12000);
    // One fix line on the instance's port, read by the next update.
    void fix(uint8_t instance, const std::vector<std::pair<std::string, double>> &fields);
    // The port serial n (1-3); instance 0 takes the first port of protocol GPS.
    GpsPort &port(uint8_t serial) { return ports[serial]; }

    NV_GPS &gps();
    NV_SerialManager &serial_manager();

    GpsPort ports[NV_SerialManager::SERIALMANAGER_NUM_PORTS];
    TestRecogniser recogniser;
    FixedAttitude attitude;
    std::vector<std::string> texts;
};

using test_board::get_param;
using test_board::set_param;

}  // namespace gps_test
