// The command table over COMMAND_LONG and COMMAND_INT with the test vehicle's hooks: one
// acknowledgement per command to its sender with the table's result, locations converted
// from COMMAND_LONG and checked; and the data other systems send in that ends in the
// vehicle's hooks.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/internal_error/internal_error.h"
#include "gcs/gcs_mavlink_common.h"
#include "tests/gcs/gcs_test_support.h"

namespace {

using namespace gcs_test;

constexpr uint16_t UNKNOWN_COMMAND = 9999;

// The test vehicle with a ground station (255/190) on USB.
struct CommandRig {
    CommandRig() : station(v.ports.port[0])
    {
        v.start_with(station, mavlink_heartbeat_t{}, 100);
        station.clear();
    }
    TestLink &link() { return v.front.link(0); }

    // Sends one command in one form, runs the link and returns the acknowledgements that
    // came back.
    std::vector<mavlink_command_ack_t> send_long(const mavlink_command_long_t &c)
    {
        station.send(MAVLINK_MSG_ID_COMMAND_LONG, c);
        return acks();
    }
    std::vector<mavlink_command_ack_t> send_int(const mavlink_command_int_t &c)
    {
        station.send(MAVLINK_MSG_ID_COMMAND_INT, c);
        return acks();
    }
    std::vector<mavlink_command_ack_t> acks()
    {
        station.clear();
        v.run(30);
        return station.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
    }

