// The DroneCAN node's traffic with the simulated nodes beyond the ESC commands: actuator
// commands, notification state, hardpoints, lights and beeps, ESC status, log messages,
// other nodes' parameters and the 11-bit sensor driver beside the node.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "can/manager/can_sensor.h"
#include "core/param/param.h"
#include "io/esc_telem/esc_telem.h"
#include "io/notify/notify.h"
#include "io/srv_channel/srv_channels.h"
#include "tests/can/dronecan/dronecan_board.h"

namespace {

using namespace dronecan_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using sim::can::DroneCanPeer;

// Drives the node from both sides: firmware state is changed through on_firmware() and the
// resulting broadcasts are read back, or simulated nodes send and the firmware's stores are read.
// The tests run their boards in fresh processes, with the parameters stored before the board is
// built. A broadcast check usually lets the board settle first, notes the time and counts only
// what arrives after it. The callback structs record what the node reports, and the tests poll
// their counters while the board runs.
void set_param(DroneCanBoard &can, const char *name, float value)
{
    // A failed assertion leaves only the lambda, so the failure is recorded but the calling test
    // goes on.
    can.on_firmware([&] { ASSERT_TRUE(NV_Param::set_and_save_by_name(name, value)); });
}

TEST(DroneCANMessages, SixteenServosTakeTwoArrayCommands)
{
    TempDir dir;
    store_params(dir.path(), node_params({{"BRD_SAFETY_DEFLT", 0}}));
    // 0xFFFF selects outputs 1 to 16, one more than a 15-entry array command holds.
    store_params(dir.path(), {{"CAN_D1_UC_SRV_BM", 0xFFFF}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        sim::can::DroneCanActuatorNode actuators(can.bus, 41, unique_id(6));
        can.start();
        // Each output at its own pulse, 1000 to 1900 us, the motors' among them.
        can.board.leave_motor_outputs_to_test();
        can.on_firmware([] {
            for (uint8_t i = 0; i < 16; i++) {
                SRV_Channels::srv_channel(i)->set_output_pwm(uint16_t(1000 + 60 * i));
            }
        });
        for (const bool pwm : {false, true}) {
            // 16 is option bit 4. With it the commands carry the pulse in microseconds, without it
            // a value scaled to -1 to 1.
            set_param(can, "CAN_D1_UC_OPTION", pwm ? 16 : 0);
            // The settling time keeps messages built under the previous option out of the counted
            // window.
            can.board.run(100 * MS);
            const uint64_t since = can.board.now();
            can.board.run(SECOND);
            const auto cmds = can.broadcasts<uavcan_equipment_actuator_ArrayCommand>(since);
            // 50 Hz, two messages each time: 15 outputs and the 16th.
            ASSERT_GE(cmds.size(), 90u);
            EXPECT_LE(cmds.size(), 104u);
            // The last two messages are taken as one pair: the 15 outputs first, then the 16th.
            // The size check above keeps the index valid, and the two length checks below fail if
            // the window ended between the halves.
            const auto &a = cmds[cmds.size() - 2].second;
            const auto &b = cmds.back().second;
            ASSERT_EQ(a.commands.len, 15);
            ASSERT_EQ(b.commands.len, 1);
            EXPECT_EQ(a.commands.data[0].actuator_id, 1);
            EXPECT_EQ(a.commands.data[14].actuator_id, 15);
            EXPECT_EQ(b.commands.data[0].actuator_id, 16);
            // Output 16 is held at 1000 + 60 * 15 = 1900 us, which scales to 900 / 500 - 1 = 0.8.
            EXPECT_NEAR(b.commands.data[0].command_value, pwm ? 1900.0f : 0.8f, 0.01f);
            for (uint8_t i = 0; i < 15; i++) {
                const uavcan_equipment_actuator_Command &c = a.commands.data[i];
                const float pulse = float(1000 + 60 * i);
                EXPECT_EQ(c.command_type, pwm ? 4 : 0) << int(i);
                // For i = 5 the pulse is 1300 us, so the scaled command is 300 / 500 - 1 = -0.4.
                // The tolerance follows the unit: half a microsecond for pulses, 0.01 for scaled
                // values.
                EXPECT_NEAR(c.command_value, pwm ? pulse : (pulse - 1000.0f) / 500.0f - 1.0f, pwm ? 0.5f : 0.01f);
            }
        }
        EXPECT_EQ(actuators.commands().size(), 16u);
    }));
}

