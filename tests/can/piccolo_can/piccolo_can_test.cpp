// The PiccoloCAN driver on the vehicle with simulated ESCs and servos on the
// virtual bus: the disable packets while disarmed, the enable and command packets while
// armed, ESC telemetry from the status packets, the pre-arm checks and the rate limits.
#include "can/piccolo_can/piccolo_can.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "io/esc_telem/esc_telem.h"
#include "io/srv_channel/srv_channel.h"
#include "io/srv_channel/srv_channels.h"
#include "sim/board/world_piccolo_escs.h"
#include "sim/can/piccolo_devices.h"
#include "sim/sdcard/sd_card.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/can/can_board.h"

namespace {

using namespace can_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Frames = std::vector<sim::can::Frame>;

// The cast keeps bits 16 to 23 and drops everything above them, including any flag bits.
uint8_t packet_id(const sim::can::Frame &f)
{
    return uint8_t(f.id >> 16);
}
uint8_t address(const sim::can::Frame &f)
{
    return uint8_t(f.id);
}
uint8_t device_type(const sim::can::Frame &f)
{
    return uint8_t(f.id >> 8);
}
// The k-th big-endian 16-bit value of a command packet, k from 0 to 3: bytes 0x05 0xDC at k = 0
// give 1500. The frame's length is not checked.
uint16_t value(const sim::can::Frame &f, int k)
{
    return uint16_t((f.data[2 * k] << 8) | f.data[2 * k + 1]);
}

// Four ESCs for motors 1-3 (the fourth has no motor output) and five servos, of which only
// the fifth has an output function; each ESC measures 1000 + 100 i rpm.
struct PiccoloBoard : CanBoard {
    // The base class comes first because the devices attach to its bus. The callback's index
    // starts at 0, so ESC 1 reports 1000 rpm and ESC 4 reports 1300.
    explicit PiccoloBoard(const std::string &folder)
        : CanBoard(folder),
          devices(bus, 4, 5,
                  [](int i) {
                      sim::can::PiccoloDevices::EscMeasurement m;
                      m.rpm = 1000 + 100 * i;
                      m.voltage = 16.2;
                      m.current_a = 1.5;
                      m.esc_temperature_c = 35;
                      m.motor_temperature_c = 45;
                      return m;
                  },
                  nullptr)
    {
    }

    // Call it after start(), once the driver exists.
    NV_PiccoloCAN &driver() { return *NV_PiccoloCAN::get_pcan(0); }
    std::string pre_arm()
    {
        // The check runs through on_firmware and its text is copied out before the buffer goes
        // away. An empty result means the check passed.
        std::string result;
        on_firmware([&] {
            char text[50] = {};
            result = driver().pre_arm_check(text, sizeof(text)) ? "" : text;
        });
        return result;
    }
    // The ESC packets the devices heard during `us`.
    Frames esc_packets(uint64_t us)
    {
        // Clearing first limits the result to this time window. The call moves simulated time
        // forward by `us`, and packets for servos are left out.
        devices.clear_heard();
        board.run(us);
        Frames esc;
        for (const sim::can::Frame &f : devices.heard()) {
            if (device_type(f) == 0x20) {
                esc.push_back(f);
            }
        }
        return esc;
    }

