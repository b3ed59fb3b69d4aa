// The 4-way interface side of the passthrough: frames from the tool, each command carried
// to the current ESC's bootloader, and the replies.
#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "core/crc/crc.h"
#include "io/blheli/blheli.h"

namespace {

// Takes the tool's frames byte by byte, runs each complete command on one ESC and answers it with
// one framed reply. The parser fills the shared blheli struct; blheli_process_command then works
// from its fields, and the bootloader routines it calls read the address and the current channel
// there and can report a failure in blheli.ack. blheli_send_reply copies command, address and ack
// from the same struct, so they must be final before it is called. The init and reset commands
// pick the channel that later commands work on.
enum FourWayCommand : uint8_t {
    cmd_InterfaceTestAlive = 0x30,
    cmd_ProtocolGetVersion = 0x31,
    cmd_InterfaceGetName = 0x32,
    cmd_InterfaceGetVersion = 0x33,
    cmd_InterfaceExit = 0x34,
    cmd_DeviceReset = 0x35,
    cmd_DeviceInitFlash = 0x37,
    cmd_DevicePageErase = 0x39,
    cmd_DeviceRead = 0x3A,
    cmd_DeviceWrite = 0x3B,
    cmd_DeviceReadEEprom = 0x3D,
    cmd_DeviceWriteEEprom = 0x3E,
    cmd_InterfaceSetMode = 0x3F,
    cmd_DeviceVerify = 0x40,
};
constexpr uint8_t FRAME_START_REQUEST = 0x2F;
constexpr uint8_t FRAME_START_REPLY = 0x2E;
constexpr uint8_t PROTOCOL_VERSION = 107;
const uint8_t INTERFACE_NAME[] = {4, 'N', 'R', 'V', 'N'};
const uint8_t INTERFACE_VERSION[] = {200, 5};
constexpr uint8_t CMD_READ_FLASH_ATM = 0x07;
constexpr uint8_t CMD_READ_FLASH_SIL = 0x03;
constexpr uint8_t CMD_READ_EEPROM = 0x04;
constexpr uint8_t CMD_PROG_FLASH = 0x01;
constexpr uint8_t CMD_PROG_EEPROM = 0x05;
constexpr uint32_t FLASH_WRITE_TIMEOUT_MS = 500;
constexpr uint32_t EEPROM_WRITE_TIMEOUT_MS = 3000;
constexpr uint32_t COMMAND_DELAY_MS = 1000;

}  // namespace

// 0x2F, command, address high, low, parameter length (0: 256), parameters, CRC-16/XMODEM
// high, low over everything before it. A frame with a bad CRC is dropped unanswered.
bool NV_BLHeli::blheli_4way_process_byte(uint8_t c)
{
    if (blheli.state == BL_IDLE) {
        if (c == FRAME_START_REQUEST) {
            blheli.crc = crc_xmodem_update(0, c);
            blheli.state = BL_HEADER_START;
        }
        return false;
    }
    // The CRC runs from the start byte up to the last parameter and leaves out its own two bytes,
    // which are what it is compared with.
    if (blheli.state != BL_CRC1 && blheli.state != BL_CRC2) {
        blheli.crc = crc_xmodem_update(blheli.crc, c);
    }
    switch (blheli.state) {
    // A header state names the byte received last, so the byte handled here is the one after it:
    // the command after the start byte, the high address byte after the command.
    case BL_HEADER_START:
        blheli.command = c;
        blheli.state = BL_HEADER_CMD;
        break;
    case BL_HEADER_CMD:
        blheli.address = uint16_t(c << 8);
        blheli.state = BL_HEADER_ADDR_HIGH;
        break;
    case BL_HEADER_ADDR_HIGH:
        blheli.address |= c;
        blheli.state = BL_HEADER_ADDR_LOW;
        break;
    case BL_HEADER_ADDR_LOW:
        // With 0 standing for 256 a frame has at least one parameter byte, so the next state,
        // which stores a byte before it tests for the end, needs no empty case.
        blheli.param_len = c == 0 ? 256 : c;
        blheli.offset = 0;
        blheli.state = BL_HEADER_LEN;
        break;
    case BL_HEADER_LEN:
        blheli.buf[blheli.offset++] = c;
        if (blheli.offset == blheli.param_len) {
            blheli.state = BL_CRC1;
        }
        break;
    case BL_CRC1:
        blheli.state = BL_CRC2;
        // The CRC's high byte waits just behind the parameters, at index 256 at most, which buf
        // has room for.
        blheli.buf[blheli.param_len] = c;
        break;
    case BL_CRC2: {
        const uint16_t crc = uint16_t((blheli.buf[blheli.param_len] << 8) | c);
        if (crc == blheli.crc) {
            blheli.state = BL_COMMAND_RECEIVED;
            return true;
        }
        blheli.state = BL_IDLE;
        break;
    }
    case BL_IDLE:
    case BL_COMMAND_RECEIVED:
        blheli.state = BL_IDLE;
        break;
    }
    return false;
}

