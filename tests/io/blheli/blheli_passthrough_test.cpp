// The ESC passthrough end to end on the host board: a configuration tool on a port in
// memory, the servo outputs' test vehicle, and ESC bootloaders of each interface on the
// motor wires, reached at 19200 baud over the motors' timer outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "io/blheli/blheli.h"
#include "io/srv_channel/srv_channels.h"
#include "sim/outputs/esc_bootloader.h"
#include "tests/gcs/gcs_test_port.h"
#include "tests/io/blheli/configurator.h"
#include "tests/io/srv_channel/servo_rig.h"

namespace {

using blheli_test::Configurator;
using sim::outputs::EscBootloader;
using Bytes = std::vector<uint8_t>;
using Reply = Configurator::FourWayReply;

// Each bootloader model is built with this rate, and the bytes recorded on the first ESC's wire
// are checked against it.
constexpr uint32_t BAUD = 19200;

// The tool on its port: each request is handed to the passthrough byte by byte, as the
// link hands them over, and the reply read back.
struct Tool {
    // Looked up when the Tool is built, so a Tool is made inside the on_board callback, where the
    // servo outputs exist.
    NV_BLHeli &blheli = *SRV_Channels::get_blheli();
    gcs_test::MemoryPort port;

    // The old output is cleared first, so the result holds only what this request produced. The
    // handler's return value is dropped: a request that gets no answer shows as an empty result.
    Bytes exchange(const Bytes &request)
    {
        port.tx.clear();
        for (uint8_t b : request) {
            blheli.protocol_handler(b, &port);
        }
        return port.tx;
    }
    // Sends one 4-way frame and decodes the answer. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value; after a failed parse the test still runs on.
    Reply four_way(uint8_t cmd, uint16_t address, const Bytes &params)
    {
        Reply r;
        const Bytes sent = exchange(Configurator::four_way(cmd, address, params));
        EXPECT_TRUE(Configurator::parse_four_way(sent, r)) << "no reply to 0x" << std::hex << int(cmd);
        EXPECT_EQ(r.cmd, cmd);
        return r;
    }
    // An MSP reply is three header bytes, length, command, payload and checksum. With one payload
    // byte that makes 7, and index 5 is the ESC count. A failed ASSERT leaves only this function,
    // not the test that called it.
    void start_passthrough()
    {
        const Bytes reply = exchange(Configurator::msp(245, {}));
        ASSERT_EQ(reply.size(), 7u);
        EXPECT_EQ(reply[5], blheli.num_escs());
    }
};

// Steps of 7 wrap at 256 without repeating a value within 256 bytes, so shifted or swapped data
// does not compare equal. Seed 100 gives 100, 107, 114 and so on.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(seed + 7 * i);
    }
    return b;
}

// Copies n bytes from address on. There is no range check: address + n must stay within the
// memory.
Bytes memory_at(const std::vector<uint8_t> &memory, size_t address, size_t n)
{
    return Bytes(memory.begin() + long(address), memory.begin() + long(address + n));
}

// Mask 0xF puts ESCs on outputs 0 to 3; the debug setting brings out the texts that the tests look
// for.
const servo_test::Params ESCS = {{"SERVO_BLH_MASK", 0xF}, {"SERVO_BLH_DEBUG", 1}};
// The same ESCs held at their idle pulse of 1000 us.
const servo_test::Params IDLE_ESCS = {
    {"SERVO_BLH_MASK", 0xF},  {"SERVO_BLH_DEBUG", 1},  {"SERVO1_FUNCTION", SRV_Channel::k_min},
    {"SERVO1_MIN", 1000},     {"SERVO2_FUNCTION", SRV_Channel::k_min}, {"SERVO2_MIN", 1000},
    {"SERVO3_FUNCTION", SRV_Channel::k_min}, {"SERVO3_MIN", 1000},     {"SERVO4_FUNCTION", SRV_Channel::k_min},
    {"SERVO4_MIN", 1000},
};