    // esc(i) and servo(i) count from 0, while bus addresses and the driver's messages count from
    // 1: esc(1) is "ESC 2".
    sim::can::PiccoloDevices devices;
};

// Three motors: output 4, which the quad's mixer would take for its fourth, passes the
// pilot's channel through.
const std::map<std::string, float> PICCOLO_PARAMS = {
    {"CAN_P1_DRIVER", 1},    {"CAN_D1_PROTOCOL", 4}, {"SERVO1_FUNCTION", 33}, {"SERVO2_FUNCTION", 34},
    {"SERVO3_FUNCTION", 35}, {"SERVO4_FUNCTION", 1}, {"SERVO5_FUNCTION", 1},  {"CAN_LOGLEVEL", 4},
};

// Follows one board through disarmed, armed and telemetry in that order; each stage relies on the
// state the previous one left behind.
TEST(PiccoloCAN, DisarmedThenArmedCommandsAndTelemetry)
{
    TempDir dir;
    store_params(dir.path(), PICCOLO_PARAMS);
    EXPECT_TRUE(in_fresh_process([&] {
        PiccoloBoard can(dir.path());
        can.start();
        ASSERT_NE(NV_PiccoloCAN::get_pcan(0), nullptr);
        EXPECT_EQ(NV::can().get_driver_type(0), NV_CAN::Protocol::PiccoloCAN);

        // Disarmed: only disable packets to every ESC at once, one per ESC interval
        // (50 Hz: a send every 22nd pass of about 1 ms).
        const Frames disarmed = can.esc_packets(SECOND);
        ASSERT_FALSE(disarmed.empty());
        for (const sim::can::Frame &f : disarmed) {
            EXPECT_EQ(packet_id(f), 32);
            EXPECT_EQ(address(f), 0xFF);
        }
        // A send every 22 ms or so makes about 45 in one second; the bounds leave room for the
        // timing of the passes.
        EXPECT_GE(disarmed.size(), 35u);
        EXPECT_LE(disarmed.size(), 50u);
        for (int i = 0; i < 4; i++) {
            EXPECT_FALSE(can.devices.esc(i).enabled) << i;
        }

        // Armed: the present, disabled ESCs are enabled one by one, then commanded in one
        // packet per group of four, with no command for the ESC without a motor.
        hal.util->set_soft_armed(true);
        const Frames armed = can.esc_packets(500 * MS);
        std::set<uint8_t> enabled_addresses;
        Frames commands;
        for (const sim::can::Frame &f : armed) {
            // Packet 33 enables a single ESC and carries its address. The other packets expected
            // here are group commands sent to 0xFF.
            if (packet_id(f) == 33) {
                enabled_addresses.insert(address(f));
            } else {
                ASSERT_EQ(packet_id(f), 0) << "only group 0 has ESCs";
                EXPECT_EQ(address(f), 0xFF);
                commands.push_back(f);
            }
        }
        // Address 4 must be missing, as output 4 has no motor function. A set is used because an
        // ESC may be sent more than one enable packet.
        EXPECT_EQ(enabled_addresses, (std::set<uint8_t>{1, 2, 3}));
        ASSERT_FALSE(commands.empty());
        for (int k = 0; k < 3; k++) {
            // The last packet is compared, since it is the one closest to the outputs as they are
            // now.
            EXPECT_EQ(value(commands.back(), k), hal.rcout->read(uint8_t(k))) << k;
            EXPECT_TRUE(can.devices.esc(k).enabled) << k;
            EXPECT_GT(can.devices.esc(k).commands, 0u) << k;
        }
        // 0x7FFF fills the place of an ESC that gets no command, so the other three keep their
        // positions in the packet.
        EXPECT_EQ(value(commands.back(), 3), 0x7FFF);
        EXPECT_FALSE(can.devices.esc(3).enabled);

        // The status packets reach the ESC telemetry.
        NV_ESC_Telem &telem = *NV::esc_telem();
        // All four ESCs are checked: the fourth is never enabled, but its status must still reach
        // the telemetry.
        for (uint8_t i = 0; i < 4; i++) {
            float rpm = 0;
            ASSERT_TRUE(telem.get_rpm(i, rpm)) << int(i);
            EXPECT_FLOAT_EQ(rpm, 1000.0f + 100.0f * i);
            float volts = 0;
            ASSERT_TRUE(telem.get_voltage(i, volts));
            EXPECT_NEAR(volts, 16.2f, 0.01f);
            int16_t cdeg = 0;
            ASSERT_TRUE(telem.get_temperature(i, cdeg));
            // In hundredths of a degree: the ESC's own 35 degrees, not the motor's 45.
            EXPECT_EQ(cdeg, 3500);
        }
        hal.util->set_soft_armed(false);
    }));
}

TEST(PiccoloCAN, PreArmChecksNameTheDeviceAtFault)
{
    TempDir dir;
    store_params(dir.path(), PICCOLO_PARAMS);
    EXPECT_TRUE(in_fresh_process([&] {
        PiccoloBoard can(dir.path());
        // Set before start(), so the ESC is inhibited from its first status on.
        can.devices.esc(1).hardware_inhibit = true;
        can.start();
        can.board.run(100 * MS);
        EXPECT_EQ(can.pre_arm(), "ESC 2 is hardware inhibited");
        can.devices.esc(1).hardware_inhibit = false;
        can.board.run(100 * MS);
        EXPECT_EQ(can.pre_arm(), "");
        can.devices.esc(2).silent = true;
        // Silence is timed around the 2 s limit: 1900 ms still passes, and the 200 ms added below
        // make 2100 ms, which fails.
        can.board.run(1900 * MS);
        EXPECT_EQ(can.pre_arm(), "") << "heard from within 2 s";
        can.board.run(200 * MS);
        EXPECT_EQ(can.pre_arm(), "ESC 3 not detected");
        // ESC 3 stays silent, so two devices are now at fault and the message shows which is
        // looked at first. Servo 5 is used because it is the one servo with an output function.
        can.devices.servo(4).silent = true;
        can.board.run(2100 * MS);
        EXPECT_EQ(can.pre_arm(), "Servo 5 not detected") << "the servos are checked first";
    }));
}

TEST(PiccoloCAN, RatesAreLimitedAndWrittenBack)
{
    TempDir dir;
    store_params(dir.path(), PICCOLO_PARAMS);
    // The driver's parameters exist once it does; the driver limits them at once, so their
    // answers may carry the limited values.
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        // Both values lie outside the allowed range, one below and one above. A rate of 0 should
        // become 1, and 1000 should become 500.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_PARAM_SET, param_set("CAN_D1_PC_ESC_RT", 0));
        board.gcs.send(board.now(), MAVLINK_MSG_ID_PARAM_SET, param_set("CAN_D1_PC_SRV_RT", 1000));
        board.run(3 * SECOND);
    }));
    // A second process takes over nothing but the folder, so the rates have to come through the
    // stored parameters.
    EXPECT_TRUE(in_fresh_process([&] {
        PiccoloBoard can(dir.path());
        can.start();
        mavlink_param_value_t v;
        ASSERT_TRUE(can.board.read_param("CAN_D1_PC_ESC_RT", v));
        EXPECT_EQ(v.param_value, 1);
        ASSERT_TRUE(can.board.read_param("CAN_D1_PC_SRV_RT", v));
        EXPECT_EQ(v.param_value, 500);
    }));
}

