// The link's commands, external inputs and device tools on the vehicle on the host board:
// commands acknowledged and logged on the card, origin and home, the card's format,
// the reboot, register access to the board's chips, servo and relay commands, serial
// control of serial 1 and the passthrough from USB to serial 3, and the overrides,
// time and texts other systems send in.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board/hal/gpio.h"
#include "board/hal/i2c_device.h"
#include "board/hal/scheduler.h"
#include "board/hal/semaphores.h"
#include "board/hal/util.h"
#include "gcs/gcs.h"
#include "core/internal_error/internal_error.h"
#include "core/rtc/rtc.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/gcs_mavlink_common.h"
#include "io/rc_channel/rc_channel.h"
#include "io/rc_channel/rc_channels.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/commands.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using logreader::Record;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using L = GCS_MAVLINK_Common;

// A long-running command's first answer (a progress report may follow at once).
MAV_RESULT first_result_of(VehicleBoard &board, const mavlink_command_long_t &c)
{
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. When
    // no answer came, the failure is recorded here and 255 goes back, which matches none of the
    // results the callers compare with, so acks[0] is not read from an empty vector.
    const std::vector<mavlink_command_ack_t> acks = command(board, c);
    EXPECT_GE(acks.size(), 1u) << c.command;
    return acks.empty() ? MAV_RESULT(255) : MAV_RESULT(acks[0].result);
}

// Collects the STATUSTEXT frames the vehicle sent to this peer and the peer still holds. A peer's
// clear() therefore decides how far back the texts reach.
std::vector<std::string> texts_of(const Peer &peer)
{
    std::vector<std::string> texts;
    for (const mavlink_statustext_t &t : peer.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
        // The text field holds no terminating NUL when a text fills it, so the length is bounded
        // by the field's size.
        texts.emplace_back(t.text, strnlen(t.text, sizeof(t.text)));
    }
    return texts;
}

// Compares whole texts, not parts of them: a prefix or a number added to a message on the vehicle
// makes this return false.
bool has_text(const Peer &peer, const std::string &text)
{
    for (const std::string &t : texts_of(peer)) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

// Copies the matching records in the order of the log, so a test can index them by the order in
// which it sent things. An unknown name gives an empty vector, which is why callers assert the
// size before indexing.
std::vector<Record> records(const logreader::Log &log, const std::string &name)
{
    std::vector<Record> out;
    for (const Record &r : log.records) {
        if (r.name == name) {
            out.push_back(r);
        }
    }
    return out;
}

// Everything but the card keeps its default, so the GPS receiver stays attached to serial 3.
VehicleBoardOptions card_options()
{
    VehicleBoardOptions options;
    options.card = true;
    return options;
}

// For tests that need a card image made and read with host tools. The folder belongs to the
// fixture, not to a booted board, so a test that boots twice finds the parameters and the card of
// its first process again in the second. A skip in SetUp keeps the test's body from running.
class VehicleCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat and mtools are needed";
        }
    }
    TempDir dir;
};

// Every command answered once and written to the log with its result and the form it
// came in; what other systems send in goes into the log too.
TEST_F(VehicleCard, CommandsTextsAndNamedValuesInTheLog)
{
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), card_options());
        board.world.faults().radio_lost = true;
        // From here run() sends a heartbeat from both peers about once a second; the first goes
        // out on the next step, since next_peer_heartbeat_us starts at 0.
        board.peer_heartbeats = true;
        board.start();
        // The vehicle stays disarmed throughout, so logging while disarmed has to be on before the
        // first command is sent. Parameters travel as PARAM_SET, not as commands, and so add
        // nothing to the three MAVC records counted below.
        board.set_params({{"LOG_DISARMED", 1}});
        board.run(2 * SECOND);

        // A region of interest from COMMAND_LONG without a latitude: the latitude is 0.
        EXPECT_EQ(result_of(board, command_long(201, {0, 0, 0, 0, NAN, 10, 5})), MAV_RESULT_ACCEPTED);
        // A command number the vehicle does not know, sent as COMMAND_INT. The values of x and
        // frame serve as marks to find again in the log: a refused command must be logged with its
        // fields too.
        mavlink_command_int_t unknown{};
        unknown.target_system = VEHICLE_SYSID;
        unknown.command = 9999;
        unknown.x = 12;
        unknown.frame = 6;
        // Drops the answers heard so far, so that the count of one below is about this command
        // alone.
        board.gcs.clear();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_INT, unknown);
        board.run(100 * MS);
        const auto acks = board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].result, MAV_RESULT_UNSUPPORTED);
        // The answer is addressed to whoever asked: 255 and 190 are the ids the board's `gcs` peer
        // sends with.
        EXPECT_EQ(acks[0].target_system, 255);
        EXPECT_EQ(acks[0].target_component, 190);
        EXPECT_EQ(result_of(board, command_long(520, {1})), MAV_RESULT_ACCEPTED);

        // Texts and values: the ground station's as "GCS:", others' with their ids.
        mavlink_statustext_t text{};
        text.severity = 6;
        // Fifty characters fill the STATUSTEXT field to its end, leaving no room for a NUL. The
        // vehicle has to bound the text by the field's length and still log it whole.
        const std::string long_text(50, 'x');
        memcpy(text.text, long_text.data(), sizeof(text.text));
        board.gcs.send(board.now(), MAVLINK_MSG_ID_STATUSTEXT, text);
        // strcpy overwrites just the 12 characters and a NUL; without clearing, the rest of the
        // field would still carry the x's of the previous text.
        memset(text.text, 0, sizeof(text.text));
        strcpy(text.text, "camera ready");
        board.companion.send(board.now(), MAVLINK_MSG_ID_STATUSTEXT, text);
        mavlink_named_value_float_t value{};
        value.time_boot_ms = 4321;
        value.value = 2.5f;
        // Ten characters fill the name field exactly, again without a NUL, so the copy is by
        // length and not as a C string.
        memcpy(value.name, "TEMPERATUR", 10);
        board.companion.send(board.now(), MAVLINK_MSG_ID_NAMED_VALUE_FLOAT, value);
        board.run(SECOND);
        // Logging is turned off again and given two seconds before the image is read from the
        // host's side, so that the reader does not meet a log still being written.
        board.set_params({{"LOG_DISARMED", 0}});
        board.run(2 * SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(board.card_image));
        const std::vector<Record> mavc = records(log, "MAVC");
        // One record per command, in sending order: 201, the refused 9999, then 520.
        ASSERT_EQ(mavc.size(), 3u);
        EXPECT_EQ(mavc[0]["Cmd"].u, 201u);
        EXPECT_EQ(mavc[0]["Res"].u, uint64_t(MAV_RESULT_ACCEPTED));
        // WL tells the form the command came in: 1 for COMMAND_LONG, 0 for COMMAND_INT, as the
        // second record shows.
        EXPECT_EQ(mavc[0]["WL"].u, 1u);
        EXPECT_EQ(mavc[0]["Fr"].u, 3u);
        // COMMAND_LONG carries latitude and longitude as float degrees, logged here in units of
        // 1e-7 degree: the NAN latitude becomes 0, and longitude 10 becomes 10 * 10000000 =
        // 100000000. The height, parameter 7, stays in metres.
        EXPECT_EQ(mavc[0]["X"].i, 0);
        EXPECT_EQ(mavc[0]["Y"].i, 100000000);
        EXPECT_FLOAT_EQ(float(mavc[0]["Z"].d), 5.0f);
        EXPECT_EQ(mavc[0]["SS"].u, 255u);
        EXPECT_EQ(mavc[0]["SC"].u, 190u);
        EXPECT_EQ(mavc[1]["Cmd"].u, 9999u);
        EXPECT_EQ(mavc[1]["WL"].u, 0u);
        EXPECT_EQ(mavc[1]["X"].i, 12);
        EXPECT_EQ(mavc[1]["Fr"].u, 6u);
        EXPECT_EQ(mavc[2]["Cmd"].u, 520u);
        EXPECT_EQ(mavc[2]["Res"].u, uint64_t(MAV_RESULT_ACCEPTED));

        std::vector<std::string> messages;
        for (const Record &r : records(log, "MSG")) {
            messages.push_back(r["Message"].text);
        }
        EXPECT_NE(std::find(messages.begin(), messages.end(), "GCS:" + long_text), messages.end());
        EXPECT_NE(std::find(messages.begin(), messages.end(), "SRC=2/191:camera ready"), messages.end());
        const std::vector<Record> nval = records(log, "NVAL");
        ASSERT_EQ(nval.size(), 1u);
        EXPECT_EQ(nval[0]["Name"].text, "TEMPERATUR");
        EXPECT_FLOAT_EQ(float(nval[0]["Value"].d), 2.5f);
        EXPECT_EQ(nval[0]["TimeBootMS"].u, 4321u);
        EXPECT_EQ(nval[0]["SSys"].u, 2u);
        EXPECT_EQ(nval[0]["SCom"].u, 191u);
    }));
}

