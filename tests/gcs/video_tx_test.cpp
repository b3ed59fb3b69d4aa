// The video transmitter's settings in the booted vehicle: the power snapped onto a level
// at start-up, the six-position switch's power levels and pit mode, pit mode following the
// arming state in memory only, and the one instance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/util.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/vehicle/support/flight.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// The values the ground station was told of `name` (a save announces the value).
std::vector<float> announced(const VehicleBoard &board, const std::string &name)
{
    std::vector<float> values;
    for (const mavlink_param_value_t &v : board.gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
        if (param_name(v.param_id) == name) {
            values.push_back(v.param_value);
        }
    }
    return values;
}

float read(VehicleBoard &board, const char *name)
{
    mavlink_param_value_t v{};
    EXPECT_TRUE(board.read_param(name, v)) << name;
    return v.param_value;
}

TEST(VideoTransmitter, PowerSnappedOntoALevelAtStartUp)
{
    struct Case {
        float stored, started;
        bool saved;
    };
    const Case cases[] = {{300, 200, true}, {1200, 1200, false}, {-20, 0, true}, {500, 500, false}};
    for (const Case &c : cases) {
        TempDir dir;
        // Enabled: the group's other parameters are listed only then.
        store_params(dir.path(), {{"VTX_ENABLE", 1}, {"VTX_POWER", c.stored}});
        EXPECT_TRUE(in_fresh_process([&] {
            VehicleBoard board(dir.path());
            board.peer_heartbeats = true;
            board.start();
            board.run(SECOND);  // the save reaches the flash and is announced
            const std::vector<float> heard = announced(board, "VTX_POWER");
            EXPECT_EQ(!heard.empty(), c.saved) << c.stored;
            EXPECT_EQ(read(board, "VTX_POWER"), c.started) << c.stored;
        }));
    }
}

TEST(VideoTransmitter, SwitchPositionsPitModeAndArming)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.start();
        NV_VideoTX &vtx = raviri.vtx;
        board.in_loop([&] { vtx.change_power(3); });
        EXPECT_EQ(vtx.get_configured_power_mw(), 0) << "nothing while disabled";
        board.set_params({{"VTX_ENABLE", 1}});

        // Each position from 1000 mW and pit mode off: the power chosen, or pit mode.
        struct Case {
            float max_power;
            int8_t position;
            bool armed;
            uint16_t power_mw;
            bool pit;
        };
        const Case cases[] = {
            {800, 0, false, 1000, true}, {800, 1, false, 100, false}, {800, 2, false, 200, false},
            {800, 3, false, 400, false}, {800, 4, false, 600, false}, {800, 5, false, 800, false},
            {800, 0, true, 1000, false}, {800, 6, false, 1000, false}, {800, -1, false, 1000, false},
            {25, 0, false, 1000, true},  {25, 3, false, 1000, true},  {25, 4, false, 25, false},
            {25, 5, false, 25, false},
        };
        for (const Case &c : cases) {
            board.set_params({{"VTX_MAX_POWER", c.max_power}});
            board.in_loop([&] {
                vtx.set_configured_options(0);
                vtx.set_configured_power_mw(1000);
                hal.util->set_soft_armed(c.armed);
                vtx.change_power(c.position);
                hal.util->set_soft_armed(false);
            });
            EXPECT_EQ(vtx.get_configured_power_mw(), c.power_mw) << c.max_power << " position " << int(c.position);
            EXPECT_EQ((vtx.get_configured_options() & 1) != 0, c.pit) << c.max_power << " position " << int(c.position);
        }

        // A power chosen while in pit mode leaves it; the switch on channel 7 does so too.
        board.set_params({{"VTX_MAX_POWER", 800}, {"VTX_OPTIONS", 1}, {"RC7_OPTION", 94}});
        board.world.transmitter().set_channel(7, MODE_SWITCH_US[4]);
        EXPECT_TRUE(board.run_until([&] { return vtx.get_configured_power_mw() == 600; }, SECOND));
        EXPECT_EQ(vtx.get_configured_options(), 0);
        EXPECT_EQ(read(board, "VTX_OPTIONS"), 0) << "saved";

        // Pit mode while disarmed, left while armed, in memory only.
        board.set_params({{"VTX_OPTIONS", 4}});
        board.gcs.clear();
        EXPECT_TRUE(board.run_until([&] { return vtx.get_configured_options() == 5; }, SECOND));
        board.in_loop([] { hal.util->set_soft_armed(true); });
        EXPECT_TRUE(board.run_until([&] { return vtx.get_configured_options() == 4; }, SECOND));
        board.in_loop([] { hal.util->set_soft_armed(false); });
        EXPECT_TRUE(board.run_until([&] { return vtx.get_configured_options() == 5; }, SECOND));
        EXPECT_TRUE(announced(board, "VTX_OPTIONS").empty()) << "not saved";

        // A power the transmitter lacks is set back to the level it uses.
        board.in_loop([&] {
            NV_VideoTX::_power_levels[7].active = NV_VideoTX::NOT_AVAILABLE;
            vtx.set_configured_power_mw(800);
        });
        EXPECT_TRUE(board.run_until([&] { return vtx.get_configured_power_mw() == 0; }, SECOND))
            << "level " << int(vtx.current_power_level());
    }));
}

TEST(VideoTransmitter, OnlyOne)
{
    board_test::expect_panic_in_setup([] { NV_VideoTX first, second; }, "Too many VTXs");
}

}  // namespace
