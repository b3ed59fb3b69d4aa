// The airspeed interface of a vehicle without airspeed sensors, and the DroneCAN nodes
// that send raw air data on a subscribed driver, recorded two at most.
#include <gtest/gtest.h>

#include "sensors/airspeed/airspeed_dronecan.h"
#include "tests/sensors/baro/can_nodes.h"
#include "tests/sensors/baro/sensor_rig.h"

namespace {

using namespace sensor_rig;

TEST(Airspeed, EveryQueryAnswersThatThereIsNoSensor)
{
    EXPECT_EQ(NV::airspeed(), &airspeed);
    for (uint8_t i = 0; i < 2; i++) {
        EXPECT_FALSE(airspeed.enabled(i));
        EXPECT_FALSE(airspeed.use(i));
        EXPECT_FALSE(airspeed.healthy(i));
        EXPECT_EQ(airspeed.get_airspeed(i), 0.0f);
        EXPECT_EQ(airspeed.get_differential_pressure(i), 0.0f);
        // 12.5 is a marker value: the query has to return false and also leave the caller's
        // variable as it was.
        float temperature = 12.5f;
        EXPECT_FALSE(airspeed.get_temperature(i, temperature));
        EXPECT_EQ(temperature, 12.5f);
    }
    EXPECT_FALSE(airspeed.all_healthy());
    EXPECT_EQ(airspeed.get_calibration_state(), 0);
    EXPECT_EQ(NV_Airspeed::var_info[0].type, nv_var_type::NONE);
}

TEST(Airspeed, AThirdRawAirDataNodeIsNotRecorded)
{
    in_board([](Rig &rig) {
        CanNodes can;
        for (uint8_t n = 0; n < 3; n++) {
            // The three nodes get ids 20, 21 and 22, so each is a distinct node to the registry.
            can.nodes[n] = {uint8_t(20 + n), false, 95000.0f, 290.0f, true};
        }
        can.start();
        can.nodes[0].sending = true;
        can.nodes[1].sending = true;
        rig.run(0.2f);
        // Two nodes are already sending here, so a count of 0 shows that subscription, not
        // traffic, gates the recording.
        EXPECT_EQ(NV_Airspeed_DroneCAN::detected_count(), 0) << "not subscribed yet";
        NV_Airspeed_DroneCAN::subscribe_msgs(nullptr);
        can.subscribe();
        rig.run(0.2f);
        EXPECT_EQ(NV_Airspeed_DroneCAN::detected_count(), 2);
        // The third node starts only once both places are taken, which settles which node is
        // refused; the count then stays at 2.
        can.nodes[2].sending = true;
        rig.run(0.2f);
        EXPECT_EQ(NV_Airspeed_DroneCAN::detected_count(), 2);
        // A recorded node does not become a sensor of the front end, so nothing is healthy.
        EXPECT_FALSE(airspeed.healthy());
    });
}

}  // namespace
