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
};

Case with_text(Case c, const char *text)
{
    c.text = text;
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
            long_case("capabilities", 520, {1}, MAV_RESULT_ACCEPTED),
            long_case("banner", 42428, {}, MAV_RESULT_ACCEPTED),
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
        EXPECT_NE(NV::internalerror().internal_errors & uint32_t(NV_InternalError::error_t::flow_of_ctrl), 0u);
    });
}

}  // namespace
