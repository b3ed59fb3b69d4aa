// The MSP side of the passthrough: the tool asks what a flight controller would be asked,
// then for passthrough to the ESCs.
#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/util.h"
#include "core/common/fwversion.h"
#include "io/blheli/blheli.h"
#include "io/srv_channel/srv_channels.h"

namespace {

// Parses MSP frames byte by byte and answers them from fixed tables or the live motor state.
// msp_process_byte collects a frame in the shared msp struct and marks it received;
// msp_process_command then picks the answer, and msp_set_motor and msp_set_passthrough act on the
// outputs before they reply. msp.esc_mode holds the protocol the tool asked for. A byte that
// reaches the idle parser resets it, so bytes must not be fed in here while 4-way mode is to last.
enum MSPCommand : uint8_t {
    MSP_API_VERSION = 1,
    MSP_FC_VARIANT = 2,
    MSP_FC_VERSION = 3,
    MSP_BOARD_INFO = 4,
    MSP_BUILD_INFO = 5,
    MSP_FEATURE_CONFIG = 36,
    MSP_REBOOT = 68,
    MSP_ADVANCED_CONFIG = 90,
    MSP_STATUS = 101,
    MSP_MOTOR = 104,
    MSP_MOTOR_3D_CONFIG = 124,
    MSP_BATTERY_STATE = 130,
    MSP_MOTOR_CONFIG = 131,
    MSP_UID = 160,
    MSP_SET_MOTOR = 214,
    MSP_SET_PASSTHROUGH = 245,
};
// The command of the reply to a passthrough that could not start.
constexpr uint8_t MSP_PASSTHROUGH_FAILED = 15;
constexpr uint32_t FEATURE_3D = 4096;
constexpr uint16_t MOTOR_VALUE_MIN = 1000;
constexpr uint32_t MSP_DELAY_MS = 1000;
constexpr uint32_t PASSTHROUGH_BAUD = 19200;

const uint8_t API_VERSION[] = {0x00, 0x01, 0x2A};
const uint8_t FC_VARIANT[] = {'N', 'R', 'V', 'N'};
const uint8_t FC_VERSION[] = {0x03, 0x03, 0x01};
// The board identifier, then no hardware revision and no OSD.
const uint8_t BOARD_INFO[] = {'R', 'V', 'F', '4', 0x00, 0x00, 0x00};
// Date and time are fixed, so that images build the same; the revision follows.
const char BUILD_DATE_TIME[] = "Jan 01 202600:00:00";
constexpr uint8_t BUILD_REVISION_LENGTH = 7;
const uint8_t ADVANCED_CONFIG[] = {0x01, 0x04, 0x00, 0x05, 0xE0, 0x01, 0xC2, 0x01, 0x00, 0x00};
const uint8_t STATUS[] = {0xE8, 0x03, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x05, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00};
const uint8_t MOTOR_3D_CONFIG[] = {0x7E, 0x05, 0xEA, 0x05, 0xB4, 0x05};
const uint8_t BATTERY_STATE[] = {0x04, 0xDC, 0x05, 0x10, 0xDC, 0x05, 0x01, 0x00};

const char *msp_name(uint8_t cmd)
{
    switch (cmd) {
    case MSP_API_VERSION: return "MSP_API_VERSION";
    case MSP_FC_VARIANT: return "MSP_FC_VARIANT";
    case MSP_FC_VERSION: return "MSP_FC_VERSION";
    case MSP_BOARD_INFO: return "MSP_BOARD_INFO";
    case MSP_BUILD_INFO: return "MSP_BUILD_INFO";
    case MSP_FEATURE_CONFIG: return "MSP_FEATURE_CONFIG";
    case MSP_REBOOT: return "MSP_REBOOT";
    case MSP_ADVANCED_CONFIG: return "MSP_ADVANCED_CONFIG";
    case MSP_STATUS: return "MSP_STATUS";
    case MSP_MOTOR: return "MSP_MOTOR";
    case MSP_MOTOR_3D_CONFIG: return "MSP_MOTOR_3D_CONFIG";
    case MSP_BATTERY_STATE: return "MSP_BATTERY_STATE";
    case MSP_MOTOR_CONFIG: return "MSP_MOTOR_CONFIG";
    case MSP_UID: return "MSP_UID";
    case MSP_SET_MOTOR: return "MSP_SET_MOTOR";
    case MSP_SET_PASSTHROUGH: return "MSP_SET_PASSTHROUGH";
    default: return nullptr;
    }
}

void put_u16(uint8_t *buf, uint16_t v)
{
    buf[0] = uint8_t(v);
    buf[1] = uint8_t(v >> 8);
}

}  // namespace