// Runs one session over four models, one per motor wire. The steps build on each other: a 0x37
// connect picks the ESC that the following reads, writes and erases go to, and later checks rely
// on memory that earlier steps changed.
TEST(BLHeliPassthrough, FourWayCommandsReachEachBootloader)
{
    servo_test::on_board(ESCS, [](servo_test::Rig &rig) {
        EscBootloader silabs(rig.probes, 0, BAUD, EscBootloader::kSiLabs);
        EscBootloader atmel(rig.probes, 1, BAUD, EscBootloader::kAtmel);
        EscBootloader arm(rig.probes, 2, BAUD, EscBootloader::kArm);
        EscBootloader silent(rig.probes, 3, BAUD);
        silent.fault = EscBootloader::Fault::silence;
        const Bytes flash = pattern(32, 3);
        // 0x1000 is the start of the page erased further down, so the erase has known contents to
        // remove.
        std::copy(flash.begin(), flash.end(), silabs.memory.begin() + 0x1000);
        std::copy(flash.begin(), flash.end(), arm.memory.begin() + 0x2000);
        const Bytes eeprom = pattern(8, 100);
        std::copy(eeprom.begin(), eeprom.end(), atmel.eeprom.begin() + 0x10);
        Tool tool;
        // Taken before the passthrough starts, so that the idle time of the line falls inside the
        // measured span.
        const uint64_t start_us = NV_HAL::micros64();
        tool.start_passthrough();

        // SiLabs: the device information is the signature low and high, the version and
        // the interface.
        Reply r = tool.four_way(0x37, 0, {0});
        EXPECT_EQ(r.ack, 0);
        EXPECT_EQ(r.data, (Bytes{0xB1, 0xE8, 0x69, 1}));
        EXPECT_GE(NV_HAL::micros64() - start_us, 1100000u) << "the line idles 1.1 s before the first bytes";
        EXPECT_TRUE(servo_test::sent_text("ESC: Interface type imSIL_BLB"));
        r = tool.four_way(0x37, 0, {0});
        EXPECT_EQ(r.ack, 0);
        EXPECT_TRUE(servo_test::sent_text("ESC: Using cached interface 0x1 for 0"));
        r = tool.four_way(0x3A, 0x1000, {16});
        EXPECT_EQ(r.ack, 0);
        // The parameter 16 is the read length, so only the first half of the 32 seeded bytes comes
        // back.
        EXPECT_EQ(r.data, memory_at(flash, 0, 16));
        const Bytes written = pattern(16, 50);
        r = tool.four_way(0x3B, 0x1100, written);
        EXPECT_EQ(r.ack, 0);
        EXPECT_EQ(memory_at(silabs.memory, 0x1100, 16), written);
        // Page 8 of 512 bytes.
        r = tool.four_way(0x39, 0, {8});
        EXPECT_EQ(r.ack, 0);
        EXPECT_EQ(r.data, Bytes{8});
        // 8 * 512 = 0x1000, so the page runs to 0x11FF and takes in both the seeded pattern and
        // the bytes written at 0x1100. The write therefore has to be checked before this erase.
        EXPECT_EQ(memory_at(silabs.memory, 0x1000, 512), Bytes(512, 0xFF));
        EXPECT_EQ(tool.four_way(0x40, 0x1000, written).ack, 2) << "verify is the ARM bootloader's";
        EXPECT_EQ(tool.four_way(0x3D, 0, {4}).ack, 2) << "EEPROM is the Atmel bootloader's";
        // Every byte on the wire at 19200 baud.
        ASSERT_FALSE(rig.probes.serial_bytes(0).empty());
        for (const auto &b : rig.probes.serial_bytes(0)) {
            EXPECT_EQ(b.baud, BAUD);
        }

        // Atmel: EEPROM reads and writes; flash read with its own command; no page erase.
        r = tool.four_way(0x37, 0, {1});
        EXPECT_EQ(r.data, (Bytes{0x07, 0x93, 0x69, 2}));
        r = tool.four_way(0x3D, 0x10, {8});
        EXPECT_EQ(r.ack, 0);
        EXPECT_EQ(r.data, eeprom);
        r = tool.four_way(0x3E, 0x20, {1, 2, 3, 4});
        EXPECT_EQ(r.ack, 0);
        // 0x20 lies past the eight seeded bytes at 0x10 to 0x17, so this match can only come from
        // the write.
        EXPECT_EQ(memory_at(atmel.eeprom, 0x20, 4), (Bytes{1, 2, 3, 4}));
        r = tool.four_way(0x3A, 0x0000, {4});
        EXPECT_EQ(r.ack, 0);
        // The model's command log shows which read was used; the ack alone would not tell flash
        // from EEPROM.
        EXPECT_EQ(atmel.commands().back(), 0x07);
        EXPECT_EQ(tool.four_way(0x39, 0, {1}).ack, 2);

        // ARM: verify, 1024-byte pages.
        r = tool.four_way(0x37, 0, {2});
        EXPECT_EQ(r.data, (Bytes{0x06, 0x1F, 0x69, 4}));
        EXPECT_EQ(tool.four_way(0x40, 0x2000, memory_at(flash, 0, 16)).ack, 0);
        // The data differs from the flash in its first byte already, 50 against 3: a mismatch is
        // ack 4, apart from the ack 2 of a refused command.
        EXPECT_EQ(tool.four_way(0x40, 0x2000, written).ack, 4);
        EXPECT_EQ(tool.four_way(0x39, 0, {2}).ack, 0);
        // 2 * 1024 = 0x800: the page number is scaled by this bootloader's own page size, not by
        // the 512 used for SiLabs.
        EXPECT_EQ(memory_at(arm.memory, 0x800, 1024), Bytes(1024, 0xFF));
        EXPECT_TRUE(servo_test::sent_text("ESC: ARM PageErase 0x0800"));

        // A silent ESC: failure.
        r = tool.four_way(0x37, 0, {3});
        EXPECT_EQ(r.ack, 15);
        EXPECT_TRUE(servo_test::sent_text("ESC: short read"));

        // Leaving: the ESCs run their firmware again after a reset, the port is free.
        r = tool.four_way(0x35, 0, {0});
        EXPECT_EQ(r.data, Bytes{0});
        EXPECT_FALSE(silabs.connected());
        // Resetting an ESC does not end the session; the port stays locked until 0x34.
        EXPECT_TRUE(tool.blheli.port_locked());
        r = tool.four_way(0x34, 0, {0});
        EXPECT_EQ(r.ack, 0);
        EXPECT_FALSE(tool.blheli.port_locked());
        EXPECT_EQ(NV::internalerror().internal_errors, 0u) << "every wait was announced";
        EXPECT_DOUBLE_EQ(rig.probes.pulse(0).frequency_hz, 50.0) << "the outputs are back to PWM";
    });
}