// The card is formatted in the background: IN_PROGRESS about every second, a second
// format refused meanwhile, then ACCEPTED with the card empty.
TEST_F(VehicleCard, StorageFormatReformatsTheCard)
{
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), card_options());
        board.world.faults().radio_lost = true;
        board.start();
        // A marker directory written straight into the image file from the host. It can disappear
        // only if the card's contents are really replaced.
        ASSERT_EQ(card_board::shell("mmd -i " + board.card_image + " ::/KEEPME").status, 0);

        const mavlink_command_long_t format = command_long(526, {1, 1});
        EXPECT_EQ(first_result_of(board, format), MAV_RESULT_IN_PROGRESS);
        // Sent while the first format is still running. This relies on the format taking longer
        // than the wait for the first command's answer.
        EXPECT_EQ(first_result_of(board, format), MAV_RESULT_TEMPORARILY_REJECTED);
        // The refusal just received is itself a result other than IN_PROGRESS and would end the
        // wait below at once. After the clear, what arrives belongs to the first format.
        board.gcs.clear();
        ASSERT_TRUE(board.run_until(
            [&] {
                for (const mavlink_command_ack_t &a : board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK)) {
                    if (a.result != MAV_RESULT_IN_PROGRESS) {
                        return true;
                    }
                }
                return false;
            },
            60 * SECOND));
        const auto acks = board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
        EXPECT_EQ(acks.back().result, MAV_RESULT_ACCEPTED);
        EXPECT_EQ(acks.back().command, 526);
        // The gaps are in microseconds: one second, give or take 30 ms, which leaves room for the
        // 10 ms steps in which the peer is polled. The last gap, up to the final ACCEPTED, is held
        // to the same beat.
        const std::vector<uint64_t> at = board.gcs.times(MAVLINK_MSG_ID_COMMAND_ACK);
        for (size_t i = 1; i < at.size(); i++) {
            EXPECT_NEAR(double(at[i] - at[i - 1]), 1e6, 30e3) << i;
        }
        const card_board::Shell listing = card_board::shell("mdir -b -i " + board.card_image + " ::/");
        EXPECT_EQ(listing.output.find("KEEPME"), std::string::npos) << listing.output;
        // The slot is free again.
        EXPECT_EQ(first_result_of(board, format), MAV_RESULT_IN_PROGRESS);
    }));
}

