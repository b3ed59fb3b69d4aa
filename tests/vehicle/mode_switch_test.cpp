// Mode changes on the host board: requests from the ground station and the pilot's mode
// switch, with their refusals, texts and the heartbeat that follows each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/status_texts.h"
#include "tests/vehicle/support/fixture_mode.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// A mode flying to a destination, as Auto does.
class DestinationMode : public FixtureMode {
public:
    using FixtureMode::FixtureMode;
    Number mode_number() const override { return Number::AUTO; }
    uint32_t wp_distance() const override { return 1234; }
    int32_t wp_bearing() const override { return 9050; }
    float crosstrack_error() const override { return -250.0f; }
    bool is_landing() const override { return true; }
};

mavlink_set_mode_t set_mode(uint8_t base_mode, uint32_t custom_mode)
{
    mavlink_set_mode_t m{};
    m.target_system = VEHICLE_SYSID;
    m.base_mode = base_mode;
    m.custom_mode = custom_mode;
    return m;
}

// The result of the COMMAND_ACK that answers a SET_MODE sent now.
int request_mode(VehicleBoard &board, uint8_t base_mode, uint32_t custom_mode)
{
    board.gcs.clear();
    board.gcs.send(board.now(), MAVLINK_MSG_ID_SET_MODE, set_mode(base_mode, custom_mode));
    auto acks = [&] { return board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK); };
    if (!board.run_until([&] { return !acks().empty(); }, SECOND)) {
        return -1;
    }
    EXPECT_EQ(acks()[0].command, MAVLINK_MSG_ID_SET_MODE);
    return acks()[0].result;
}

// Whether the ground station hears `text` within a second.
::testing::AssertionResult hears(VehicleBoard &board, const std::string &text)
{
    if (board.run_until([&] { return heard(board.gcs, text); }, SECOND)) {
        return ::testing::AssertionSuccess();
    }
    std::string got;
    for (const std::string &t : status_texts(board.gcs)) {
        got += "\n  " + t;
    }
    return ::testing::AssertionFailure() << "heard:" << got;
}

TEST(ModeSwitching, GroundStationRequestsAndTheirRefusals)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.world.faults().radio_lost = true;  // no mode switch
        board.start();
        EXPECT_EQ(raviri.get_mode(), 0);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::BOOT);

        // No such mode, and requests the link refuses before asking the vehicle.
        EXPECT_EQ(request_mode(board, 1, 12), MAV_RESULT_FAILED);
        EXPECT_TRUE(hears(board, "No such mode 12"));
        EXPECT_EQ(request_mode(board, 1, 256), MAV_RESULT_FAILED);  // not mode 0
        EXPECT_EQ(request_mode(board, 0, 0), MAV_RESULT_DENIED);
        EXPECT_EQ(raviri.get_mode(), 0);

        // The current mode again: only the reason changes.
        Mode *before = raviri.flightmode;
        EXPECT_EQ(request_mode(board, 1, 0), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(raviri.flightmode, before);
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::GCS_REQUEST);
        EXPECT_TRUE(status_texts(board.gcs).empty());

        // From another mode, FLTMODE_GCSBLOCK bit 0 keeps the ground station from
        // selecting Stabilize.
        FixtureMode other(raviri);
        raviri.flightmode = &other;
        board.set_params({{"FLTMODE_GCSBLOCK", 1}});
        EXPECT_EQ(request_mode(board, 1, 0), MAV_RESULT_FAILED);
        EXPECT_TRUE(hears(board, "Mode change to STABILIZE failed: GCS entry disabled (FLTMODE_GCSBLOCK)"));
        EXPECT_EQ(raviri.flightmode, &other);
        EXPECT_EQ(other.exits, 0);

        board.set_params({{"FLTMODE_GCSBLOCK", 0}});
        board.gcs.clear();
        EXPECT_EQ(request_mode(board, 1, 0), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(raviri.get_mode(), 0);
        EXPECT_EQ(raviri.prev_control_mode, Mode::Number::LOITER);
        EXPECT_EQ(other.exits, 1);
        raviri.flightmode = &raviri.mode_stabilize;
    }));
}