// The motors on outputs 1-4 held at fixed pulses.
void hold_motors(CanBoard &can, uint16_t pulse)
{
    // The outputs are handed to the test before the pulses are written, so that the pulses stay as
    // set.
    can.board.leave_motor_outputs_to_test();
    can.on_firmware([&] {
        for (int m = 0; m < 4; m++) {
            // Relies on the functions of motors 1 to 4 having consecutive numbers, like the 33 to
            // 36 given to the outputs in the test below.
            SRV_Channels::set_output_pwm(SRV_Channel::Aux_servo_function_t(SRV_Channel::k_motor1 + m), pulse);
        }
    });
}

TEST(PiccoloCAN, TheQuadClimbsOnPiccoloEscs)
{
    TempDir dir;
    // All four outputs are motors here, unlike in PICCOLO_PARAMS, because the quad has to fly.
    store_params(dir.path(), {{"CAN_P1_DRIVER", 1}, {"CAN_D1_PROTOCOL", 4}, {"SERVO1_FUNCTION", 33},
                              {"SERVO2_FUNCTION", 34}, {"SERVO3_FUNCTION", 35}, {"SERVO4_FUNCTION", 36}});
    EXPECT_TRUE(in_fresh_process([&] {
        CanBoard can(dir.path());
        // Ties the simulated ESCs to the board's world as well as to the bus, so what the driver
        // sends turns the motors that lift the quad.
        sim::board::WorldPiccoloEscs escs(*can.board.attached, can.bus);
        can.start();
        hal.util->set_soft_armed(true);
        hold_motors(can, 1000);
        can.board.run(SECOND);
        // Armed at the lowest pulse the quad must stay on the ground. This also makes sure that
        // the climb below comes from the 1750 pulse.
        EXPECT_NEAR(can.board.world.state().position_ned.z, 0.0, 0.2);
        hold_motors(can, 1750);
        // Down is positive in this frame, so z below -3 means more than 3 m up. The run gives up
        // after 10 s.
        ASSERT_TRUE(can.board.run_until([&] { return can.board.world.state().position_ned.z < -3.0; }, 10 * SECOND));
        EXPECT_FALSE(can.board.world.crash().crashed());
        for (int i = 0; i < 4; i++) {
            EXPECT_TRUE(escs.devices().esc(i).enabled) << i;
            // The pulse has to arrive unchanged after passing through the output, the driver and
            // the bus.
            EXPECT_EQ(escs.devices().esc(i).command, 1750) << i;
        }
        NV_ESC_Telem &telem = *NV::esc_telem();
        for (uint8_t i = 0; i < 4; i++) {
            float rpm = 0;
            ASSERT_TRUE(telem.get_rpm(i, rpm)) << int(i);
            // Five percent plus 50 rpm, for example 300 rpm at 5000, since the telemetry holds the
            // last status while the motor's speed may have moved on.
            EXPECT_NEAR(rpm, can.board.world.motor(i).rpm(), 0.05 * can.board.world.motor(i).rpm() + 50) << int(i);
        }
        // Disarmed: the ESCs are disabled and the quad comes down.
        hal.util->set_soft_armed(false);
        // Long enough for several disable packets at the ESC interval, so one missed pass does not
        // matter.
        can.board.run(300 * MS);
        for (int i = 0; i < 4; i++) {
            EXPECT_FALSE(escs.devices().esc(i).enabled) << i;
        }
    }));
}