// A reboot only when disarmed (or with the guard value), answered before the board
// resets; the next boot starts as usual. The diagnostic hooks announce themselves.
TEST(VehicleCommands, RebootAndTheDiagnosticHooks)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.world.faults().radio_lost = true;
        board.start();
        EXPECT_EQ(result_of(board, command_long(246, {2})), MAV_RESULT_UNSUPPORTED);
        // Sets the HAL's armed flag directly, without going through the arming library. That is
        // enough for the reboot to be refused; the flag is cleared again so that the reboot
        // further down is accepted.
        board.in_loop([] { hal.util->set_soft_armed(true); });
        EXPECT_EQ(result_of(board, command_long(246, {1})), MAV_RESULT_FAILED);
        board.in_loop([] { hal.util->set_soft_armed(false); });

        // With the three magic values in parameters 1 to 3, the fourth selects the hook: 3 raises
        // an internal error, 2 makes a long loop, and 1, used in the second boot, panics.
        EXPECT_EQ(result_of(board, command_long(246, {L::DIAG_MAGIC_1, L::DIAG_MAGIC_2, L::DIAG_MAGIC_3, 3})),
                  MAV_RESULT_ACCEPTED);
        EXPECT_TRUE(has_text(board.gcs, "Creating internal error"));
        EXPECT_EQ(result_of(board, command_long(246, {L::DIAG_MAGIC_1, L::DIAG_MAGIC_2, L::DIAG_MAGIC_3, 2}),
                            500 * MS),
                  MAV_RESULT_ACCEPTED);
        EXPECT_TRUE(has_text(board.gcs, "Creating long loop"));

        board.gcs.clear();
        // Sent by hand and not with result_of: VehicleBoard::run asserts that the board keeps
        // running, and here the reset makes run_for return false.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, command_long(246, {1}));
        bool running = true;
        // At most 200 steps of 10 ms, so two simulated seconds for the reset to come. The poll
        // follows each step, including the one in which the board stops, so an answer sent just
        // before the reset is still heard.
        for (int i = 0; i < 200 && running; i++) {
            running = board.boot->run_for(10 * MS);
            board.gcs.poll(board.now());
        }
        EXPECT_FALSE(running);
        EXPECT_EQ(board.boot->reset(), mcu::host::ResetCause::software);
        const auto acks = board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].command, 246);
        EXPECT_EQ(acks[0].result, MAV_RESULT_ACCEPTED);
    }));
    // A new process on the same folder, which carries the parameters over, as power returning to
    // the same board would.
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.world.faults().radio_lost = true;
        board.start();
        mavlink_param_value_t value{};
        ASSERT_TRUE(board.read_param("STAT_BOOTCNT", value));
        // The first process's boot counted one and this boot the second. The count also shows that
        // it was saved before the reset.
        EXPECT_EQ(value.param_value, 2.0f);

        // No answer is awaited, since the panic comes instead of one. run() still asserts that the
        // simulation goes on, so the panic must not stop the board within these two seconds.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG,
                       command_long(246, {L::DIAG_MAGIC_1, L::DIAG_MAGIC_2, L::DIAG_MAGIC_3, 1}));
        board.run(2 * SECOND);
        EXPECT_TRUE(has_text(board.gcs, "calling NV_HAL::panic(...)"));
        // The panic's own output is plain console text outside any MAVLink frame, so it is looked
        // for in the raw bytes of serial 0.
        EXPECT_NE(board.serial0_text().find("panicing"), std::string::npos);
    }));
}

// --- External inputs -------------------------------------------------------------------

mavlink_rc_channels_override_t overrides(std::vector<uint16_t> low, std::vector<uint16_t> high)
{
    // Channels a caller does not list are filled with the value that leaves them alone, which
    // differs between the halves: UINT16_MAX on 1-8, 0 on 9-16. So overrides({1111}, {1111})
    // touches channels 1 and 9 and no others of the sixteen.
    low.resize(8, UINT16_MAX);
    high.resize(8, 0);
    mavlink_rc_channels_override_t o{};
    o.target_system = VEHICLE_SYSID;
    o.target_component = 1;
    // The message has a separate field for each channel, so the pointers let the loop fill both
    // halves by index.
    uint16_t *l[8] = {&o.chan1_raw, &o.chan2_raw, &o.chan3_raw, &o.chan4_raw,
                      &o.chan5_raw, &o.chan6_raw, &o.chan7_raw, &o.chan8_raw};
    uint16_t *h[8] = {&o.chan9_raw,  &o.chan10_raw, &o.chan11_raw, &o.chan12_raw,
                      &o.chan13_raw, &o.chan14_raw, &o.chan15_raw, &o.chan16_raw};
    for (int i = 0; i < 8; i++) {
        *l[i] = low[i];
        *h[i] = high[i];
    }
    // Channel 17 carries a pulse in each frame the test sends, though the rules tested end at 16;
    // expect_channels looks at twelve channels at most.
    o.chan17_raw = 1234;
    return o;
}

// Overrides only from SYSID_MYGCS, by the channel rules: on channels 1-8 UINT16_MAX
// leaves a channel and 0 releases it, on 9-16 0 and UINT16_MAX leave it and
// UINT16_MAX - 1 releases it. They show in the RC channels and keep the ground
// station's time fresh. SYSTEM_TIME sets the clock.
TEST(VehicleInputs, OverridesFollowTheChannelRulesAndTimeSetsTheClock)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.world.faults().radio_lost = true;
        board.start();
        const auto state = [&](uint8_t chan, bool &has, uint16_t &pulse) {
            // Reads the channel on the main thread between two loop passes. in_loop returns after
            // the call has run, so writing through references to the caller's locals is fine.
            board.in_loop([&] {
                RC_Channel *c = RC_Channels::rc_channel(chan);
                has = c->has_override();
                pulse = c->get_radio_in();
            });
        };
        // One entry per channel from 1 up: 0 means no override, anything else is the pulse
        // expected. Channels past the end of the list are not looked at. Each lookup runs the
        // board for at least one 10 ms step, so a list of twelve takes 120 ms or more, and the
        // overrides have to last that long.
        const auto expect_channels = [&](const char *what, const std::vector<int> &expected) {
            for (uint8_t chan = 0; chan < expected.size(); chan++) {
                bool has = false;
                uint16_t pulse = 0;
                state(chan, has, pulse);
                EXPECT_EQ(has, expected[chan] != 0) << what << " channel " << chan + 1;
                if (expected[chan] != 0) {
                    EXPECT_EQ(pulse, expected[chan]) << what << " channel " << chan + 1;
                }
            }
        };

        board.companion.send(board.now(), MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE, overrides({1111}, {1111}));
        board.run(100 * MS);
        // Nine entries, so that channel 9 is checked along with channel 1: the companion's frame
        // set a pulse in both halves.
        expect_channels("from the companion", {0, 0, 0, 0, 0, 0, 0, 0, 0});
        uint32_t seen_ms = 0;
        board.in_loop([&] { seen_ms = gcs().sysid_mygcs_last_seen_time_ms(); });
        // Heartbeats from the peers are off in this test and the ground station has sent nothing
        // yet, so 0 shows that the companion's frame did not count as hearing from it.
        EXPECT_EQ(seen_ms, 0u);

        board.gcs.send(board.now(), MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE,
                       overrides({1500, 1400, 1300}, {1600, 1700, 1800, 1900}));
        board.run(100 * MS);
        expect_channels("set", {1500, 1400, 1300, 0, 0, 0, 0, 0, 1600, 1700, 1800, 1900});
        board.in_loop([&] { seen_ms = gcs().sysid_mygcs_last_seen_time_ms(); });
        EXPECT_GT(seen_ms, 0u);

        // One frame tries each rule on channels set above. Channel 1 is left at 1500, 2 is
        // released and 3 moves to 1350. Channel 9 is left at 1600 by the 0, 10 is released by
        // UINT16_MAX - 1, 11 is left at 1800 by UINT16_MAX, and 12 moves to 1950.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE,
                       overrides({UINT16_MAX, 0, 1350}, {0, UINT16_MAX - 1, UINT16_MAX, 1950}));
        board.run(100 * MS);
        expect_channels("changed", {1500, 0, 1350, 0, 0, 0, 0, 0, 1600, 0, 1800, 1950});
        uint32_t seen_again_ms = 0;
        board.in_loop([&] { seen_again_ms = gcs().sysid_mygcs_last_seen_time_ms(); });
        EXPECT_GT(seen_again_ms, seen_ms);

        // A ground station's clock, when the board has none better.
        board.set_params({{"BRD_RTC_TYPES", 2}});
        constexpr uint64_t UTC_US = 1767225600ULL * 1000000ULL;  // 2026-01-01
        mavlink_system_time_t time{};
        time.time_unix_usec = UTC_US;
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SYSTEM_TIME, time);
        board.run(100 * MS);
        uint64_t utc_us = 0;
        bool have_time = false;
        board.in_loop([&] { have_time = NV::rtc().get_utc_usec(utc_us); });
        EXPECT_TRUE(have_time);
        // The clock runs on from the time in the message, so by now it is ahead of it by the
        // simulated time since, about a tenth of a second. Hence a range and not equality.
        EXPECT_GE(utc_us, UTC_US);
        EXPECT_LT(utc_us, UTC_US + SECOND);
    }));
}

