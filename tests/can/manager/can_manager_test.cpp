// The CAN manager on the vehicle: the port off, the text log, a CAN sensor as
// the port's driver, and frames forwarded between the bus and a ground station on
// serial 0, with a scripted node on the virtual bus.
#include "can/manager/can_manager.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "can/multican/multican.h"
#include "core/common/expanding_string.h"
#include "gcs/gcs.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/bxcan_model.h"
#include "sensors/rangefinder/rangefinder.h"
#include "sim/can/bus.h"
#include "sim/can/scripted_node.h"
#include "tests/sensors/rangefinder/rangefinder_reading.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/can/can_board.h"

namespace {

using namespace vehicle_test;
using namespace can_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// The ids a forwarded frame must be addressed to, being those of the ground station that asks for
// forwarding; the forwarding test compares the frame's target fields with them.
constexpr uint8_t GCS_SYSID = 255;
constexpr uint8_t GCS_COMPID = 190;

// Each STATUSTEXT message becomes one entry. The message's text field has no terminating null when
// the text fills it, so strnlen stops at the field's size instead of reading past it.
std::vector<std::string> status_texts(const Peer &peer)
{
    std::vector<std::string> texts;
    for (const mavlink_statustext_t &t : peer.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
        texts.emplace_back(t.text, strnlen(t.text, sizeof(t.text)));
    }
    return texts;
}

// No parameters are stored here, so the port stays at its default, off. The driver, its type and
// the log are then read with nothing behind them, and each must give an empty answer.
TEST(CanManager, APortThatIsOffHasNoInterfaceAndNoLog)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        CanBoard can(dir.path());
        can.start();
        EXPECT_EQ(hal.can[0], nullptr);
        EXPECT_EQ(NV::can().get_driver(0), nullptr);
        EXPECT_EQ(NV::can().get_driver_type(0), NV_CAN::Protocol::None);
        EXPECT_EQ(can.can_log(), "");
        // Time for status texts still on their way to reach the ground station before they are
        // collected.
        can.board.run(100 * MS);
        const std::vector<std::string> texts = status_texts(can.board.gcs);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Log buffer not available"), texts.end()) << ::testing::PrintToString(texts);
        // The same request is accepted in the forwarding test, where the port has a driver.
        EXPECT_EQ(can.command(MAV_CMD_CAN_FORWARD, 1), MAV_RESULT_FAILED) << "no interface to forward";
    }));
}

// A raw-CAN rangefinder is the port's driver: it reads the bus in its own thread, and
// every other sensor driver's callback comes before it, the newest first.
TEST(CanManager, ACanSensorIsThePortsDriver)
{
    TempDir dir;
    // Log level 4 lets INFO lines through, which the log check at the end of the test needs.
    // Protocol 7 is the one that reads back as USD1 below.
    store_params(dir.path(), {{"CAN_P1_DRIVER", 1}, {"CAN_D1_PROTOCOL", 7}, {"CAN_LOGLEVEL", 4},
                              {"RNGFND1_TYPE", float(RangeFinder::Type::USD1_CAN)}});
    EXPECT_TRUE(in_fresh_process([&] {
        CanBoard can(dir.path());
        can.start();
        // ASSERT leaves the lambda on failure, so the next line never dereferences a null
        // interface.
        ASSERT_NE(hal.can[0], nullptr);
        EXPECT_TRUE(hal.can[0]->is_initialized());
        EXPECT_EQ(NV::can().get_driver_type(0), NV_CAN::Protocol::USD1);
        EXPECT_NE(NV::can().get_driver(0), nullptr);

        // The distance is in centimetres, high byte first: 0x01F4 is 500, read as 5.0 m.
        can.from_node(0x123, false, {0x01, 0xF4});
        can.board.run(200 * MS);
        EXPECT_FLOAT_EQ(rangefinder_test::reading(0).distance_m, 5.0f);

        std::vector<std::string> order;
        bool on_main_thread = true;
        // Makes a callback that notes its name and returns `take`: true keeps the frame, false
        // passes it to the next callback. The name and the flag are captured by value because they
        // are gone once this outer lambda returns; the order and the thread flag are shared by
        // reference. The flag can only go from true to false.
        auto callback = [&](const char *name, bool take) {
            return [&order, &on_main_thread, name, take](NV_HAL::CANFrame &) {
                order.push_back(name);
                on_main_thread = on_main_thread && hal.scheduler->in_main_thread();
                return take;
            };
        };
        // ForwardCallback binds a member function known at compile time to an object's address, so
        // this struct gives the std::function a member to bind.
        struct Sensor {
            std::function<bool(NV_HAL::CANFrame &)> fn;
            bool call(NV_HAL::CANFrame &f) { return fn(f); }
        };
        Sensor older{callback("older", true)};
        Sensor newer{callback("newer", false)};
        // The callbacks hold the addresses of the two sensors, so these objects must not outlive
        // them. Declared after the sensors, they are also destroyed first if the test leaves
        // early.
        std::unique_ptr<MultiCAN> first, second;
        can.on_firmware([&] {
            first = std::make_unique<MultiCAN>(MultiCAN::ForwardCallback::bind<Sensor, &Sensor::call>(&older),
                                               NV_CAN::Protocol::USD1, "older");
            second = std::make_unique<MultiCAN>(MultiCAN::ForwardCallback::bind<Sensor, &Sensor::call>(&newer),
                                                NV_CAN::Protocol::USD1, "newer");
        });
        // The newer callback declines and the older one takes the frame, so each runs once. In the
        // first frame's encoding these bytes are 0x0200 = 512, or 5.12 m, so a reading still at
        // 5.0 shows that the frame stopped before the rangefinder.
        can.from_node(0x124, false, {0x02, 0x00});
        EXPECT_EQ(order, (std::vector<std::string>{"newer", "older"})) << "the older one took it";
        EXPECT_FALSE(on_main_thread);
        EXPECT_FLOAT_EQ(rangefinder_test::reading(0).distance_m, 5.0f) << "the rangefinder never saw it";

        const std::string log = can.can_log();
        // A log line is a newline, the tag, the level and the text, so a match from the newline
        // covers the whole prefix. The failure to register "older" is expected: the port already
        // has its driver, yet the callbacks above still got the frame.
        for (const char *line : {"\nCANMGR INFO :CAN Interface 1 initialized well",
                                 "\nCANMGR INFO :Adding Interface 1 to Driver 1", "\nusd1 INFO :usd1: constructed",
                                 "\nusd1 INFO :init done", "\nolder ERROR :Failed to register CANSensor older"}) {
            EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
        }
        // Removed through on_firmware, as they were made, while the sensors they point to still
        // exist.
        can.on_firmware([&] {
            first.reset();
            second.reset();
        });
    }));
}