TEST(PiccoloCAN, AStatusFromBeyondTheSixteenthAddressIsIgnored)
{
    TempDir dir;
    store_params(dir.path(), PICCOLO_PARAMS);
    EXPECT_TRUE(in_fresh_process([&] {
        // The plain board is used because PiccoloBoard would bring its own four ESCs at addresses
        // 1 to 4.
        CanBoard can(dir.path());
        // Seventeen ESCs, of which only those at addresses 16 and 17 are there.
        sim::can::PiccoloDevices devices(
            can.bus, 17, 0,
            [](int i) {
                sim::can::PiccoloDevices::EscMeasurement m;
                m.rpm = 1000 + 100 * i;
                return m;
            },
            nullptr);
        // With addresses 1 to 15 empty, a speed in one of the first fifteen places can only be a
        // misplaced status. Address 17 wrapped at sixteen, for instance, would show up as ESC 1.
        for (int i = 0; i < 15; i++) {
            devices.esc(i).present = false;
        }
        can.start();
        can.board.run(500 * MS);
        NV_ESC_Telem &telem = *NV::esc_telem();
        float rpm = 0;
        ASSERT_TRUE(telem.get_rpm(15, rpm)) << "address 16";
        // Address 16 is index 15, so its speed is 1000 + 100 * 15. It shows that the last valid
        // address is still accepted.
        EXPECT_FLOAT_EQ(rpm, 2500.0f);
        for (uint8_t i = 0; i < 15; i++) {
            EXPECT_FALSE(telem.get_rpm(i, rpm)) << "address 17 taken as ESC " << int(i + 1);
        }
        EXPECT_FALSE(telem.get_rpm(16, rpm));
        can.on_firmware([&] { EXPECT_FALSE(NV_PiccoloCAN::get_pcan(0)->is_esc_present(16)); });
    }));
}

// The fixture supplies the folder, the card image and insert_card() used below.
class PiccoloCANLog : public card_board::FormattedCardTest {};

TEST_F(PiccoloCANLog, ServoStatusGoesIntoTheLog)
{
    std::map<std::string, float> params = PICCOLO_PARAMS;
    // The test never arms the vehicle, so logging has to be on while disarmed.
    params["LOG_DISARMED"] = 1;
    store_params(dir.path(), params);
    EXPECT_TRUE(in_fresh_process([&] {
        PiccoloBoard can(dir.path());
        // The card goes in before start() and is held until the run is over, since the log is
        // written to it.
        const std::unique_ptr<sim::sdcard::SdCard> card = insert_card();
        can.start();
        can.board.run(5 * SECOND);
    }));
    // Read after the process has ended, from the image that the card left behind.
    const logreader::Log log = logreader::parse(card_board::read_last_log(image));
    ASSERT_EQ(log.error, "");
    std::vector<const logreader::Record *> csrv;
    // The pointers refer into log.records, so log has to outlive csrv.
    for (const logreader::Record &r : log.records) {
        if (r.name == "CSRV") {
            csrv.push_back(&r);
        }
    }
    ASSERT_GE(csrv.size(), 10u);
    std::set<uint64_t> ids;
    for (const logreader::Record *r : csrv) {
        ids.insert((*r)["Id"].u);
    }
    // Servo ids in the log count from 0. The four servos without an output function are logged
    // too, because the records follow the statuses received and not the commands sent.
    EXPECT_EQ(ids, (std::set<uint64_t>{0, 1, 2, 3, 4})) << "one record per servo status";
    const logreader::Record &last = *csrv.back();
    EXPECT_NEAR(last["V"].d, 12.0, 1e-3);
    EXPECT_NEAR(last["A"].d, 0.25, 1e-3);
    EXPECT_NEAR(last["MotT"].d, 30, 1e-3);
    EXPECT_EQ(last["Pow"].u, 10u);
}

}  // namespace