TEST(DroneCANMessages, NotifyStateCarriesTheFlagsAndTheHeading)
{
    struct Heading {
        float yaw_deg;
        uint16_t field;
    };
    // Whole degrees of 360 - yaw, not wrapped.
    for (const Heading &h : {Heading{10.7f, 34900}, Heading{-10.5f, 37000}, Heading{0.0f, 36000}, Heading{179.5f, 18000}}) {
        // A yaw of 10.7 gives 349.3, cut to 349 and sent as 34900. A yaw of -10.5 gives 370.5 and
        // so 37000, more than a full turn, which still fits the 16-bit field.
        EXPECT_EQ(NV_DroneCAN_Node::notify_heading(h.yaw_deg), h.field) << h.yaw_deg;
    }
    TempDir dir;
    store_params(dir.path(), node_params());
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        can.start();
        can.on_firmware([] {
            NV_Notify::flags.armed = true;
            NV_Notify::flags.battery_failsafe = true;
            NV_Notify::flags.parachute_released = true;
        });
        can.board.run(100 * MS);
        uint64_t since = can.board.now();
        can.board.run(SECOND);
        const auto states = can.broadcasts<norvane_indication_NotifyState>(since);
        // About 20 messages a second are expected, with one to spare either way for where the
        // window falls.
        EXPECT_GE(states.size(), 19u);
        EXPECT_LE(states.size(), 21u);
        ASSERT_FALSE(states.empty());
        const norvane_indication_NotifyState &s = states.back().second;
        // Three flags were set, so three bits must be there together. The mask leaves the other
        // state bits free to vary, and only bit 7 is also held to zero.
        EXPECT_EQ(s.vehicle_state & ((1ULL << 1) | (1ULL << 8) | (1ULL << 10)), (1ULL << 1) | (1ULL << 8) | (1ULL << 10));
        EXPECT_EQ(s.vehicle_state & (1ULL << 7), 0u);
        EXPECT_EQ(s.aux_data_type, 0);
        // Two bytes are the size of the 16-bit heading field tested above.
        ASSERT_EQ(s.aux_data.len, 2);
        can.on_firmware([] { NV_Notify::flags.armed = false; });

        set_param(can, "CAN_D1_UC_NTF_RT", 0);
        // Messages already on their way when the rate became 0 must pass before the window opens,
        // as it has to be completely empty.
        can.board.run(100 * MS);
        since = can.board.now();
        can.board.run(SECOND);
        EXPECT_TRUE(can.broadcasts<norvane_indication_NotifyState>(since).empty());
    }));
}

TEST(DroneCANMessages, HardpointsLightsAndBeeps)
{
    TempDir dir;
    // Relay pin 1003 is expected on the bus as hardpoint 3.
    store_params(dir.path(), node_params({{"RELAY1_FUNCTION", 1}, {"RELAY1_PIN", 1003}, {"NTF_LED_TYPES", 32},
                                          {"NTF_BUZZ_TYPES", 4}}));
    // A rate of 10 a second gives the 9 to 11 commands counted in the one-second window.
    store_params(dir.path(), {{"CAN_D1_UC_RLY_RT", 10}});
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        sim::can::DroneCanIndicationNode indication(can.bus, 42, unique_id(7));
        can.start();
        can.board.run(500 * MS);
        const uint64_t since = can.board.now();
        can.board.run(SECOND);
        const auto hardpoints = can.broadcasts<uavcan_equipment_hardpoint_Command>(since);
        EXPECT_GE(hardpoints.size(), 9u);
        EXPECT_LE(hardpoints.size(), 11u);
        ASSERT_FALSE(hardpoints.empty());
        EXPECT_EQ(hardpoints.back().second.hardpoint_id, 3);
        EXPECT_FALSE(indication.lights().empty());
        EXPECT_FALSE(indication.beeps().empty());
    }));
}