    Vehicle v;
    Peer station;
};

mavlink_command_long_t command_long(uint16_t command, std::vector<float> p)
{
    p.resize(7, 0.0f);
    mavlink_command_long_t c{};
    c.target_system = 1;
    c.target_component = 1;
    c.command = command;
    c.param1 = p[0], c.param2 = p[1], c.param3 = p[2], c.param4 = p[3], c.param5 = p[4], c.param6 = p[5];
    c.param7 = p[6];
    return c;
}

mavlink_command_int_t command_int(uint16_t command, std::vector<float> p, int32_t x, int32_t y, float z,
                                  uint8_t frame)
{
    p.resize(4, 0.0f);
    mavlink_command_int_t c{};
    c.target_system = 1;
    c.target_component = 1;
    c.command = command;
    c.param1 = p[0], c.param2 = p[1], c.param3 = p[2], c.param4 = p[3];
    c.x = x, c.y = y, c.z = z;
    c.frame = frame;
    return c;
}

struct Case {
    const char *what;
    bool as_long;
    mavlink_command_long_t long_form;
    mavlink_command_int_t int_form;
    MAV_RESULT result;
    // Runs before the command is sent.
    std::function<void(TestLink &)> before;
    // A status text the command sends on this channel.
    const char *text = nullptr;
    // A message the command sends on this channel.
    uint32_t sends = 0;
};

Case with_text(Case c, const char *text)
{
    c.text = text;
    return c;
}

Case sending(Case c, uint32_t msgid)
{
    c.sends = msgid;
    return c;
}

Case long_case(const char *what, uint16_t command, std::vector<float> p, MAV_RESULT result,
               std::function<void(TestLink &)> before = {})
{
    return {what, true, command_long(command, std::move(p)), {}, result, std::move(before)};
}

Case int_case(const char *what, uint16_t command, std::vector<float> p, int32_t x, int32_t y, float z,
              uint8_t frame, MAV_RESULT result, std::function<void(TestLink &)> before = {})
{
    return {what, false, {}, command_int(command, std::move(p), x, y, z, frame), result, std::move(before)};
}

void set_armed(bool armed)
{
    hal.util->set_soft_armed(armed);
}

using L = GCS_MAVLINK_Common;

TEST(GcsCommands, OneAckPerCommandToItsSenderWithTheTablesResult)
{
    in_board([] {
        CommandRig rig;
        const auto armed = [](TestLink &) { set_armed(true); };
        const auto disarmed = [](TestLink &) { set_armed(false); };
        const std::vector<Case> cases = {
            long_case("unknown", UNKNOWN_COMMAND, {}, MAV_RESULT_UNSUPPORTED),
            int_case("unknown", UNKNOWN_COMMAND, {}, 0, 0, 0, 0, MAV_RESULT_UNSUPPORTED),
            // Home: a position in degrees (absolute altitude), the current location, a bad param1.
            long_case("home at a position", 179, {0, 0, 0, 0, -35.25f, 149.0f, 584}, MAV_RESULT_ACCEPTED),
            long_case("home here", 179, {1, 0, 0, 0, -35.25f, 149.0f, 584}, MAV_RESULT_ACCEPTED),
            long_case("home with param1 2", 179, {2, 0, 0, 0, -35.25f, 149.0f, 584}, MAV_RESULT_FAILED),
            int_case("home above 83 km", 179, {}, -352500000, 1490000000, 83001, 6, MAV_RESULT_DENIED),
            int_case("home at NaN", 179, {}, -352500000, 1490000000, NAN, 6, MAV_RESULT_DENIED),
            int_case("home in a local frame", 179, {}, -352500000, 1490000000, 10, 1, MAV_RESULT_DENIED),
            int_case("home at 83 km above terrain", 179, {}, -352500000, 1490000000, 83000, 11,
                     MAV_RESULT_ACCEPTED),
            // A region of interest without latitude (NaN), and none.
            long_case("roi", 201, {0, 0, 0, 0, NAN, 10, 5}, MAV_RESULT_ACCEPTED),
            long_case("roi none", 197, {}, MAV_RESULT_ACCEPTED),
            // Modes through the vehicle: a custom mode, a base mode without it, no such mode.
            long_case("mode", 176, {1, 5}, MAV_RESULT_ACCEPTED),
            long_case("mode without the custom flag", 176, {16, 5}, MAV_RESULT_DENIED),
            long_case("refused mode", 176, {1, 6}, MAV_RESULT_FAILED,
                      [&rig](TestLink &) { rig.v.front.mode_result = false; }),
            // A command with a location but no frame for COMMAND_LONG.
            long_case("reposition", 192, {0, 0, 0, 0, 1, 2, 3}, MAV_RESULT_UNSUPPORTED),
            // Arming through the vehicle: with checks, already armed, forced disarm, a bad param1.
            long_case("arm", 400, {1}, MAV_RESULT_ACCEPTED),
            long_case("arm again", 400, {1}, MAV_RESULT_ACCEPTED),
            long_case("prearm checks while armed", 401, {}, MAV_RESULT_TEMPORARILY_REJECTED),
            long_case("reboot while armed", 246, {1}, MAV_RESULT_FAILED),
            with_text(long_case("calibration while armed", 241, {1}, MAV_RESULT_FAILED), "Disarm to allow calibration"),
            long_case("bootloader while armed", 42650, {0, 0, 0, 0, float(L::FLASH_BOOTLOADER_MAGIC)},
                      MAV_RESULT_TEMPORARILY_REJECTED),
            long_case("forced disarm", 400, {0, L::FORCE_DISARM_MAGIC}, MAV_RESULT_ACCEPTED),
            long_case("disarm again", 400, {0}, MAV_RESULT_ACCEPTED),
            long_case("arm param1 2", 400, {2}, MAV_RESULT_UNSUPPORTED),
            long_case("refused forced arm", 400, {1, L::FORCE_ARM_MAGIC}, MAV_RESULT_FAILED,
                      [](TestLink &l) { l.arming_result = false; }),
            long_case("prearm checks", 401, {}, MAV_RESULT_ACCEPTED, disarmed),
            // Reboot: only 1 and 3 are reboots; armed it takes the guard value.
            long_case("reboot param1 2", 246, {2}, MAV_RESULT_UNSUPPORTED),
            long_case("reboot armed with the guard, param1 2", 246,
                      {2, 0, 0, 0, 0, float(L::REBOOT_WHILE_ARMED_MAGIC)}, MAV_RESULT_UNSUPPORTED, armed),
            with_text(long_case("internal error hook", 246, {L::DIAG_MAGIC_1, L::DIAG_MAGIC_2, L::DIAG_MAGIC_3, 3},
                                MAV_RESULT_ACCEPTED, disarmed),
                      "Creating internal error"),
            with_text(long_case("long loop hook", 246, {L::DIAG_MAGIC_1, L::DIAG_MAGIC_2, L::DIAG_MAGIC_3, 2},
                                MAV_RESULT_ACCEPTED),
                      "Creating long loop"),
            long_case("no such hook: a plain reboot request", 246, {L::DIAG_MAGIC_1, L::DIAG_MAGIC_2, L::DIAG_MAGIC_3, 9},
                      MAV_RESULT_UNSUPPORTED),
            // Guards and ranges.
            with_text(long_case("bootloader without its guard", 42650, {}, MAV_RESULT_FAILED), "Magic not set"),
            long_case("bootloader, none in this image", 42650, {0, 0, 0, 0, float(L::FLASH_BOOTLOADER_MAGIC)},
                      MAV_RESULT_FAILED),
            long_case("debug trap without its guard", 42700, {1}, MAV_RESULT_DENIED),
            long_case("debug trap", 42700, {float(L::DEBUG_TRAP_MAGIC)}, MAV_RESULT_UNSUPPORTED),
            long_case("parameter storage param1 1", 245, {1}, MAV_RESULT_DENIED),
            long_case("aux function at position 3", 218, {7, 3}, MAV_RESULT_DENIED),
            long_case("aux function at NaN", 218, {7, NAN}, MAV_RESULT_DENIED),
            long_case("source set 4", 42007, {4}, MAV_RESULT_DENIED),
            long_case("source set 0", 42007, {0}, MAV_RESULT_DENIED),
            long_case("storage format param2 0", 526, {1, 0}, MAV_RESULT_UNSUPPORTED),
            long_case("capabilities param1 0", 520, {0}, MAV_RESULT_FAILED),
            sending(long_case("capabilities", 520, {1}, MAV_RESULT_ACCEPTED), MAVLINK_MSG_ID_AUTOPILOT_VERSION),
            sending(long_case("banner", 42428, {}, MAV_RESULT_ACCEPTED), MAVLINK_MSG_ID_STATUSTEXT),
            // Libraries this vehicle lacks.
            long_case("home position without home", 410, {}, MAV_RESULT_FAILED),
            long_case("mission current without mission", 224, {0}, MAV_RESULT_UNSUPPORTED),
            long_case("jump tag without mission", 601, {1}, MAV_RESULT_UNSUPPORTED),
            long_case("landing gear without gear", 2520, {0, 1}, MAV_RESULT_UNSUPPORTED),
            long_case("camera without camera", 2000, {}, MAV_RESULT_UNSUPPORTED),
            long_case("a camera number not offered", 2002, {}, MAV_RESULT_UNSUPPORTED),
            long_case("servo without servo events", 183, {5, 1500}, MAV_RESULT_UNSUPPORTED),
            long_case("termination without a failsafe", 185, {1}, MAV_RESULT_UNSUPPORTED),
        };

        for (const Case &c : cases) {
            if (c.before) {
                c.before(rig.link());
            }
            const uint16_t command = c.as_long ? c.long_form.command : c.int_form.command;
            const std::vector<mavlink_command_ack_t> acks =
                c.as_long ? rig.send_long(c.long_form) : rig.send_int(c.int_form);
            ASSERT_EQ(acks.size(), 1u) << c.what;
            EXPECT_EQ(acks[0].command, command) << c.what;
            EXPECT_EQ(acks[0].result, c.result) << c.what;
            EXPECT_EQ(acks[0].target_system, 255) << c.what;
            EXPECT_EQ(acks[0].target_component, 190) << c.what;
            if (c.sends != 0) {
                EXPECT_GE(rig.station.count(c.sends), 1u) << c.what;
            }
            if (c.text != nullptr) {
                EXPECT_EQ(rig.station.texts(), std::vector<std::string>{c.text}) << c.what;
            }
        }

        // The hooks saw the converted locations: degrees × 1e7, metres × 100 in the frame's
        // sense (COMMAND_LONG's home absolute, the region of interest above home).
        TestLink &l = rig.link();
        ASSERT_EQ(l.home_calls.size(), 3u);
        EXPECT_FALSE(l.home_calls[0].current);
        EXPECT_EQ(l.home_calls[0].loc.lat, -352500000);
        EXPECT_EQ(l.home_calls[0].loc.lng, 1490000000);
        EXPECT_EQ(l.home_calls[0].loc.alt, 58400);
        EXPECT_EQ(l.home_calls[0].loc.get_alt_frame(), Location::AltFrame::ABSOLUTE);
        EXPECT_TRUE(l.home_calls[0].lock);
        EXPECT_TRUE(l.home_calls[1].current);
        EXPECT_EQ(l.home_calls[2].loc.alt, 8300000);
        EXPECT_EQ(l.home_calls[2].loc.get_alt_frame(), Location::AltFrame::ABOVE_TERRAIN);
        ASSERT_EQ(l.rois.size(), 2u);
        EXPECT_EQ(l.rois[0].lat, 0);
        EXPECT_EQ(l.rois[0].lng, 100000000);
        EXPECT_EQ(l.rois[0].alt, 500);
        EXPECT_EQ(l.rois[0].get_alt_frame(), Location::AltFrame::ABOVE_HOME);
        EXPECT_EQ(l.rois[1].lat, 0);
        EXPECT_EQ(l.rois[1].lng, 0);
        // Arming with its checks, disarming forced without; a refused forced arm.
        EXPECT_EQ(l.arm_calls, (std::vector<bool>{true, false}));
        EXPECT_EQ(l.disarm_calls, (std::vector<bool>{false}));
        EXPECT_EQ(l.prearm_runs, 1u);
        EXPECT_TRUE(l.reboots.empty());
        EXPECT_EQ(rig.v.front.mode_requests, (std::vector<std::pair<uint8_t, uint8_t>>{{5, 2}, {6, 2}}));
        EXPECT_NE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::flow_of_ctrl), 0u);
    });
}