// 0x2E, command, address high, low, length (256 as 0), data, ack, CRC-16/XMODEM high, low.
void NV_BLHeli::blheli_send_reply(const uint8_t *buf, uint16_t len)
{
    // Five header bytes, up to 256 of data, the ack and the CRC make 264, so len must not exceed
    // 256. With len 4 the data fills bytes 5 to 8, the ack is byte 9, the CRC covers bytes 0 to 9
    // and 12 bytes go out.
    uint8_t frame[256 + 8];
    frame[0] = FRAME_START_REPLY;
    frame[1] = blheli.command;
    frame[2] = uint8_t(blheli.address >> 8);
    frame[3] = uint8_t(blheli.address);
    frame[4] = uint8_t(len == 256 ? 0 : len);
    memcpy(&frame[5], buf, len);
    frame[5 + len] = blheli.ack;
    const uint16_t crc = crc_xmodem(frame, size_t(len) + 6);
    frame[6 + len] = uint8_t(crc >> 8);
    frame[7 + len] = uint8_t(crc);
    if (uart != nullptr) {
        uart->write_locked(frame, size_t(len) + 8, PORT_KEY);
    }
    debug("ESC: OutB(%u) 0x%02x ack=0x%02x", unsigned(len + 8), unsigned(blheli.command), unsigned(blheli.ack));
}

// Makes the ESC the current one and connects to it unless it is connected already. The result of
// connect_esc is not needed here: a failure has set blheli.ack, which the reply carries with the
// four device bytes. An index outside the motor map is refused before it can reach the per-ESC
// arrays, and the current channel then stays as it was.
void NV_BLHeli::cmd_device_init_flash(uint8_t esc)
{
    debug("ESC: cmd_DeviceInitFlash(%u)", unsigned(esc));
    if (esc >= num_motors) {
        debug("ESC: bad channel %u", unsigned(esc));
        blheli.ack = ACK_I_INVALID_CHANNEL;
        blheli_send_reply(&esc, 1);
        return;
    }
    blheli.chan = esc;
    blheli.ack = ACK_OK;
    connect_esc();
    blheli_send_reply(blheli.device_info[esc], 4);
}

// Turns a page number into the byte address that BL_PageErase takes from blheli.address.
// Interfaces other than SiLabs and ARM are refused without sending anything to the ESC.
void NV_BLHeli::cmd_device_page_erase(uint8_t page)
{
    const uint8_t mode = blheli.interface_mode[blheli.chan];
    debug("ESC: cmd_DevicePageErase(%u) im=%u", unsigned(page), unsigned(mode));
    if (mode != imSIL_BLB && mode != imARM_BLB) {
        blheli.ack = ACK_I_INVALID_CMD;
    } else {
        if (mode == imARM_BLB) {
            // An ARM page is 1024 bytes and a SiLabs page 512, so page 5 is 0x1400 here and 0x0A00
            // below. The masks keep the address within 16 bits: at most 0xFC00 and 0xFE00.
            blheli.address = uint16_t((page & 0x3F) * 1024);
            debug("ESC: ARM PageErase 0x%04x", unsigned(blheli.address));
        } else {
            blheli.address = uint16_t((page & 0x7F) * 512);
        }
        BL_PageErase();
        // Cleared before the reply is built, so the reply to an erase carries address 0 instead of
        // the page's.
        blheli.address = 0;
    }
    blheli_send_reply(&page, 1);
}

void NV_BLHeli::cmd_device_read(uint16_t n)
{
    const uint8_t mode = blheli.interface_mode[blheli.chan];
    debug("ESC: cmd_DeviceRead(%u) n=%u", unsigned(blheli.chan), unsigned(n));
    uint8_t buf[READ_BUFFER_SIZE];
    if (!BL_ReadA(mode == imATM_BLB ? CMD_READ_FLASH_ATM : CMD_READ_FLASH_SIL, buf, n)) {
        // One byte of 0 stands for the data; what a failed read left is not sent.
        buf[0] = 0;
        n = 1;
    }
    blheli_send_reply(buf, n);
}