// The log keeps what its level lets through with the level's prefix, and starts again
// from its beginning when a line may not fit.
TEST(CanManager, TheTextLogWraps)
{
    TempDir dir;
    // Level 2 passes errors and warnings and drops INFO, which is why "hidden" must not show up
    // below.
    store_params(dir.path(), {{"CAN_LOGLEVEL", 2}});
    EXPECT_TRUE(in_fresh_process([&] {
        CanBoard can(dir.path());
        can.start();
        EXPECT_EQ(can.can_log(), "") << "the port is off: nothing logged yet";
        NV_CANManager &m = NV::can();
        m.log_text(NV_CANManager::LOG_ERROR, "T", "e%d", 1);
        m.log_text(NV_CANManager::LOG_WARNING, "T", "w");
        m.log_text(NV_CANManager::LOG_INFO, "T", "hidden");
        EXPECT_EQ(can.can_log(), "\nT ERROR :e1\nT WARN :w");
        const std::string filler(990, 'x');
        m.log_text(NV_CANManager::LOG_ERROR, "T", "%s", filler.c_str());
        // The first two lines take 12 and 10 characters, 22 together. The third adds a 10
        // character prefix, "\nT ERROR :", and 990 of filler, which makes 1022 in all.
        EXPECT_EQ(can.can_log().size(), 22 + 10 + 990u);
        m.log_text(NV_CANManager::LOG_ERROR, "TAG", "a longer line that may not fit: %s", "so the log starts over");
        // The earlier 1022 characters are gone as a whole: the log holds just the new line, not a
        // mixture of old and new text.
        EXPECT_EQ(can.can_log(), "\nTAG ERROR :a longer line that may not fit: so the log starts over");
        m.log_text(NV_CANManager::LOG_ERROR, "T", "%s", std::string(2000, 'y').c_str());
        EXPECT_EQ(can.can_log().size(), NV_CANManager::LOG_BUFFER_SIZE - 1) << "cut at the buffer's end";
    }));
}

// Builds a filter change for the vehicle. At most 16 ids are copied, as many as the message holds,
// but num_ids keeps the full count: 17 ids give a message that claims 17, which the vehicle has to
// refuse. The bus counts from 1 here, unlike in a CAN frame message.
mavlink_can_filter_modify_t filter(uint8_t operation, std::vector<uint16_t> ids, uint8_t bus = 1)
{
    mavlink_can_filter_modify_t f{};
    f.target_system = VEHICLE_SYSID;
    f.target_component = 1;
    f.bus = bus;
    f.operation = operation;
    f.num_ids = uint8_t(ids.size());
    memcpy(f.ids, ids.data(), std::min<size_t>(ids.size(), 16) * sizeof(uint16_t));
    return f;
}