TEST(DroneCANMessages, EscStatusBecomesTelemetryUpToIndexFifteen)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        auto measure = [](int esc) {
            sim::can::DroneCanEsc::Measurement m;
            m.rpm = esc == 3 ? 4321 : 5555;
            m.voltage = 15.5;
            m.current_a = 2.25;
            m.temperature_k = 313.15;
            return m;
        };
        sim::can::DroneCanEsc third(can.bus, 23, unique_id(8), 3, measure, nullptr);
        sim::can::DroneCanEsc beyond(can.bus, 24, unique_id(9), 3, measure, nullptr);
        // Set before the start, so that this node does not report under the index 3 it was built
        // with. Cut to four bits, 16 would become 0 and show up as a reading in slot 0.
        beyond.set_reported_index(16);
        can.start();
        can.board.run(SECOND);
        NV_ESC_Telem &telem = *NV::esc_telem();
        float rpm = 0;
        // The index on the bus is the telemetry slot itself, counted from 0. The assertion comes
        // first because rpm means nothing when the getter returns false.
        ASSERT_TRUE(telem.get_rpm(3, rpm));
        EXPECT_FLOAT_EQ(rpm, 4321.0f);
        float volts = 0, amps = 0;
        ASSERT_TRUE(telem.get_voltage(3, volts));
        // 15.5 and 2.25 have exact half-precision forms, so the trip over the bus loses nothing
        // and the comparison can be strict.
        EXPECT_FLOAT_EQ(volts, 15.5f);
        ASSERT_TRUE(telem.get_current(3, amps));
        EXPECT_FLOAT_EQ(amps, 2.25f);
        for (uint8_t i = 0; i < 16; i++) {
            // Slot 3 is skipped by the short circuit. A reading in one of the other slots would
            // mean that index 16 had been folded back into range.
            EXPECT_TRUE(i == 3 || !telem.get_rpm(i, rpm)) << "index 16 is dropped, not wrapped: " << int(i);
        }
    }));
}

TEST(DroneCANMessages, LogMessagesReachTheGroundStation)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        DroneCanPeer gps(can.bus, 33, unique_id(3), "sim.gps");
        can.start();
        // Level 1 is DroneCAN's INFO, which has to arrive as MAVLink severity 6, also INFO. The
        // sender's node id is put in front of the text.
        gps.send_log(1, "fix lost");
        ASSERT_TRUE(can.board.run_until(
            [&] {
                for (const auto &t : can.board.gcs.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
                    if (std::string(t.text) == "CAN[33] fix lost") {
                        // The text alone is not enough: a match with another severity returns
                        // false, and the wait then runs into its time limit.
                        return t.severity == 6;
                    }
                }
                return false;
            },
            SECOND));
    }));
}

// Reads a parameter, and sets it to `set_to` when that is not -1.
struct GetThenSet : NV_DroneCAN_Node::ParamIntCallback {
    // Returning true asks the node to send `value` back as a set, and the answer to that set calls
    // this again. With set_to 5 and a stored 1, the first call writes 5 and returns true; the
    // second sees 5 and returns false, which ends the exchange. A negative set_to makes it a plain
    // read.
    bool operator()(NV_DroneCAN &, uint8_t node_id, const char *name, int32_t &value) override
    {
        calls++;
        last_node = node_id;
        last_name = name;
        // Taken before `value` is overwritten, so it is what the other node reported and not what
        // is being asked for.
        last_value = value;
        if (set_to < 0 || value == set_to) {
            return false;
        }
        value = set_to;
        return true;
    }
    std::atomic<int> calls{0};
    uint8_t last_node = 0;
    std::string last_name;
    int32_t last_value = 0;
    int32_t set_to = -1;
};

// Keeps the outcome of a save request. `ok` starts false, so it can only become true through a
// reported success.
struct Saved : NV_DroneCAN_Node::ParamSaveCallback {
    void operator()(NV_DroneCAN &, uint8_t node_id, bool success) override
    {
        calls++;
        last_node = node_id;
        ok = success;
    }
    std::atomic<int> calls{0};
    uint8_t last_node = 0;
    bool ok = false;
};