// Each case sends exactly one reply, unknown commands included. The ack starts as ACK_OK and is
// replaced on failure, either by the case itself or inside the BL_ routines.
void NV_BLHeli::blheli_process_command()
{
    debug("ESC: BLHeli cmd 0x%02x len=%u", unsigned(blheli.command), unsigned(blheli.param_len));
    blheli.ack = ACK_OK;
    const uint8_t param0 = blheli.buf[0];
    // Reads give their byte count in the first parameter. Writes and verify use param_len instead,
    // because there the parameters are the data.
    const uint16_t n = param0 == 0 ? 256 : param0;
    const uint8_t zero = 0;
    const uint8_t mode = blheli.interface_mode[blheli.chan];
    EXPECT_DELAY_MS(COMMAND_DELAY_MS);
    switch (blheli.command) {
    case cmd_InterfaceTestAlive:
        debug("ESC: cmd_InterfaceTestAlive");
        // A missed keep-alive drops the connected flag, so the next init command for this ESC runs
        // the whole connect again instead of using the cached interface.
        if (!BL_SendCMDKeepAlive()) {
            blheli.connected[blheli.chan] = false;
        }
        blheli_send_reply(&zero, 1);
        break;
    case cmd_ProtocolGetVersion: {
        debug("ESC: cmd_ProtocolGetVersion");
        const uint8_t version = PROTOCOL_VERSION;
        blheli_send_reply(&version, 1);
        break;
    }
    case cmd_InterfaceGetName:
        debug("ESC: cmd_InterfaceGetName");
        blheli_send_reply(INTERFACE_NAME, sizeof(INTERFACE_NAME));
        break;
    case cmd_InterfaceGetVersion:
        debug("ESC: cmd_InterfaceGetVersion");
        blheli_send_reply(INTERFACE_VERSION, sizeof(INTERFACE_VERSION));
        break;
    case cmd_InterfaceExit:
        debug("ESC: cmd_InterfaceExit");
        msp.esc_mode = PROTOCOL_NONE;
        blheli_send_reply(&zero, 1);
        end_passthrough();
        for (bool &connected : blheli.connected) {
            connected = false;
        }
        break;
    case cmd_DeviceReset:
        debug("ESC: cmd_DeviceReset(%u)", unsigned(param0));
        if (param0 >= num_motors) {
            debug("ESC: bad reset channel %u", unsigned(param0));
            blheli.ack = ACK_I_INVALID_CHANNEL;
        } else {
            blheli.chan = param0;
            const uint8_t m = blheli.interface_mode[param0];
            if (m == imSIL_BLB || m == imATM_BLB || m == imARM_BLB) {
                BL_SendCMDRunRestartBootloader();
            }
            // Cleared only after the restart command is sent: BL_SendBuf adds a CRC for a
            // connected ESC, and clearing the flag first would send the command without it.
            blheli.connected[param0] = false;
        }
        blheli_send_reply(&param0, 1);
        break;
    case cmd_DeviceInitFlash:
        cmd_device_init_flash(param0);
        break;
    case cmd_InterfaceSetMode:
        debug("ESC: cmd_InterfaceSetMode(%u)", unsigned(param0));
        // Replaces the mode the connect found, and is stored as given. Write, erase, EEPROM and
        // verify commands refuse a mode they do not list.
        blheli.interface_mode[blheli.chan] = param0;
        blheli_send_reply(&param0, 1);
        break;
    case cmd_DeviceRead:
        cmd_device_read(n);
        break;
    case cmd_DevicePageErase:
        cmd_device_page_erase(param0);
        break;
    case cmd_DeviceWrite:
        debug("ESC: cmd_DeviceWrite n=%u im=%u", unsigned(blheli.param_len), unsigned(mode));
        if (mode == imSIL_BLB || mode == imATM_BLB || mode == imARM_BLB) {
            BL_WriteA(CMD_PROG_FLASH, blheli.buf, blheli.param_len, FLASH_WRITE_TIMEOUT_MS);
        } else {
            // Nothing is written: the tool must not take the write for done.
            if (mode == imSK) {
                debug("ESC: Unsupported flash mode imSK");
            }
            blheli.ack = ACK_I_INVALID_CMD;
        }
        blheli_send_reply(&zero, 1);
        break;
    case cmd_DeviceReadEEprom: {
        debug("ESC: cmd_DeviceReadEEprom n=%u im=%u", unsigned(n), unsigned(mode));
        uint8_t buf[READ_BUFFER_SIZE];
        if (mode != imATM_BLB) {
            blheli.ack = ACK_I_INVALID_CMD;
            blheli_send_reply(&zero, 1);
        } else if (!BL_ReadA(CMD_READ_EEPROM, buf, n)) {
            blheli.ack = ACK_D_GENERAL_ERROR;
            blheli_send_reply(&zero, 1);
        } else {
            blheli_send_reply(buf, n);
        }
        break;
    }
    case cmd_DeviceWriteEEprom:
        debug("ESC: cmd_DeviceWriteEEprom n=%u im=%u", unsigned(blheli.param_len), unsigned(mode));
        if (mode != imATM_BLB) {
            blheli.ack = ACK_D_GENERAL_ERROR;
        } else {
            BL_WriteA(CMD_PROG_EEPROM, blheli.buf, blheli.param_len, EEPROM_WRITE_TIMEOUT_MS);
        }
        blheli_send_reply(&zero, 1);
        break;
    case cmd_DeviceVerify:
        if (mode != imARM_BLB) {
            blheli.ack = ACK_I_INVALID_CMD;
        } else {
            // BL_VerifyFlash returns its verdict, which replaces whatever its inner steps left in
            // blheli.ack.
            blheli.ack = BL_VerifyFlash(blheli.buf, blheli.param_len);
        }
        blheli_send_reply(&zero, 1);
        break;
    default:
        blheli.ack = ACK_I_INVALID_CMD;
        debug("ESC: Unknown BLHeli protocol 0x%02x", unsigned(blheli.command));
        blheli_send_reply(&zero, 1);
        break;
    }
}