// "$", "M", "<" or ">", size, command, payload, XOR checksum of size, command and payload.
void NV_BLHeli::msp_process_byte(uint8_t c)
{
    switch (msp.state) {
    case MSP_IDLE:
        msp.esc_mode = PROTOCOL_NONE;
        if (c == '$') {
            msp.state = MSP_HEADER_START;
        }
        break;
    case MSP_HEADER_START:
        msp.state = c == 'M' ? MSP_HEADER_M : MSP_IDLE;
        break;
    case MSP_HEADER_M:
        msp.state = MSP_IDLE;
        if (c == '<' || c == '>') {
            msp.reply_direction = c == '>';
            msp.state = MSP_HEADER_ARROW;
        }
        break;
    case MSP_HEADER_ARROW:
        // buf holds MSP_MAX_PAYLOAD bytes, so a frame that announces more is given up before a
        // byte of it is stored.
        if (c > MSP_MAX_PAYLOAD) {
            msp.state = MSP_IDLE;
            break;
        }
        msp.size = c;
        msp.offset = 0;
        msp.checksum = c;
        msp.state = MSP_HEADER_SIZE;
        break;
    case MSP_HEADER_SIZE:
        msp.cmd = c;
        msp.checksum ^= c;
        // An empty payload must skip MSP_FILLBUF, which stores a byte before it tests for the end
        // and would never match a size of 0.
        msp.state = msp.size == 0 ? MSP_CHECKSUM : MSP_FILLBUF;
        break;
    case MSP_FILLBUF:
        msp.buf[msp.offset++] = c;
        msp.checksum ^= c;
        if (msp.offset == msp.size) {
            msp.state = MSP_CHECKSUM;
        }
        break;
    case MSP_CHECKSUM:
        // A request for MSP_API_VERSION has size 0 and command 1, so its checksum is 0 ^ 1 = 1. A
        // frame that does not match is dropped without a reply.
        msp.state = msp.checksum == c ? MSP_COMMAND_RECEIVED : MSP_IDLE;
        break;
    case MSP_HEADER_CMD:
    case MSP_COMMAND_RECEIVED:
        msp.state = MSP_IDLE;
        break;
    }
}

// len may be at most MSP_MAX_PAYLOAD, and buf may be null when len is 0. The reply to
// MSP_API_VERSION has size 3, command 1 and data 0x00, 0x01, 0x2A, so its checksum is 3 ^ 1 ^ 0 ^
// 1 ^ 0x2A = 0x29 and the frame is 9 bytes long.
void NV_BLHeli::msp_send_reply(uint8_t cmd, const uint8_t *buf, uint8_t len)
{
    uint8_t frame[6 + MSP_MAX_PAYLOAD];
    frame[0] = '$';
    frame[1] = 'M';
    frame[2] = '>';
    frame[3] = len;
    frame[4] = cmd;
    if (len > 0) {
        memcpy(&frame[5], buf, len);
    }
    uint8_t checksum = len ^ cmd;
    for (uint8_t i = 0; i < len; i++) {
        checksum ^= buf[i];
    }
    frame[5 + len] = checksum;
    if (uart != nullptr) {
        uart->write_locked(frame, size_t(len) + 6, PORT_KEY);
    }
}