TEST(DroneCANMessages, OtherNodesParametersAreReadSetSavedAndRestarted)
{
    TempDir dir;
    store_params(dir.path(), node_params());
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        DroneCanPeer gps(can.bus, 33, unique_id(3), "sim.gps");
        // The value must exist and differ from 5, or the callback would stop after the read and no
        // set would follow.
        gps.params()["GPS_TYPE"] = 1;
        can.start();
        GetThenSet get_set;
        get_set.set_to = 5;
        bool accepted = false;
        // The node calls back through this pointer when the answer comes, so the callback object
        // has to live beyond the request itself.
        can.on_firmware([&] { accepted = can.node().get_parameter_on_node(33, "GPS_TYPE", &get_set); });
        ASSERT_TRUE(accepted);
        // One call is the answer to the get, the second the answer to the set.
        ASSERT_TRUE(can.board.run_until([&] { return get_set.calls >= 2; }, SECOND));
        EXPECT_EQ(gps.params()["GPS_TYPE"], 5) << "the get was followed by a set";
        EXPECT_EQ(get_set.last_node, 33);
        EXPECT_EQ(get_set.last_name, "GPS_TYPE");
        EXPECT_EQ(get_set.last_value, 5);

        Saved saved;
        can.on_firmware([&] { accepted = can.node().save_parameters_on_node(33, &saved); });
        ASSERT_TRUE(accepted);
        // The save has to finish before the restart request below, as the node takes one request
        // at a time.
        ASSERT_TRUE(can.board.run_until([&] { return saved.calls == 1; }, SECOND));
        EXPECT_TRUE(saved.ok);
        EXPECT_EQ(gps.saves(), 1u);

        can.on_firmware([&] { accepted = can.node().send_reboot_request(33); });
        ASSERT_TRUE(accepted);
        ASSERT_TRUE(can.board.run_until([&] { return gps.restarts() == 1; }, SECOND));

        // An answer 150 ms after the request finds the request given up.
        gps.set_answer_delay_us(150 * MS);
        GetThenSet late;
        can.on_firmware([&] { accepted = can.node().get_parameter_on_node(33, "GPS_TYPE", &late); });
        ASSERT_TRUE(accepted);
        GetThenSet refused;
        can.on_firmware([&] { accepted = can.node().get_parameter_on_node(33, "GPS_TYPE", &refused); });
        EXPECT_FALSE(accepted) << "one request at a time";
        // 500 ms covers both the time-out and the late answer at 150 ms, so zero calls afterwards
        // shows that the answer came and was ignored.
        can.board.run(500 * MS);
        EXPECT_EQ(late.calls, 0);
        can.on_firmware([&] { accepted = can.node().get_parameter_on_node(33, "GPS_TYPE", &refused); });
        EXPECT_TRUE(accepted) << "free again after the time-out";
    }));
}

// An 11-bit sensor driver beside the node: it records the frames it is handed.
class Recorder : public CANSensor {
public:
    Recorder() : CANSensor("recorder") {}
    // The id is stored as it comes, flag bits included, so a standard frame reads as the bare
    // 0x123.
    void handle_frame(NV_HAL::CANFrame &frame) override { ids.push_back(frame.id); }
    std::vector<uint32_t> ids;
};

TEST(DroneCANMessages, AnElevenBitDriverSharesThePort)
{
    TempDir dir;
    store_params(dir.path(), node_params({{"CAN_D1_PROTOCOL2", 11}}));
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanBoard can(dir.path());
        can.start();
        // Registration hands over a pointer that is used when frames arrive later, so the drivers
        // are static and outlast this lambda.
        static Recorder first;
        static Recorder second;
        // Each flag starts at the opposite of what is expected, so a registration or a write that
        // never ran would fail the checks.
        bool first_ok = false, second_ok = true, aux_extended = true;
        can.on_firmware([&] {
            // 9 is only a marker: the successful registration has to overwrite it with 0.
            uint8_t index = 9;
            first_ok = NV::can().register_11bit_driver(NV_CAN::Protocol::Benewake, &first, index);
            EXPECT_EQ(index, 0);
            second_ok = NV::can().register_11bit_driver(NV_CAN::Protocol::Benewake, &second, index);
            NV_HAL::CANFrame extended(0x1000 | NV_HAL::CANFrame::FlagEFF, nullptr, 0);
            aux_extended = can.node().write_aux_frame(extended, NV_HAL::micros64() + 1000);
        });
        EXPECT_TRUE(first_ok);
        EXPECT_FALSE(second_ok);
        EXPECT_FALSE(aux_extended) << "extended identifiers are the node's";
        // 0x123 lies within the 11-bit range, which ends at 0x7FF, so it goes to the sensor driver
        // and not to the node. Only the driver that registered first may get it.
        can.from_node(0x123, false, {1, 2, 3});
        EXPECT_EQ(first.ids, (std::vector<uint32_t>{0x123}));
        EXPECT_TRUE(second.ids.empty());
    }));
}

}  // namespace
