// DroneCAN rangefinders: Measurements decoded by a DroneCAN driver, handed to the
// rangefinders by a CAN thread of the test as the driver's own thread will. A backend is
// made by the first Measurement whose sensor id is the ADDR of a TYPE 24 instance and
// stays bound to that driver and node.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "can/manager/dronecan.h"
#include "sensors/rangefinder/rangefinder_dronecan.h"
#include "tests/sensors/rangefinder/can_thread.h"
#include "tests/sensors/rangefinder/rangefinder_fixture.h"

namespace rangefinder_test {
namespace {

using Status = RangeFinder::Status;
using Measurement = NV_RangeFinder_DroneCAN::Measurement;

constexpr int8_t DRONECAN = 24;

class TestDroneCAN : public NV_DroneCAN {
public:
    void SRV_push_servos() override {}
    void broadcast(const uavcan_equipment_hardpoint_Command &) override {}
};

std::vector<std::string> sent_texts;
void capture_text(uint8_t severity, const char *text)
{
    sent_texts.push_back(std::to_string(severity) + " " + text);
}

TEST_F(RangeFinderTest, DroneCanMeasurementsMakeAndFeedTheirBackends)
{
    run([&] {
        NV_HAL::set_gcs_text_sender(capture_text);
        set_param("RNGFND1_TYPE", DRONECAN);
        set_param("RNGFND1_ADDR", 5);
        set_param("RNGFND3_TYPE", DRONECAN);
        set_param("RNGFND3_ADDR", 7);
        start();
        EXPECT_EQ(rangefinder().num_sensors(), 3);
        EXPECT_EQ(rangefinder().get_backend(0), nullptr) << "made by its first message";
        static TestDroneCAN driver, other_driver;
        NV_RangeFinder_DroneCAN::subscribe_msgs(&driver);
        NV_RangeFinder_DroneCAN::subscribe_msgs(&driver);
        CanThread can;
        auto measurement = [&](NV_DroneCAN *from, uint8_t node, Measurement m) {
            can.run([&] { NV_RangeFinder_DroneCAN::handle_measurement(from, node, m); });
            updates(1);
        };

        // No instance has sensor id 9; a driver that never subscribed is not heard.
        measurement(&driver, 20, {9, Measurement::LIDAR, Measurement::VALID_RANGE, 2.5f});
        measurement(&other_driver, 20, {5, Measurement::LIDAR, Measurement::VALID_RANGE, 2.5f});
        EXPECT_EQ(rangefinder().get_backend(0), nullptr);
        EXPECT_TRUE(sent_texts.empty());

        measurement(&driver, 20, {5, Measurement::LIDAR, Measurement::VALID_RANGE, 2.5f});
        ASSERT_NE(rangefinder().get_backend(0), nullptr);
        EXPECT_EQ(sent_texts, std::vector<std::string>{"6 RangeFinder[0]: added DroneCAN node 20 addr 5"});
        EXPECT_EQ(reading(0).status, Status::GOOD);
        EXPECT_FLOAT_EQ(reading(0).distance_m, 2.5f);
        EXPECT_EQ(rangefinder().get_backend(0)->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_LASER);

        measurement(&driver, 21, {7, Measurement::SONAR, Measurement::TOO_CLOSE, 0.0f});
        ASSERT_NE(rangefinder().get_backend(2), nullptr);
        EXPECT_EQ(sent_texts.back(), "6 RangeFinder[2]: added DroneCAN node 21 addr 7");
        EXPECT_EQ(reading(2).status, Status::OUT_OF_RANGE_LOW);
        EXPECT_EQ(rangefinder().get_backend(2)->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_ULTRASOUND);

        // Bound: the same sensor id from another node is not this sensor.
        measurement(&driver, 22, {5, Measurement::RADAR, Measurement::VALID_RANGE, 6.0f});
        EXPECT_FLOAT_EQ(reading(0).distance_m, 2.5f);
        EXPECT_EQ(sent_texts.size(), 2u);

        struct Row {
            uint8_t sensor_type, reading_type;
            float range_m;
            Status status;
            float distance_m;
            MAV_DISTANCE_SENSOR mav_type;
        };
        const Row rows[] = {
            {Measurement::RADAR, Measurement::VALID_RANGE, 4.25f, Status::GOOD, 4.25f, MAV_DISTANCE_SENSOR_RADAR},
            {Measurement::LIDAR, Measurement::TOO_FAR, 0.0f, Status::OUT_OF_RANGE_HIGH, 4.25f, MAV_DISTANCE_SENSOR_LASER},
            {Measurement::UNDEFINED, Measurement::VALID_RANGE, 9.0f, Status::OUT_OF_RANGE_HIGH, 9.0f,
             MAV_DISTANCE_SENSOR_UNKNOWN},
            {Measurement::LIDAR, Measurement::TOO_CLOSE, 0.0f, Status::OUT_OF_RANGE_LOW, 9.0f, MAV_DISTANCE_SENSOR_LASER},
            // An undefined reading changes nothing.
            {Measurement::RADAR, Measurement::READING_UNDEFINED, 1.0f, Status::OUT_OF_RANGE_LOW, 9.0f,
             MAV_DISTANCE_SENSOR_LASER},
            // Nor does a range that is no number.
            {Measurement::RADAR, Measurement::VALID_RANGE, NAN, Status::OUT_OF_RANGE_LOW, 9.0f,
             MAV_DISTANCE_SENSOR_LASER},
        };
        for (const Row &row : rows) {
            measurement(&driver, 20, {5, row.sensor_type, row.reading_type, row.range_m});
            EXPECT_EQ(reading(0).status, row.status) << int(row.reading_type);
            EXPECT_FLOAT_EQ(reading(0).distance_m, row.distance_m) << int(row.reading_type);
            EXPECT_EQ(rangefinder().get_backend(0)->get_mav_distance_sensor_type(), row.mav_type);
        }

        // Silent: no data 500 ms after the last message.
        const uint32_t last_ms = NV_HAL::millis();
        measurement(&driver, 20, {5, Measurement::LIDAR, Measurement::VALID_RANGE, 3.0f});
        EXPECT_EQ(reading(0).status, Status::GOOD);
        ASSERT_TRUE(updates_until([] { return reading(0).status == Status::NO_DATA; }, 1000));
        EXPECT_GT(NV_HAL::millis() - last_ms, 500u);
        EXPECT_LE(NV_HAL::millis() - last_ms, 500u + UPDATE_MS + 1);
        NV_HAL::set_gcs_text_sender(nullptr);
    });
}

}  // namespace
}  // namespace rangefinder_test