// --- Device tools ------------------------------------------------------------------------

mavlink_device_op_read_t read_op(uint8_t bustype, uint8_t bus, uint8_t address, const char *busname,
                                 uint8_t regstart, uint8_t count)
{
    mavlink_device_op_read_t op{};
    op.target_system = VEHICLE_SYSID;
    // Fixed here and expected back in the reply, so a reply can be matched to its request. The
    // write further down uses 78 to be told apart.
    op.request_id = 77;
    op.bustype = bustype;
    op.bus = bus;
    op.address = address;
    // The name selects the device on SPI (bus type 1). For I2C (bus type 0) callers pass an empty
    // name and give bus and address instead.
    strncpy(op.busname, busname, sizeof(op.busname));
    op.regstart = regstart;
    op.count = count;
    return op;
}

// Register access to the board's chips: the identity of the SPI IMU and of the I2C
// compass, a write read back, and each refusal with its result.
TEST(VehicleDeviceTools, RegistersOfTheBoardsChips)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.world.faults().radio_lost = true;
        board.start();
        // Sends one read and returns its one reply. If none came, the zeroed reply would look like
        // result 0, a success, so the size check is what reports the missing answer.
        const auto read = [&](const mavlink_device_op_read_t &op) {
            board.gcs.clear();
            board.gcs.send(board.now(), MAVLINK_MSG_ID_DEVICE_OP_READ, op);
            board.run(50 * MS);
            const auto replies = board.gcs.all<mavlink_device_op_read_reply_t>(MAVLINK_MSG_ID_DEVICE_OP_READ_REPLY);
            EXPECT_EQ(replies.size(), 1u);
            return replies.empty() ? mavlink_device_op_read_reply_t{} : replies[0];
        };
        // The SPI chip takes the read flag in the register number.
        mavlink_device_op_read_reply_t r = read(read_op(1, 0, 0, "icm42688", 0x75 | 0x80, 1));
        EXPECT_EQ(r.request_id, 77u);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(r.data[0], 0x47);
        // The I2C compass takes the plain register number, without the read flag the SPI chip
        // needed.
        r = read(read_op(0, 0, 0x1C, "", 0x0F, 1));
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.data[0], 0x3D);
        EXPECT_EQ(r.regstart, 0x0F);

        // Each row differs from a read that would succeed in one respect, so the result can come
        // from that alone. A count of 129 is one more than the 128 data bytes a reply can carry.
        struct Refusal {
            const char *what;
            mavlink_device_op_read_t op;
            uint8_t result;
        };
        const Refusal refusals[] = {
            {"count 129", read_op(0, 0, 0x1C, "", 0x0F, 129), 5},
            {"bus type 2", read_op(2, 0, 0x1C, "", 0x0F, 1), 1},
            {"no such SPI device", read_op(1, 0, 0, "nosuch", 0x80, 1), 2},
            {"no such I2C bus", read_op(0, 9, 0x1C, "", 0x0F, 1), 2},
            {"no chip at the address", read_op(0, 0, 0x55, "", 0x0F, 1), 4},
        };
        for (const Refusal &row : refusals) {
            r = read(row.op);
            EXPECT_EQ(r.result, row.result) << row.what;
            EXPECT_EQ(r.count, 0) << row.what;
        }

        // A write of the compass's interrupt threshold, read back.
        mavlink_device_op_write_t w{};
        w.target_system = VEHICLE_SYSID;
        w.request_id = 78;
        w.bustype = 0;
        w.bus = 0;
        w.address = 0x1C;
        w.regstart = 0x32;
        w.count = 1;
        w.data[0] = 0x60;
        board.gcs.clear();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_DEVICE_OP_WRITE, w);
        board.run(50 * MS);
        const auto written = board.gcs.all<mavlink_device_op_write_reply_t>(MAVLINK_MSG_ID_DEVICE_OP_WRITE_REPLY);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].request_id, 78u);
        EXPECT_EQ(written[0].result, 0);
        r = read(read_op(0, 0, 0x1C, "", 0x32, 1));
        EXPECT_EQ(r.data[0], 0x60);

        // A bus another thread holds: busy.
        static NV_HAL::Semaphore *bus_sem;
        // The static semaphore pointer lets the thread's function, a lambda without captures,
        // reach it after this call has returned.
        board.in_loop([] {
            // Static as well, so that the device, and with it the semaphore the thread still uses,
            // outlives the call.
            static NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = hal.i2c->get_device(0, 0x1C);
            bus_sem = dev->get_semaphore();
            hal.scheduler->thread_create(Functor(nullptr,
                                                 [](void *) {
                                                     // The bus is held for 200 ms. The read below is sent
                                                     // and answered well inside that: run() advances in
                                                     // whole 10 ms steps, so the wait after this takes 10
                                                     // ms and the read another 50 ms.
                                                     bus_sem->take_blocking();
                                                     hal.scheduler->delay(200);
                                                     bus_sem->give();
                                                 }),
                                         "holder", 2048, NV_HAL::Scheduler::PRIORITY_IO, 1);
        });
        board.run(5 * MS);
        r = read(read_op(0, 0, 0x1C, "", 0x0F, 1));
        EXPECT_EQ(r.result, 3);
    }));
}

