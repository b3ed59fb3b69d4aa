// The mission's own do commands on the host board reach their outputs: the servo pulse,
// the relay, pictures of the camera (also through an auxiliary function), the parachute;
// commands the system does not provide fail without reaching the vehicle. A rally point
// set in place writes its RALY record.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/mission/mission.h"
#include "control/mission/rally.h"
#include "control/parachute/parachute.h"
#include "io/relay/servo_relay_events.h"
#include "tests/control/mission/mission_items.h"
#include "tests/io/camera/peripheral_rig.h"

namespace {

using namespace peripheral_test;
using Cmd = NV_Mission::Mission_Command;

constexpr int32_t LAT = -353632610;
constexpr int32_t LNG = 1491652300;

Cmd command(uint16_t id, float p1 = 0, float p2 = 0, float p3 = 0, float p4 = 0)
{
    const mavlink_mission_item_int_t item = mission_test::make_item(id, p1, p2, p3, p4, LAT, LNG);
    Cmd cmd;
    EXPECT_EQ(NV_Mission::mavlink_int_to_mission_cmd(item, cmd), NV_Mission::ACCEPTED) << id;
    return cmd;
}

struct Vehicle {
    std::vector<uint16_t> started;
    bool start(const Cmd &cmd)
    {
        started.push_back(cmd.id);
        return true;
    }
    bool verify(const Cmd &) { return false; }
};

TEST(MissionOutputs, DoCommandsReachTheirOutputs)
{
    const Params params = {
        {"SERVO5_FUNCTION", 10}, {"CAM1_TYPE", 1},  // the camera's trigger servo
        {"SERVO7_FUNCTION", -1}, {"RELAY1_FUNCTION", 1}, {"RELAY1_PIN", OUTPUT7_PIN},
    };
    on_board(params, [](Rig &rig) {
        static NV_ServoRelayEvents events;
        static NV_Parachute parachute;
        static NV_Mission mission;
        mission.init();
        Vehicle vehicle;
        mission.set_callbacks(NV_Mission::CommandFn::bind<Vehicle, &Vehicle::start>(&vehicle),
                              NV_Mission::CommandFn::bind<Vehicle, &Vehicle::verify>(&vehicle), Functor());
        const Cmd cmds[] = {
            command(16),                  // home
            command(183, 6, 1700),        // 1 servo 6 to 1700 us
            command(181, 0, 1),           // 2 relay 1 on
            command(2000, 0, 0, 1),       // 3 one picture
            command(208, 1),              // 4 parachute enabled
            command(208, 2),              // 5 released
            command(208, 3),              // 6 no such action
            command(218, 9, 2),           // 7 camera trigger switch high
            command(216, 1),              // 8 no sprayer here
            command(16),                  // 9
        };
        for (Cmd cmd : cmds) {
            ASSERT_TRUE(mission.add_cmd(cmd));
        }
        rig.passes(8);
        EXPECT_FALSE(parachute.enabled());
        mission.start();
        for (int i = 0; i < 20; i++) {  // a mission step every 20 ms
            rig.passes(8);
            mission.update();
        }
        EXPECT_NEAR(rig.width(6), 1700, 1);
        EXPECT_TRUE(rig.relay.get(0));
        EXPECT_EQ(rig.records("CAM").size(), 2u);
        EXPECT_TRUE(parachute.enabled());
        EXPECT_TRUE(parachute.released());
        EXPECT_EQ(vehicle.started, std::vector<uint16_t>{16}) << "only the waypoint goes to the vehicle";
        const std::vector<std::string> texts = rig.texts();
        for (const char *t : {"Mission: 1 SetServo", "Mission: 5 Parachute", "Mission: 8 Sprayer"}) {
            EXPECT_NE(std::find(texts.begin(), texts.end(), std::string("6 ") + t), texts.end()) << t;
        }
    });
}

TEST(MissionOutputs, RallyPointSetInPlaceIsLogged)
{
    on_board({}, [](Rig &rig) {
        static NV_Rally rally;
        RallyLocation point{LAT, LNG, 40, 0, 0, NV_Rally::FLAG_FRAME_VALID};
        ASSERT_TRUE(rally.append(point));
        ASSERT_TRUE(rally.append(point));
        point.lat += 1000;
        ASSERT_TRUE(rally.set_rally_point_with_index(1, point));
        EXPECT_FALSE(rally.set_rally_point_with_index(2, point));
        rig.passes(8);
        const std::vector<logreader::Record> raly = rig.records("RALY");
        ASSERT_EQ(raly.size(), 1u);
        EXPECT_EQ(raly[0]["Tot"].u, 2u);
        EXPECT_EQ(raly[0]["Seq"].u, 1u);
        EXPECT_EQ(raly[0]["Lat"].i, LAT + 1000);
        EXPECT_EQ(raly[0]["Lng"].i, LNG);
        EXPECT_EQ(raly[0]["Alt"].i, 40);
        EXPECT_EQ(raly[0]["Flags"].u, NV_Rally::FLAG_FRAME_VALID);
    });
}

}  // namespace
