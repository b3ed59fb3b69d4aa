// The notification devices in the vehicle: once the buzzer types are set, the
// start tune at boot (no card in the slot) and a ground station's PLAY_TUNE, heard on the
// alarm pin.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "sim/outputs/alarm_probe.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

TEST(NotifyOnTheVehicle, StartTuneAtBootAndPlayTuneFromTheGroundStation)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.set_params({{"NTF_BUZZ_TYPES", 1}});
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        // No pilot's radio: the mode switch's first reading would tell its mode with a tune.
        board.world.faults().radio_lost = true;
        sim::outputs::AlarmProbe alarm;
        board.start();
        board.run(3 * SECOND);
        // The tune of a missing card, "MNBGG": B then G in octave 4, notes 60 and 56.
        std::vector<double> notes;
        for (const sim::outputs::Tone &t : alarm.tones()) {
            if (t.frequency_hz > 0) {
                notes.push_back(t.frequency_hz);
            }
        }
        ASSERT_EQ(notes.size(), 3u);
        EXPECT_NEAR(notes[0], 1975.5, 2.0);
        EXPECT_NEAR(notes[1], 1568.0, 2.0);
        EXPECT_NEAR(notes[2], 1568.0, 2.0);
        alarm.clear();
        mavlink_play_tune_t tune{};
        tune.target_system = VEHICLE_SYSID;
        tune.target_component = 1;
        memcpy(tune.tune, "MFT200L4<B#", 11);
        board.gcs.send(board.now(), MAVLINK_MSG_ID_PLAY_TUNE, tune);
        board.run(500 * MS);
        ASSERT_EQ(alarm.tones().size(), 3u);
        EXPECT_NEAR(alarm.tones()[1].frequency_hz, 1046.5, 1.0);
        EXPECT_NEAR(double(alarm.tones()[2].start_us - alarm.tones()[1].start_us), 262500.0, 1000.0);
        EXPECT_EQ(alarm.tones()[2].frequency_hz, 0.0);
    }));
}

}  // namespace