mavlink_serial_control_t serial_control(uint8_t device, uint8_t flags, const std::string &data = "",
                                        uint16_t timeout_ms = 0, uint32_t baud = 0)
{
    // A baud rate of 0 leaves the port's rate as it is. The data field holds 70 bytes and the copy
    // below does not check, so `data` must not be longer; the longest used here has five.
    mavlink_serial_control_t c{};
    c.device = device;
    c.flags = flags;
    c.timeout = timeout_ms;
    c.baudrate = baud;
    c.count = uint8_t(data.size());
    memcpy(c.data, data.data(), data.size());
    return c;
}

// Bits that can be combined. REPLY marks the vehicle's answers; the other three are set by the
// side that asks.
constexpr uint8_t REPLY = 1, RESPOND = 2, EXCLUSIVE = 4, MULTI = 16;

// Serial 1 lent to the ground station: MAVLink stops on it while the loan is exclusive,
// bytes go out and come back in replies (several with the multi flag), the baud rate
// changes on request, and the port is MAVLink's again once the loan ends. The GPS port is
// lent the same way, its receiver left alone meanwhile.
TEST(VehicleDeviceTools, SerialControlLendsAPort)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.world.faults().radio_lost = true;
        board.start();
        board.serial1.clear_sent();
        // The device number is the message's own and not the vehicle's serial number: 0 is serial
        // 1 here, and 2, further down, is the GPS port, serial 3.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SERIAL_CONTROL, serial_control(0, EXCLUSIVE, "hello", 0, 57600));
        board.run(100 * MS);
        uint32_t baud = 0;
        board.in_loop([&] { baud = hal.serial(1)->get_baud_rate(); });
        EXPECT_EQ(baud, 57600u);
        board.companion.clear();
        // The peer remembers how many bytes of the stream it has parsed. Emptying the stream
        // without setting that back to 0 would make poll() skip new bytes until as many had been
        // sent again. This also drops the "hello" sent above.
        board.serial1.clear_sent();
        board.companion.parsed = 0;
        // Long enough for at least two of the heartbeats the port would send if MAVLink still ran
        // on it.
        board.run(2500 * MS);
        EXPECT_TRUE(board.companion.received.empty()) << "no MAVLink on a lent port";
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SERIAL_CONTROL, serial_control(0, EXCLUSIVE, "again"));
        board.run(100 * MS);
        // Equality, not a search: a single byte of MAVLink around the text would fail it.
        EXPECT_EQ(board.serial1.sent_text(), "again");

        // A request without data just reads the port. The 200 ms given are longer than any
        // time-out passed below, so a reply sent when the time-out ends is still collected.
        const auto replies = [&](uint8_t flags, uint16_t timeout_ms) {
            board.gcs.clear();
            board.gcs.send(board.now(), MAVLINK_MSG_ID_SERIAL_CONTROL, serial_control(0, flags, "", timeout_ms));
            board.run(200 * MS);
            return board.gcs.all<mavlink_serial_control_t>(MAVLINK_MSG_ID_SERIAL_CONTROL);
        };
        // The bytes are in the port's buffer before the request comes, so the reply has something
        // to carry from the start.
        board.serial1.feed_at(board.now(), "world!");
        board.run(20 * MS);
        std::vector<mavlink_serial_control_t> got = replies(EXCLUSIVE | RESPOND, 50);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].flags, REPLY);
        EXPECT_EQ(got[0].device, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].data), got[0].count), "world!");

        std::string many;
        // 150 bytes need three replies of 70, 70 and 10. Because 70 is not a multiple of 26, the
        // parts begin with different letters (a, s and k), so parts in the wrong order would show
        // in the joined text.
        for (int i = 0; i < 150; i++) {
            many.push_back(char('a' + i % 26));
        }
        board.serial1.feed_at(board.now(), many);
        // At 57600 baud, 150 bytes of ten bits each take about 26 ms on the wire, so they have all
        // arrived before the request.
        board.run(50 * MS);
        got = replies(EXCLUSIVE | RESPOND | MULTI, 10);
        ASSERT_EQ(got.size(), 3u);
        std::string joined;
        for (const mavlink_serial_control_t &c : got) {
            joined.append(reinterpret_cast<const char *>(c.data), c.count);
        }
        EXPECT_EQ(got[0].count, 70);
        EXPECT_EQ(joined, many);
        // Nothing to say: no reply.
        EXPECT_TRUE(replies(EXCLUSIVE | RESPOND, 5).empty());

        // The loan ends: MAVLink again.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SERIAL_CONTROL, serial_control(0, 0));
        // Starts the count of heartbeats afresh, so those seen below were sent after the loan was
        // given back.
        board.companion.clear();
        board.run(2500 * MS);
        EXPECT_GE(board.companion.count(MAVLINK_MSG_ID_HEARTBEAT), 2u);

        // The GPS port: the receiver is not read while lent.
        uint32_t during = 0, after = 0;
        // Without a first message both samples below would be 0 and their equality would show
        // nothing.
        ASSERT_TRUE(board.run_until([] { return NV::gps()->last_message_time_ms(0) != 0; }, 30 * SECOND));
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SERIAL_CONTROL, serial_control(2, EXCLUSIVE));
        // Lets the loan take effect before the first sample; a message read in between would
        // otherwise make the two samples differ.
        board.run(100 * MS);
        board.in_loop([&] { during = NV::gps()->last_message_time_ms(0); });
        board.run(SECOND);
        board.in_loop([&] { after = NV::gps()->last_message_time_ms(0); });
        EXPECT_EQ(after, during);
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SERIAL_CONTROL, serial_control(2, 0));
        board.run(SECOND);
        board.in_loop([&] { after = NV::gps()->last_message_time_ms(0); });
        EXPECT_GT(after, during);
    }));
}