// The pilot's switch is not subject to the ground-station block; each change sends a
// heartbeat at once with the new mode.
TEST(ModeSwitching, TheModeSwitchChangesModeWithAnImmediateHeartbeat)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.start();
        board.set_params({{"FLTMODE_GCSBLOCK", 1}});
        // The switch's first reading, at its low position (FLTMODE1, Stabilize): only the
        // reason changes.
        ASSERT_TRUE(board.run_until([&] { return raviri.control_mode_reason == ModeReason::RC_SWITCH; }, 2 * SECOND));
        EXPECT_EQ(raviri.flightmode, &raviri.mode_stabilize);
        FixtureMode other(raviri);
        raviri.flightmode = &other;
        board.run(1100 * MS);
        std::vector<mavlink_heartbeat_t> beats = board.gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT);
        ASSERT_FALSE(beats.empty());
        EXPECT_EQ(beats.back().custom_mode, 5u);

        // Let a heartbeat pass, then move the switch on channel 5 (FLTMODE_CH) to
        // position 5 (FLTMODE6, Stabilize).
        ASSERT_TRUE(board.run_until(
            [&] {
                const std::vector<uint64_t> at = board.gcs.times(MAVLINK_MSG_ID_HEARTBEAT);
                return !at.empty() && board.now() - at.back() < 20 * MS;
            },
            2 * SECOND));
        board.gcs.clear();
        board.world.transmitter().set_channel(5, 1900);
        const uint64_t moved_us = board.now();
        ASSERT_TRUE(board.run_until([&] { return raviri.flightmode == &raviri.mode_stabilize; }, SECOND));
        EXPECT_EQ(raviri.control_mode_reason, ModeReason::RC_SWITCH);
        ASSERT_TRUE(board.run_until([&] { return !board.gcs.times(MAVLINK_MSG_ID_HEARTBEAT).empty(); }, SECOND));
        beats = board.gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT);
        EXPECT_EQ(beats.front().custom_mode, 0u);
        // Well before the next once-a-second heartbeat: the debounce and one pass.
        EXPECT_LT(board.gcs.times(MAVLINK_MSG_ID_HEARTBEAT).front() - moved_us, 500 * MS);
        EXPECT_FALSE(heard(board.gcs, "Mode change to STABILIZE failed: GCS entry disabled (FLTMODE_GCSBLOCK)"));
    }));
}

// What the vehicle tells of its flight comes from the current mode: the destination in
// metres and degrees, whether it lands, whether it flies a mission.
TEST(ModeSwitching, TheVehicleGivesTheCurrentModesDestination)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        float distance = -1, bearing = -1, xtrack = -1;
        EXPECT_TRUE(raviri.get_wp_distance_m(distance));
        EXPECT_EQ(distance, 0.0f);
        EXPECT_FALSE(raviri.is_landing());
        EXPECT_FALSE(raviri.current_mode_requires_mission());

        DestinationMode to_destination(raviri);
        board.in_loop([&] { raviri.flightmode = &to_destination; });
        EXPECT_TRUE(raviri.get_wp_distance_m(distance));
        EXPECT_FLOAT_EQ(distance, 12.34f);
        EXPECT_TRUE(raviri.get_wp_bearing_deg(bearing));
        EXPECT_FLOAT_EQ(bearing, 90.5f);
        EXPECT_TRUE(raviri.get_wp_crosstrack_error_m(xtrack));
        EXPECT_FLOAT_EQ(xtrack, -2.5f);
        EXPECT_TRUE(raviri.is_landing());
        EXPECT_FALSE(raviri.is_taking_off());
        EXPECT_TRUE(raviri.current_mode_requires_mission());
        board.in_loop([&] { raviri.flightmode = &raviri.mode_stabilize; });
    }));
}

}  // namespace