// A bootloader that answers wrongly fails the command with ack 15.
TEST(BLHeliPassthrough, BootloaderFaultsFailTheCommand)
{
    // The ESC is connected while it still answers properly, so the failures that follow belong to
    // the read and not to the connection.
    servo_test::on_board(ESCS, [](servo_test::Rig &rig) {
        EscBootloader esc(rig.probes, 0, BAUD);
        Tool tool;
        tool.start_passthrough();
        ASSERT_EQ(tool.four_way(0x37, 0, {0}).ack, 0);
        const struct {
            EscBootloader::Fault fault;
            const char *text;
        } cases[] = {
            {EscBootloader::Fault::bad_crc, "ESC: bad CRC"},
            // These fail at the address already.
            {EscBootloader::Fault::wrong_ack, nullptr},
            {EscBootloader::Fault::late, nullptr},
            {EscBootloader::Fault::silence, nullptr},
        };
        for (const auto &c : cases) {
            esc.fault = c.fault;
            // Cleared for each case, so a text left by an earlier fault cannot satisfy the check.
            servo_test::texts().clear();
            const Reply r = tool.four_way(0x3A, 0x0000, {16});
            EXPECT_EQ(r.ack, 15) << c.text;
            // A failed read returns a single byte in place of the 16 asked for.
            EXPECT_EQ(r.data.size(), 1u) << c.text;
            if (c.text != nullptr) {
                EXPECT_TRUE(servo_test::sent_text(c.text)) << c.text;
            }
            esc.fault = EscBootloader::Fault::none;
            hal.scheduler->delay(50);  // late answers die away
        }
        // The keep-alive of a bootloader that answers nothing loses the ESC.
        esc.fault = EscBootloader::Fault::silence;
        // The reply is not looked at here; what counts is that the lost ESC is forgotten, which
        // the next connect shows.
        tool.four_way(0x30, 0, {0});
        esc.fault = EscBootloader::Fault::none;
        servo_test::texts().clear();
        // The fault is already gone, so a cached interface would have given ack 0 here.
        EXPECT_EQ(tool.four_way(0x37, 0, {0}).ack, 15) << "connects afresh: the bootloader is past its boot-init";
        EXPECT_FALSE(servo_test::sent_text("Using cached interface"));
    });
}

TEST(BLHeliPassthrough, TheLockedPortKeepsOtherWritersOff)
{
    servo_test::on_board(ESCS, [](servo_test::Rig &) {
        Tool tool;
        // One valid MSP request is enough to lock the port.
        tool.exchange(Configurator::msp(1, {}));
        ASSERT_TRUE(tool.blheli.port_locked());
        tool.port.tx.clear();
        const uint8_t frame[] = {0xFD, 9, 0, 0, 0};
        EXPECT_EQ(tool.port.write(frame, sizeof(frame)), 0u) << "the link's frames stay off";
        EXPECT_TRUE(tool.port.tx.empty());
        EXPECT_FALSE(tool.port.lock_port(1234, 0));
    });
}