// USB to serial 3 through the passthrough: the texts, the bytes both ways, serial 3
// following the baud rate the USB host sets, and the time-out that gives both ports back
// and turns SERIAL_PASS2 off.
TEST(VehicleDeviceTools, PassthroughFromUsbToSerialThree)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.world.faults().radio_lost = true;
        board.start();
        // The GPS runs its port at the receiver's rate.
        ASSERT_TRUE(board.run_until([] { return NV::gps()->last_message_time_ms(0) != 0; }, 30 * SECOND));
        // Kept for later: the USB host has to choose this same rate for the receiver to go on
        // being understood.
        uint32_t gps_baud = 0;
        board.in_loop([&] { gps_baud = hal.serial(3)->get_baud_rate(); });
        // The map is sent in order of the names, so SERIAL_PASS2 goes out first whatever the order
        // written here. Both frames are fed before the board runs again, and set_params still
        // needs both answers over MAVLink before the port is given over.
        board.set_params({{"SERIAL_PASSTIMO", 3}, {"SERIAL_PASS2", 3}});
        board.run(200 * MS);
        EXPECT_TRUE(has_text(board.gcs, "Passthru enabled"));
        // Time for the ports to change hands. With the 200 ms above this stays below the three
        // seconds of silence that would end the passthrough.
        board.run(1500 * MS);

        // The USB host sets the receiver's rate and serial 3 follows; then bytes go both
        // ways: a poll from USB reaches the receiver, whose messages come out on USB.
        const auto host_sets = [&](uint32_t host_baud) {
            bool set = false;
            // The USB CDC request that sets the line coding: seven bytes, with the rate in the
            // first four, low byte first, then stop bits, parity and 8 data bits. 9600 is 0x2580
            // and goes out as 0x80, 0x25, 0, 0. The fourth byte is fixed at 0, so rates must stay
            // below 2^24.
            mcu::host::usb_control({0x21, 0x20, 0, 0, 7},
                                   {uint8_t(host_baud), uint8_t(host_baud >> 8), uint8_t(host_baud >> 16), 0, 0, 0, 8},
                                   [&](bool ok, const std::vector<uint8_t> &) { set = ok; });
            board.run(100 * MS);
            EXPECT_TRUE(set);
            uint32_t baud = 0;
            board.in_loop([&] { baud = hal.serial(3)->get_baud_rate(); });
            EXPECT_EQ(baud, host_baud);
        };
        host_sets(gps_baud);
        const size_t heard = board.gps_receiver.heard().size();
        // Stream and parse position are reset together, so that the search below sees just what
        // came after the poll and the peer does not skip bytes.
        board.serial0.clear_sent();
        board.gcs.parsed = 0;
        const uint8_t mon_ver_poll[] = {0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34};
        board.serial0.feed_at(board.now(), mon_ver_poll, sizeof(mon_ver_poll));
        board.run(500 * MS);
        // Exactly one message more: the poll arrived whole, and the vehicle's GPS driver wrote
        // nothing of its own to the receiver meanwhile.
        EXPECT_EQ(board.gps_receiver.heard().size(), heard + 1);
        EXPECT_NE(board.serial0.sent_text().find("\xB5\x62"), std::string::npos);
        // The first rate was the one serial 3 already had. A different one shows that the port
        // really follows the host.
        host_sets(9600);

        // Three seconds without a byte from USB: both ports as they were, SERIAL_PASS2 off.
        board.gcs.clear();
        board.run(3500 * MS);
        EXPECT_TRUE(has_text(board.gcs, "Passthru timed out"));
        // Starts as true so that the check passes only if get_passthru was really called and
        // returned false.
        bool configured = true;
        board.in_loop([&] {
            NV_HAL::UARTDriver *p1, *p2;
            uint8_t timeout_s;
            uint32_t b1, b2;
            configured = NV::serialmanager()->get_passthru(p1, p2, timeout_s, b1, b2);
        });
        EXPECT_FALSE(configured) << "SERIAL_PASS2 is -1 again";
        // MAVLink is back on USB.
        board.gcs.clear();
        board.run(2 * SECOND);
        EXPECT_GE(board.gcs.count(MAVLINK_MSG_ID_HEARTBEAT), 1u);
    }));
}

// DO_SET_SERVO and DO_REPEAT_SERVO on an output of its own; the relay commands on the
// GPIO line of output 6.
TEST(VehicleDeviceTools, ServoAndRelayCommands)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.set_params({{"SERVO7_FUNCTION", 28}, {"SERVO6_FUNCTION", -1}, {"RELAY1_FUNCTION", 1},
                          {"RELAY1_PIN", 55}});
        // The settings are for the next boot; these three seconds let them be saved before the
        // process ends.
        board.run(3 * SECOND);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.world.faults().radio_lost = true;
        board.start();
        // The probes count outputs from 0, so pulse(6) is output 7, the one the commands below
        // address.
        const sim::outputs::OutputProbes &probes = board.attached->probes();
        EXPECT_EQ(result_of(board, command_long(183, {7, 1700})), MAV_RESULT_ACCEPTED);
        board.run(100 * MS);
        EXPECT_EQ(probes.pulse(6).width_us, 1700);
        // A motor's output is not the ground station's.
        EXPECT_EQ(result_of(board, command_long(183, {1, 1700})), MAV_RESULT_FAILED);
        // Two cycles between 1200 and the trim, 0.4 s each way.
        EXPECT_EQ(result_of(board, command_long(184, {7, 1200, 2, 0.8f})), MAV_RESULT_ACCEPTED);
        std::vector<double> widths = {probes.pulse(6).width_us};
        for (int i = 0; i < 20; i++) {
            board.run(100 * MS);
            widths.push_back(probes.pulse(6).width_us);
        }
        int changes = 0;
        // The widths should go 1200, 1500, 1200, 1500, which makes three changes in 1.6 s. The
        // step from 1700 to 1200 came before the first sample and is not counted. Twenty samples
        // 100 ms apart cover two seconds, with about four in each 0.4 s half.
        for (size_t i = 1; i < widths.size(); i++) {
            changes += widths[i] != widths[i - 1] ? 1 : 0;
        }
        EXPECT_EQ(widths.front(), 1200.0) << ::testing::PrintToString(widths);
        EXPECT_EQ(changes, 3) << ::testing::PrintToString(widths);
        EXPECT_EQ(widths.back(), 1500.0) << ::testing::PrintToString(widths);

        const auto line = [&] {
            // Neither of the levels a line can have, so a read that did not take place cannot pass
            // for one.
            uint8_t level = 0xFF;
            board.in_loop([&] { level = hal.gpio->read(55); });
            return level;
        };
        // The command counts relays from 0: relay 0 is the one set up by the RELAY1 parameters.
        // Relay 3 below has no pin set.
        EXPECT_EQ(result_of(board, command_long(181, {0, 1})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(line(), 1);
        EXPECT_EQ(result_of(board, command_long(181, {0, 0})), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(line(), 0);
        EXPECT_EQ(result_of(board, command_long(181, {3, 1})), MAV_RESULT_FAILED) << "a relay without a pin";
        uint8_t last = line();
        // Sent without waiting for the answer, so that no change of the line is missed before
        // sampling starts. Three cycles of 0.2 s make six changes 0.1 s apart. Each pass takes
        // about 60 ms, 50 here and at least 10 in line(), which is short enough to see both
        // halves, and 30 passes outlast the 0.6 s.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_COMMAND_LONG, command_long(182, {0, 3, 0.2f}));
        changes = 0;
        for (int i = 0; i < 30; i++) {
            board.run(50 * MS);
            const uint8_t now = line();
            changes += now != last ? 1 : 0;
            last = now;
        }
        EXPECT_EQ(changes, 6);
    }));
}