// SET_MODE is answered with a COMMAND_ACK for command 11 when the port has room for it.
TEST(GcsCommands, SetModeIsAcknowledgedAsCommandEleven)
{
    in_board([] {
        CommandRig rig;
        mavlink_set_mode_t set{};
        set.target_system = 1;
        set.base_mode = 1;
        set.custom_mode = 4;
        rig.station.send(MAVLINK_MSG_ID_SET_MODE, set);
        std::vector<mavlink_command_ack_t> acks = rig.acks();
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].command, 11);
        EXPECT_EQ(acks[0].result, MAV_RESULT_ACCEPTED);
        EXPECT_EQ(acks[0].target_system, 255);
        set.base_mode = 2;
        rig.station.send(MAVLINK_MSG_ID_SET_MODE, set);
        acks = rig.acks();
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].result, MAV_RESULT_DENIED);
        EXPECT_EQ(rig.v.front.mode_requests, (std::vector<std::pair<uint8_t, uint8_t>>{{4, 2}}));
    });
}

// A card format that runs for as long as the test says.
struct FakeFilesystem : GCS_Filesystem {
    bool format() override
    {
        formats++;
        status = refuse ? NV_Filesystem_Backend::FormatStatus::NOT_STARTED
                        : NV_Filesystem_Backend::FormatStatus::IN_PROGRESS;
        return !refuse;
    }
    NV_Filesystem_Backend::FormatStatus get_format_status() const override { return status; }