// The bus counts from 0 in this message, so 0 is the first port. The three data bytes differ so
// that a lost or shifted byte shows.
mavlink_can_frame_t gcs_frame(uint32_t id, uint8_t bus)
{
    mavlink_can_frame_t f{};
    f.target_system = VEHICLE_SYSID;
    f.target_component = 1;
    f.bus = bus;
    f.id = id;
    f.len = 3;
    f.data[0] = 0xA1;
    f.data[1] = 0xB2;
    f.data[2] = 0xC3;
    return f;
}

// Frames forwarded to the ground station that asked, through the id filter, and frames
// from it onto the bus; forwarding ends 5 s after the last request.
TEST(CanManager, FramesForwardedBetweenTheBusAndAGroundStation)
{
    TempDir dir;
    store_params(dir.path(), {{"CAN_P1_DRIVER", 1}, {"CAN_D1_PROTOCOL", 7},
                              {"RNGFND1_TYPE", float(RangeFinder::Type::USD1_CAN)}});
    EXPECT_TRUE(in_fresh_process([&] {
        CanBoard can(dir.path());
        can.start();
        for (float bus : {2.0f, -1.0f}) {
            EXPECT_EQ(can.command(MAV_CMD_CAN_FORWARD, bus), MAV_RESULT_FAILED) << bus;
        }
        EXPECT_EQ(can.command(MAV_CMD_CAN_FORWARD, 0), MAV_RESULT_ACCEPTED) << "stopping is always taken";
        can.from_node(0x123, false, {1, 2});
        EXPECT_TRUE(can.forwarded().empty());

        EXPECT_EQ(can.command(MAV_CMD_CAN_FORWARD, 1), MAV_RESULT_ACCEPTED);
        can.from_node(0x123, false, {1, 2});
        // Checked with ASSERT because the next line indexes the list.
        ASSERT_EQ(can.forwarded().size(), 1u);
        const mavlink_can_frame_t f = can.forwarded()[0];
        EXPECT_EQ(f.id, 0x123u);
        EXPECT_EQ(f.bus, 0);
        EXPECT_EQ(f.len, 2);
        EXPECT_EQ(f.data[1], 2);
        EXPECT_EQ(f.target_system, GCS_SYSID);
        EXPECT_EQ(f.target_component, GCS_COMPID);

        // The filter's ids: message types, the service type of a service frame, 0 for an
        // anonymous sender.
        struct Probe {
            const char *name;
            uint32_t id;
        };
        // In a 29-bit DroneCAN id the low seven bits are the sender and bit 7 marks a service.
        // 0x10010005 is message type 0x0100 from node 5; 0x10010A85 has bit 7 set, so its type is
        // the byte 0x01; 0x10123400 has sender 0, so filter id 0 stands for it whatever its type
        // bits.
        const Probe probes[] = {
            {"type 0x100", 0x10010005}, {"type 0x200", 0x10020005}, {"type 0x300", 0x10030005},
            {"service 1", 0x10010A85},  {"anonymous", 0x10123400},
        };
        // Sends each probe and returns the names of those forwarded, in the order of the table
        // above. Clearing before each probe keeps an earlier probe's frame from counting for this
        // one.
        auto passing = [&] {
            std::vector<std::string> names;
            for (const Probe &p : probes) {
                can.board.gcs.clear();
                can.from_node(p.id, true, {7});
                if (!can.forwarded().empty()) {
                    names.push_back(p.name);
                }
            }
            return names;
        };
        using Names = std::vector<std::string>;
        struct Step {
            const char *name;
            mavlink_can_filter_modify_t change;
            Names passing;
        };
        // The steps build on each other: the filter is {0x200, 0x100}, gains 0x300, then loses
        // 0x100, and the two refused changes leave it alone. Repeated and unknown ids do no harm.
        // Removing 0 and 1 must also clear the doubled 1, since any id left would keep the filter
        // active.
        const Step steps[] = {
            {"replace", filter(0, {0x200, 0x100}), {"type 0x100", "type 0x200"}},
            {"add", filter(1, {0x300, 0x100}), {"type 0x100", "type 0x200", "type 0x300"}},
            {"remove", filter(2, {0x100, 0x999}), {"type 0x200", "type 0x300"}},
            {"17 ids refused", filter(0, std::vector<uint16_t>(17, 1)), {"type 0x200", "type 0x300"}},
            {"another bus refused", filter(0, {1}, 2), {"type 0x200", "type 0x300"}},
            {"replace with service and anonymous ids", filter(0, {1, 0, 1}), {"service 1", "anonymous"}},
            {"removing the last: every frame", filter(2, {0, 1}),
             {"type 0x100", "type 0x200", "type 0x300", "service 1", "anonymous"}},
        };
        for (const Step &step : steps) {
            can.board.gcs.send(can.board.now(), MAVLINK_MSG_ID_CAN_FILTER_MODIFY, step.change);
            can.board.run(20 * MS);
            EXPECT_EQ(passing(), step.passing) << step.name;
        }

        // From the ground station onto the bus, not forwarded back; bus 1 names no bus.
        can.board.gcs.clear();
        can.board.gcs.send(can.board.now(), MAVLINK_MSG_ID_CAN_FRAME, gcs_frame(0x7E0, 0));
        can.board.gcs.send(can.board.now(), MAVLINK_MSG_ID_CAN_FRAME, gcs_frame(0x7E1, 1));
        can.board.run(50 * MS);
        std::vector<uint32_t> on_bus;
        // The list is compared whole, so the frame for bus 1 may not appear on the bus under any
        // id.
        for (const auto &r : can.node.received_frames()) {
            on_bus.push_back(r.frame.id);
            if (r.frame.id == 0x7E0) {
                EXPECT_EQ(r.frame.dlc, 3);
                EXPECT_EQ(r.frame.data[2], 0xC3);
            }
        }
        EXPECT_EQ(on_bus, std::vector<uint32_t>{0x7E0});
        EXPECT_TRUE(can.forwarded().empty());

        // Without a new request, forwarding stops once 5 s have passed, at the check made
        // every 101 frames.
        EXPECT_EQ(can.command(MAV_CMD_CAN_FORWARD, 1), MAV_RESULT_ACCEPTED);
        // Read after the command was answered, so slightly later than the request itself; the
        // lower limit of 4.9 s leaves room for that.
        const uint64_t request_us = can.board.now();
        uint64_t last_forwarded_us = 0;
        // The loop relies on from_node moving the board's clock on. It keeps the bus busy for 7 s
        // and notes when the count of forwarded frames last grew.
        while (can.board.now() < request_us + 7 * SECOND) {
            const size_t before = can.forwarded().size();
            can.from_node(0x321, false, {3});
            if (can.forwarded().size() > before) {
                last_forwarded_us = can.board.now();
            }
        }
        EXPECT_GT(last_forwarded_us, request_us + 4900 * MS);
        EXPECT_LT(last_forwarded_us, request_us + 5000 * MS + 101 * 20 * MS + 100 * MS);
        EXPECT_LT(last_forwarded_us, can.board.now() - SECOND) << "nothing in the last second";
    }));
}