// Vision, motion capture and odometry reach visual odometry: times of a companion
// computer whose clock runs 1000 s ahead placed at their arrival, the errors from the
// covariance (none given: 0, which visual odometry raises to its floor), odometry only in
// the frames visual odometry knows.
TEST_F(VehicleCard, VisionAndOdometryReachVisualOdometry)
{
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), card_options());
        board.start();
        board.set_params({{"VISO_TYPE", 1}, {"LOG_DISARMED", 1}});
        // Leaves time for the parameters to be saved. Visual odometry is then set up by the next
        // boot, which also logs while disarmed from its start.
        board.run(3 * SECOND);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path(), card_options());
        board.world.faults().radio_lost = true;
        board.start();
        board.run(2 * SECOND);
        constexpr uint64_t AHEAD_US = 1000 * SECOND;
        std::vector<uint64_t> sent_at_us;
        // The covariance is taken as a reference to an array of 21, so sizeof(cov) below is that
        // of the whole array and not of a pointer.
        const auto vision = [&](const float (&cov)[21], bool mavlink1) {
            mavlink_vision_position_estimate_t v{};
            v.usec = board.now() + AHEAD_US;
            v.x = 1.5f;
            v.y = -2.0f;
            v.z = -0.5f;
            memcpy(v.covariance, cov, sizeof(cov));
            v.reset_counter = 3;
            // Entry i belongs to the i-th vision message and so to the i-th VISP record; the
            // checks on the log pair them by index.
            sent_at_us.push_back(board.now());
            board.companion.send_bytes(board.now(),
                                       board.companion.frame(MAVLINK_MSG_ID_VISION_POSITION_ESTIMATE, &v, mavlink1));
            board.run(50 * MS);
        };
        float cov[21] = {};
        // The covariance is the upper triangle of a 6 by 6 matrix, row by row, so its diagonal
        // lies at 0, 6, 11, 15, 18 and 20. The error expected is the cube root of the sum of three
        // squares: 3 * 2.0 * 2.0 = 12 for position and 3 * 0.5 * 0.5 = 0.75 for angle.
        cov[0] = cov[6] = cov[11] = 2.0f;      // position: cube root of 12
        cov[15] = cov[18] = cov[20] = 0.5f;    // angle: cube root of 0.75
        // Ten alike messages 50 ms apart give the correction of the companion's clock time to
        // settle before the tenth is checked.
        for (int i = 0; i < 10; i++) {
            vision(cov, false);
        }
        float none[21] = {};
        // NAN in the first element says that the covariance is unknown, which is different from a
        // covariance of zeros.
        none[0] = NAN;
        vision(none, false);
        vision(cov, true);  // MAVLink 1 carries no covariance

        // Sent twice. The first, in LOCAL_NED, must leave no trace in the log; the second, in
        // LOCAL_FRD, must be taken.
        mavlink_odometry_t odometry{};
        odometry.time_usec = board.now() + AHEAD_US;
        odometry.q[0] = 1;
        odometry.x = 4.0f;
        odometry.vx = 1.0f;
        odometry.frame_id = 1;  // LOCAL_NED
        odometry.child_frame_id = 12;
        board.companion.send(board.now(), MAVLINK_MSG_ID_ODOMETRY, odometry);
        board.run(50 * MS);
        odometry.frame_id = 20;  // LOCAL_FRD
        odometry.pose_covariance[0] = NAN;
        odometry.quality = 80;
        board.companion.send(board.now(), MAVLINK_MSG_ID_ODOMETRY, odometry);
        board.run(50 * MS);
        mavlink_att_pos_mocap_t mocap{};
        mocap.time_usec = board.now() + AHEAD_US;
        mocap.q[0] = 1;
        mocap.x = 7.0f;
        board.companion.send(board.now(), MAVLINK_MSG_ID_ATT_POS_MOCAP, mocap);
        board.run(SECOND);
        board.set_params({{"LOG_DISARMED", 0}});
        board.run(2 * SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(board.card_image));
        const std::vector<Record> visp = records(log, "VISP");
        // Ten vision messages with a covariance, one with an unknown one, one over MAVLink 1, the
        // LOCAL_FRD odometry and the motion capture: 10 + 1 + 1 + 1 + 1 = 14. The LOCAL_NED
        // odometry would have made it 15.
        ASSERT_EQ(visp.size(), 14u);
        for (size_t i = 0; i < 12; i++) {
            EXPECT_FLOAT_EQ(float(visp[i]["PX"].d), 1.5f) << i;
            EXPECT_EQ(visp[i]["Rst"].u, i == 11 ? 0u : 3u) << "MAVLink 1 has no reset counter either, " << i;
            // The remote time is logged as it came, still 1000 s ahead; the corrected time is a
            // separate field, checked below.
            EXPECT_EQ(visp[i]["RTimeUS"].u, sent_at_us[i] + AHEAD_US) << i;
        }
        // Once the lag correction has converged, each pose is placed at its arrival.
        const double corrected_ms = double(visp[9]["CTimeMS"].u);
        EXPECT_NEAR(corrected_ms, double(sent_at_us[9]) / 1000.0, 5.0);
        EXPECT_NEAR(visp[0]["PErr"].d, cbrt(12.0), 1e-4);
        EXPECT_NEAR(visp[0]["AErr"].d, cbrt(0.75), 1e-4);
        // The motion capture message was sent with a covariance of zeros, so its error is the
        // floor as well. Comparing with it avoids writing the floor's value into the test.
        for (size_t i : {10, 11}) {
            EXPECT_FLOAT_EQ(float(visp[i]["PErr"].d), float(visp[13]["PErr"].d)) << "the floor, " << i;
        }
        EXPECT_FLOAT_EQ(float(visp[12]["PX"].d), 4.0f) << "the LOCAL_FRD odometry";
        EXPECT_EQ(visp[12]["Q"].i, 80);
        EXPECT_FLOAT_EQ(float(visp[13]["PX"].d), 7.0f) << "the motion capture";
        const std::vector<Record> visv = records(log, "VISV");
        // One velocity, from the odometry that was accepted; a second record would mean that the
        // LOCAL_NED one got through.
        ASSERT_EQ(visv.size(), 1u);
        EXPECT_FLOAT_EQ(float(visv[0]["VX"].d), 1.0f);
    }));
}