    NV_Filesystem_Backend::FormatStatus status = NV_Filesystem_Backend::FormatStatus::NOT_STARTED;
    int formats = 0;
    bool refuse = false;
};

// One long-running command at a time: IN_PROGRESS about once a second, then the result;
// the slot stays taken until that result could be sent.
TEST(GcsCommands, StorageFormatReportsProgressAndHoldsTheSlotUntilItsAnswerIsOut)
{
    in_board([] {
        CommandRig rig;
        FakeFilesystem fs;
        rig.v.front.set_filesystem(&fs);
        const mavlink_command_long_t format = command_long(526, {1, 1});

        std::vector<mavlink_command_ack_t> acks = rig.send_long(format);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].result, MAV_RESULT_IN_PROGRESS);
        acks = rig.send_long(format);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].result, MAV_RESULT_TEMPORARILY_REJECTED);
        EXPECT_EQ(fs.formats, 1);

        rig.station.clear();
        rig.v.run(3500);
        const std::vector<uint64_t> at = rig.station.times(MAVLINK_MSG_ID_COMMAND_ACK);
        ASSERT_GE(at.size(), 3u);
        for (size_t i = 1; i < at.size(); i++) {
            EXPECT_NEAR(double(at[i] - at[i - 1]), 1e6, 20e3);
        }
        for (const mavlink_command_ack_t &ack : rig.station.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK)) {
            EXPECT_EQ(ack.command, 526);
            EXPECT_EQ(ack.result, MAV_RESULT_IN_PROGRESS);
            EXPECT_EQ(ack.target_system, 255);
            EXPECT_EQ(ack.target_component, 190);
        }

        // Done just after a progress report, while the port is full for the next check:
        // the answer waits, and so does the next format.
        rig.station.clear();
        while (rig.station.count(MAVLINK_MSG_ID_COMMAND_ACK) == 0) {
            rig.v.run(5);
        }
        fs.status = NV_Filesystem_Backend::FormatStatus::SUCCESS;
        MemoryPort &port = rig.v.ports.port[0];
        rig.station.draining = false;
        port.tx_capacity = port.tx.size() + 5;
        rig.v.run(1500);
        rig.station.draining = true;
        port.tx_capacity = 4096;
        acks = rig.send_long(format);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].result, MAV_RESULT_TEMPORARILY_REJECTED);
        rig.station.clear();
        rig.v.run(1100);
        acks = rig.station.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].result, MAV_RESULT_ACCEPTED);
        EXPECT_EQ(port.overflow, 0u);

        // The slot is free again; a format that cannot start frees it at once.
        fs.refuse = true;
        acks = rig.send_long(format);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].result, MAV_RESULT_FAILED);
        fs.refuse = false;
        acks = rig.send_long(format);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].result, MAV_RESULT_IN_PROGRESS);
        fs.status = NV_Filesystem_Backend::FormatStatus::FAILURE;
        rig.station.clear();
        rig.v.run(1100);
        acks = rig.station.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].result, MAV_RESULT_FAILED);
    });
}