TEST(CanManager, AFrameTheLinkHasNoRoomForIsCountedAndDropped)
{
    TempDir dir;
    store_params(dir.path(), {{"CAN_P1_DRIVER", 1}, {"CAN_D1_PROTOCOL", 7},
                              {"RNGFND1_TYPE", float(RangeFinder::Type::USD1_CAN)}});
    EXPECT_TRUE(in_fresh_process([&] {
        CanBoard can(dir.path());
        can.start();
        // The companion computer on serial 1 (57600 baud) asks for the frames.
        mavlink_command_long_t c{};
        c.target_system = VEHICLE_SYSID;
        c.target_component = 1;
        c.command = MAV_CMD_CAN_FORWARD;
        c.param1 = 1;
        // Sent on the companion's own link, because the frames go back to whoever asked and this
        // slow line is the one to overfill.
        can.board.companion.send(can.board.now(), MAVLINK_MSG_ID_COMMAND_LONG, c);
        can.board.run(100 * MS);
        // The counter is compared before and after, as messages dropped earlier may already have
        // been counted.
        uint16_t before = 0;
        can.on_firmware([&] { before = gcs().chan(1)->out_of_space_count(); });
        // A second of a busy bus: far more frames than the line carries.
        sim::can::Frame f;
        f.id = 0x456;
        f.dlc = 8;
        for (int i = 0; i < 3000; i++) {
            can.node.send(f);
        }
        can.board.run(SECOND);
        uint16_t after = 0;
        can.on_firmware([&] { after = gcs().chan(1)->out_of_space_count(); });
        const size_t forwarded = can.board.companion.all<mavlink_can_frame_t>(MAVLINK_MSG_ID_CAN_FRAME).size();
        // At ten bits a byte, 57600 baud carries 5760 bytes a second. A forwarded frame takes 20
        // to 28 bytes as a MAVLink 2 message, so between 200 and 290 of the 3000 fit in the
        // second, well inside both limits.
        EXPECT_GT(forwarded, 50u);
        EXPECT_LT(forwarded, 1000u);
        EXPECT_GT(after - before, 100) << "each frame without room is counted";
    }));
}

}  // namespace