// Home and origin on request once home is set; an origin from a ground station is taken
// only while the estimator has none (here without GPS), and told back at once. SET_MODE's
// safety form.
TEST(VehicleCommands, OriginHomeAndTheSafetyForm)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.world.faults().radio_lost = true;
        board.start();
        EXPECT_EQ(result_of(board, command_long(410, {})), MAV_RESULT_FAILED) << "no home yet";
        ASSERT_TRUE(board.run_until([&] { return raviri.ahrs.home_is_set(); }, 60 * SECOND));
        EXPECT_EQ(result_of(board, command_long(410, {})), MAV_RESULT_ACCEPTED);
        const auto home = board.gcs.all<mavlink_home_position_t>(MAVLINK_MSG_ID_HOME_POSITION);
        ASSERT_EQ(home.size(), 1u);
        EXPECT_EQ(home[0].latitude, raviri.ahrs.get_home().lat);
        // The vehicle keeps altitudes in centimetres and the message carries millimetres, hence
        // the factor of 10, here and for the origin.
        EXPECT_EQ(home[0].altitude, raviri.ahrs.get_home().alt * 10);
        // NAN in the quaternion says that no orientation is given for home, while the local
        // position is filled in.
        EXPECT_TRUE(isnan(home[0].q[0]));
        EXPECT_TRUE(isfinite(home[0].x));
        // The one request for home brings the origin along too.
        const auto origins = board.gcs.all<mavlink_gps_global_origin_t>(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN);
        ASSERT_EQ(origins.size(), 1u);
        Location origin;
        ASSERT_TRUE(raviri.ahrs.get_origin(origin));
        EXPECT_EQ(origins[0].latitude, origin.lat);
        EXPECT_EQ(origins[0].altitude, origin.alt * 10);

        // The estimator has its origin: another is not taken.
        mavlink_set_gps_global_origin_t set_origin{};
        set_origin.target_system = VEHICLE_SYSID;
        // 1000 units of 1e-7 degree, about 11 m to the north, so it is clearly not the origin
        // already in use.
        set_origin.latitude = origin.lat + 1000;
        set_origin.longitude = origin.lng;
        board.gcs.clear();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SET_GPS_GLOBAL_ORIGIN, set_origin);
        board.run(50 * MS);
        // An origin that is taken is told back at once, as the second boot shows, so silence means
        // that this one was refused.
        EXPECT_EQ(board.gcs.count(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN), 0u);

        // SET_MODE with the safety flag alone: custom mode 0 turns the safety off.
        mavlink_set_mode_t set{};
        set.target_system = VEHICLE_SYSID;
        set.base_mode = 128;
        set.custom_mode = 0;
        board.gcs.clear();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SET_MODE, set);
        board.run(50 * MS);
        const auto acks = board.gcs.all<mavlink_command_ack_t>(MAVLINK_MSG_ID_COMMAND_ACK);
        ASSERT_EQ(acks.size(), 1u);
        // SET_MODE is a message and not a command, so its acknowledgement carries the message's
        // id, 11, in the command field.
        EXPECT_EQ(acks[0].command, 11);
        EXPECT_EQ(acks[0].result, MAV_RESULT_ACCEPTED);
        NV_HAL::Util::safety_state safety = NV_HAL::Util::SAFETY_NONE;
        board.in_loop([&] { safety = hal.util->safety_switch_state(); });
        EXPECT_NE(safety, NV_HAL::Util::SAFETY_DISARMED);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.world.faults().radio_lost = true;
        // Set before the start, so that GPS never gives the estimator an origin of its own.
        board.world.faults().gps_lost = true;
        board.start();
        board.set_params({{"EK3_SRC1_POSXY", 0}});
        // The origin is for EKF3 to take, so it is sent only once that estimator is the active
        // one.
        ASSERT_TRUE(board.run_until([&] { return raviri.ahrs.active_EKF_type() == NV_AHRS::EKFType::THREE; },
                                    30 * SECOND));
        mavlink_set_gps_global_origin_t origin{};
        origin.target_system = VEHICLE_SYSID;
        origin.latitude = -353632610;
        origin.longitude = 1491652370;
        origin.altitude = 584090;  // mm
        board.gcs.clear();
        board.gcs.send(board.now(), MAVLINK_MSG_ID_SET_GPS_GLOBAL_ORIGIN, origin);
        board.run(50 * MS);
        const auto told = board.gcs.all<mavlink_gps_global_origin_t>(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].latitude, origin.latitude);
        EXPECT_EQ(told[0].longitude, origin.longitude);
        // 584090 mm is 58409 cm exactly, so the altitude survives being kept in centimetres. A
        // value not divisible by 10 would come back rounded.
        EXPECT_EQ(told[0].altitude, 584090);
    }));
}

}  // namespace