mavlink_manual_control_t sticks(uint8_t target)
{
    mavlink_manual_control_t m{};
    m.target = target;
    m.x = 100;
    m.y = -200;
    m.z = 500;
    m.r = 32767;
    return m;
}

// Manual-control sticks reach the vehicle only from its own ground station and only when
// meant for this vehicle; each keeps the ground station's time fresh. A landing target
// reaches the vehicle with its time turned into local milliseconds.
TEST(GcsInputs, SticksFromTheOwnGroundStationAndLandingTargetsReachTheVehicle)
{
    in_board([] {
        CommandRig rig;
        Peer companion(rig.v.ports.port[0], 2, 191);
        TestLink &l = rig.link();
        const uint32_t before = rig.v.front.sysid_mygcs_last_seen_time_ms();
        companion.send(MAVLINK_MSG_ID_MANUAL_CONTROL, sticks(1));
        rig.station.send(MAVLINK_MSG_ID_MANUAL_CONTROL, sticks(7));
        rig.v.run(20);
        EXPECT_TRUE(l.manual_controls.empty());
        EXPECT_EQ(rig.v.front.sysid_mygcs_last_seen_time_ms(), before);

        rig.station.send(MAVLINK_MSG_ID_MANUAL_CONTROL, sticks(1));
        rig.v.run(20);
        ASSERT_EQ(l.manual_controls.size(), 1u);
        EXPECT_EQ(l.manual_controls[0].y, -200);
        EXPECT_EQ(l.manual_controls[0].r, 32767);
        EXPECT_EQ(rig.v.front.sysid_mygcs_last_seen_time_ms(), l.manual_control_times[0]);
        EXPECT_GT(l.manual_control_times[0], before);

        // A companion computer whose clock runs 5 s ahead: its targets are placed at
        // their arrival, in local time.
        mavlink_landing_target_t target{};
        for (int i = 0; i < 3; i++) {
            target.time_usec = NV_HAL::micros64() + 5000000;
            target.angle_x = 0.1f;
            companion.send(MAVLINK_MSG_ID_LANDING_TARGET, target);
            rig.v.run(100);
        }
        ASSERT_EQ(l.landing_targets.size(), 3u);
        EXPECT_FLOAT_EQ(l.landing_targets[2].first.angle_x, 0.1f);
        const uint32_t now_ms = NV_HAL::millis();
        EXPECT_LE(l.landing_targets[2].second, now_ms);
        EXPECT_GE(l.landing_targets[2].second, now_ms - 120);
    });
}

}  // namespace