// With SERVO_BLH_TMOUT 0 and idle motors the tool keeps the port until it leaves; a
// motor that is not idle ends the passthrough after 1000 ms without a command.
TEST(BLHeliPassthrough, LockKeptWhileIdleAndEndedWhenMotorsRun)
{
    servo_test::on_board(IDLE_ESCS, [](servo_test::Rig &rig) {
        SRV_Channels::enable_aux_servos();
        Tool tool;
        tool.exchange(Configurator::msp(1, {}));
        ASSERT_TRUE(tool.blheli.port_locked());
        // Five seconds without a command, well past the 1000 ms that would end the session if a
        // motor were running.
        for (int s = 0; s < 5; s++) {
            rig.run_ms(1000);
            SRV_Channels::enable_aux_servos();  // the vehicle's 1 Hz task
        }
        EXPECT_TRUE(tool.blheli.port_locked()) << "idle motors, no time-out";
        tool.four_way(0x34, 0, {0});
        EXPECT_FALSE(tool.blheli.port_locked());

        // The tool drives a motor and goes quiet.
        tool.exchange(Configurator::msp(214, {0xB0, 0x04}));
        ASSERT_TRUE(tool.blheli.port_locked());
        // The value is sent low byte first: 0xB0, 0x04 is 0x04B0 = 1200, above the idle pulse of
        // 1000.
        EXPECT_EQ(hal.rcout->read(0), 1200);
        // 900 ms and then 1100 ms in total fall on either side of the 1000 ms limit. The test
        // calls update() itself after each delay, as that is where the limit is applied.
        hal.scheduler->delay(900);
        tool.blheli.update();
        EXPECT_TRUE(tool.blheli.port_locked());
        hal.scheduler->delay(200);
        servo_test::texts().clear();
        tool.blheli.update();
        EXPECT_FALSE(tool.blheli.port_locked());
        EXPECT_TRUE(servo_test::sent_text("ESC: Unlocked UART"));
        EXPECT_EQ(hal.rcout->read(0), 1000) << "the motor back at idle";
        EXPECT_EQ(SRV_Channels::get_disabled_channels(), 0u) << "the servo outputs write again";
    });
}

TEST(BLHeliPassthrough, TimeoutEndsThePassthrough)
{
    // The motors are held at idle, so the limit for running motors does not apply and only
    // SERVO_BLH_TMOUT can end the session. Its 2 seconds lie between the checks at 1900 and 2100
    // ms.
    servo_test::Params params = IDLE_ESCS;
    params.push_back({"SERVO_BLH_TMOUT", 2});
    servo_test::on_board(params, [](servo_test::Rig &) {
        Tool tool;
        tool.exchange(Configurator::msp(1, {}));
        hal.scheduler->delay(1900);
        tool.blheli.update();
        EXPECT_TRUE(tool.blheli.port_locked());
        hal.scheduler->delay(200);
        tool.blheli.update();
        EXPECT_FALSE(tool.blheli.port_locked());
    });
}

// SERVO_BLH_TEST counts motors from 1 while the texts count channels from 0, so motor 1 reports
// channel 0. The test runs within enable_aux_servos().
TEST(BLHeliPassthrough, ConnectionTest)
{
    servo_test::on_board(ESCS, [](servo_test::Rig &rig) {
        EscBootloader good(rig.probes, 0, BAUD, EscBootloader::kArm);
        EscBootloader silent(rig.probes, 1, BAUD);
        silent.fault = EscBootloader::Fault::silence;
        const struct {
            int motor;
            const char *result;
        } cases[] = {{1, "6 ESC: Test PASSED"}, {2, "6 ESC: Test FAILED"}};
        for (const auto &c : cases) {
            servo_test::texts().clear();
            servo_test::Rig::set("SERVO_BLH_TEST", float(c.motor));
            SRV_Channels::enable_aux_servos();
            // The parameter is back at 0 after the run, so one setting gives one test.
            EXPECT_EQ(servo_test::Rig::get("SERVO_BLH_TEST"), 0);
            const std::vector<std::string> &t = servo_test::texts();
            ASSERT_FALSE(t.empty());
            EXPECT_EQ(t.front(), "6 ESC: Running test on channel " + std::to_string(c.motor - 1));
            EXPECT_EQ(t.back(), c.result);
        }
        // The ARM ESC's reads: 256 bytes from 0x7C00 and its settings from 0xEB00.
        EXPECT_EQ(std::count(good.commands().begin(), good.commands().end(), 0x03), 2);
        EXPECT_EQ(good.commands().back(), 0x00) << "then back to its firmware";
        servo_test::texts().clear();
        servo_test::Rig::set("SERVO_BLH_TEST", 9);
        SRV_Channels::enable_aux_servos();
        // Motor 9 is channel 8, beyond the four ESCs of the mask. A single text shows that it was
        // refused before any test began.
        ASSERT_EQ(servo_test::texts().size(), 1u);
        EXPECT_EQ(servo_test::texts()[0], "6 ESC: bad channel 8");
        EXPECT_EQ(NV::internalerror().internal_errors, 0u);
    });
}

}  // namespace