// Known commands get one reply, except MSP_REBOOT, which like an unknown command gets none.
void NV_BLHeli::msp_process_command()
{
    debug("ESC: MSP cmd %u len=%u", unsigned(msp.cmd), unsigned(msp.size));
    const char *name = msp_name(msp.cmd);
    if (name != nullptr) {
        debug("ESC: %s", name);
    }
    switch (msp.cmd) {
    case MSP_API_VERSION:
        msp_send_reply(msp.cmd, API_VERSION, sizeof(API_VERSION));
        break;
    case MSP_FC_VARIANT:
        msp_send_reply(msp.cmd, FC_VARIANT, sizeof(FC_VARIANT));
        break;
    case MSP_FC_VERSION:
        msp_send_reply(msp.cmd, FC_VERSION, sizeof(FC_VERSION));
        break;
    case MSP_BOARD_INFO:
        msp_send_reply(msp.cmd, BOARD_INFO, sizeof(BOARD_INFO));
        break;
    case MSP_BUILD_INFO: {
        uint8_t text[sizeof(BUILD_DATE_TIME) - 1 + BUILD_REVISION_LENGTH];
        memcpy(text, BUILD_DATE_TIME, sizeof(BUILD_DATE_TIME) - 1);
        const char *revision = NV::fwversion().fw_hash_str;
        size_t have = 0;
        // Counts at most seven characters and stops at the terminator, so a short revision is not
        // read past its end. The rest stays blank: "abc" is sent with four spaces behind it, a
        // null revision as seven spaces.
        while (revision != nullptr && have < BUILD_REVISION_LENGTH && revision[have] != '\0') {
            have++;
        }
        memset(&text[sizeof(BUILD_DATE_TIME) - 1], ' ', BUILD_REVISION_LENGTH);
        if (have > 0) {
            memcpy(&text[sizeof(BUILD_DATE_TIME) - 1], revision, have);
        }
        msp_send_reply(msp.cmd, text, sizeof(text));
        break;
    }
    case MSP_FEATURE_CONFIG: {
        uint8_t buf[4] = {};
        // The tool sees the 3D feature as soon as one output is marked reversible. 4096 goes out
        // low byte first, as 0x00, 0x10, 0x00, 0x00.
        const uint32_t features = channel_reversible_mask.get() != 0 ? FEATURE_3D : 0;
        put_u16(buf, uint16_t(features));
        put_u16(buf + 2, uint16_t(features >> 16));
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_REBOOT:
        debug("ESC: MSP: ignoring reboot command, end serial comms");
        // The board keeps running; only the serial output ends. With the start time back at 0 the
        // next BL_SendBuf waits for the line to settle again, and the current ESC has to be
        // connected anew.
        hal.rcout->serial_end();
        serial_start_ms = 0;
        blheli.connected[blheli.chan] = false;
        break;
    case MSP_ADVANCED_CONFIG:
        msp_send_reply(msp.cmd, ADVANCED_CONFIG, sizeof(ADVANCED_CONFIG));
        break;
    case MSP_STATUS:
        msp_send_reply(msp.cmd, STATUS, sizeof(STATUS));
        break;
    case MSP_MOTOR: {
        // The reply has eight slots of two bytes, one for each possible ESC; slots beyond
        // num_motors stay 0. With mixed output types the outputs are not read and all slots are 0.
        uint8_t buf[16] = {};
        for (uint8_t i = 0; i < num_motors; i++) {
            const uint16_t v = mixed_type ? 0 : hal.rcout->read(motor_map[i]);
            put_u16(&buf[2 * i], v);
            debug("ESC: MOTOR %u val: %u", unsigned(i), unsigned(v));
        }
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_MOTOR_3D_CONFIG:
        msp_send_reply(msp.cmd, MOTOR_3D_CONFIG, sizeof(MOTOR_3D_CONFIG));
        break;
    case MSP_BATTERY_STATE:
        msp_send_reply(msp.cmd, BATTERY_STATE, sizeof(BATTERY_STATE));
        break;
    case MSP_MOTOR_CONFIG: {
        uint8_t buf[10];
        put_u16(&buf[0], 1030);
        put_u16(&buf[2], 2000);
        put_u16(&buf[4], 1000);
        buf[6] = num_motors;
        buf[7] = uint8_t(motor_poles.get());
        buf[8] = 0;
        buf[9] = 0;
        msp_send_reply(msp.cmd, buf, sizeof(buf));
        break;
    }
    case MSP_UID: {
        // All 12 bytes are sent whatever length the call reports, and those it does not fill are
        // 0.
        uint8_t id[12] = {};
        uint8_t len = sizeof(id);
        hal.util->get_system_id_unformatted(id, len);
        msp_send_reply(msp.cmd, id, sizeof(id));
        break;
    }
    case MSP_SET_MOTOR:
        msp_set_motor();
        break;
    case MSP_SET_PASSTHROUGH:
        msp_set_passthrough();
        break;
    default:
        debug("ESC: Unknown MSP command %u", unsigned(msp.cmd));
        break;
    }
}

// Writes the tool's values straight to the motor outputs. The empty reply is sent even when mixed
// output types keep the motors off, so it does not tell the tool that they were driven.
void NV_BLHeli::msp_set_motor()
{
    if (mixed_type) {
        debug("ESC: mixed type, Motors Disabled");
    } else {
        // The servo outputs stop writing while the tool drives the motors; what they
        // skipped before is kept once, for the end of the passthrough.
        if (!motors_driven_by_msp) {
            // A second save would store the all-disabled mask set just below, and the outputs
            // could not be given back as they were.
            saved_disabled_mask = SRV_Channels::get_disabled_channels();
            motors_driven_by_msp = true;
        }
        SRV_Channels::set_disabled_channel_mask(0xFFFFFFFF);
        // The payload has two bytes per motor and may hold more or fewer motors than the map. An
        // odd last byte is ignored: size 5 gives two motors.
        const uint8_t nmotors = uint8_t(msp.size / 2) < num_motors ? uint8_t(msp.size / 2) : num_motors;
        debug("ESC: MSP_SET_MOTOR %u", unsigned(msp.size / 2));
        EXPECT_DELAY_MS(MSP_DELAY_MS);
        // Cork and push frame the loop so that the new values go to the outputs together.
        hal.rcout->cork();
        for (uint8_t i = 0; i < nmotors; i++) {
            // Low byte first: 0xDC, 0x05 is 1500 and is written as it is, while 0x84, 0x03 is 900,
            // below the minimum, and becomes 0.
            uint16_t v = uint16_t(msp.buf[2 * i] | (msp.buf[2 * i + 1] << 8));
            if (v < MOTOR_VALUE_MIN) {
                v = 0;
            }
            debug("ESC: MSP_SET_MOTOR %u %u", unsigned(i), unsigned(v));
            hal.rcout->write(motor_map[i], v);
        }
        hal.rcout->push();
    }
    msp_send_reply(msp.cmd, nullptr, 0);
}

// An empty request means 4-way mode; two bytes name the mode and a port index. With another size
// esc_mode keeps the PROTOCOL_NONE it was given when the frame's first byte reached the idle
// parser.
void NV_BLHeli::msp_set_passthrough()
{
    if (msp.size == 0) {
        msp.esc_mode = PROTOCOL_4WAY;
    } else if (msp.size == 2) {
        msp.esc_mode = msp.buf[0];
        msp.port_index = msp.buf[1];
    }
    debug("ESC: escMode=%u portIndex=%u num_motors=%u", unsigned(msp.esc_mode), unsigned(msp.port_index),
          unsigned(num_motors));
    uint8_t n = num_motors;
    // A mode other than 4-way ends the serial output and reports 0 ESCs. Clearing the start time
    // together with serial_end makes the next BL_SendBuf count the settle time afresh.
    if (msp.esc_mode != PROTOCOL_4WAY) {
        n = 0;
        hal.rcout->serial_end();
        serial_start_ms = 0;
    }
    EXPECT_DELAY_MS(MSP_DELAY_MS);
    // The first motor's output stands for all of them in this check that serial output can be set
    // up; BL_SendBuf sets up the addressed ESC's own output later. Testing num_motors first keeps
    // an empty map from being used.
    if (num_motors == 0 || !hal.rcout->serial_setup_output(motor_map[0], PASSTHROUGH_BAUD, motor_mask)) {
        msp_send_reply(MSP_PASSTHROUGH_FAILED, nullptr, 0);
        return;
    }
    // The payload is the number of ESCs the tool can address, with indexes from 0 to n - 1.
    msp_send_reply(msp.cmd, &n, 1);
}
