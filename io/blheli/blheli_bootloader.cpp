// The ESC bootloader's protocol on the current ESC's motor wire, turned into a 19200-baud
// half-duplex serial line: commands of two bytes (with a CRC-16/ARC, low byte first, once
// the ESC is connected), answers with their CRC and an ack byte.
#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "io/blheli/blheli.h"

namespace {

// Carries requests to one ESC at a time over its motor output and waits for the answers, blocking
// the caller until they come or time out. BL_SendBuf and BL_ReadBuf are the base: both work on
// blheli.chan and choose the framing by that ESC's connected flag, bare before the connect and
// with a CRC after it. Once BL_ConnectEx has set the flag, a read, write, erase or verify sends
// blheli.address first, then any data, then the command itself.
constexpr uint32_t BOOTLOADER_BAUD = 19200;
constexpr uint32_t STEP_DELAY_MS = 1000;
// The line must be idle this long after serial output starts before the first bytes.
constexpr uint32_t SERIAL_SETTLE_MS = 1000;
constexpr uint16_t SERIAL_START_WAIT_MS = 1100;
constexpr uint16_t SEND_PAUSE_US = 26;
constexpr uint8_t NO_ACK = 255;

constexpr uint8_t BR_SUCCESS = 0x30;
constexpr uint8_t BR_VERIFY_ERROR = 0xC0;
constexpr uint8_t BR_KEEP_ALIVE = 0xC1;

constexpr uint8_t CMD_RUN = 0x00;
constexpr uint8_t CMD_ERASE_FLASH = 0x02;
constexpr uint8_t CMD_VERIFY_FLASH_ARM = 0x04;
constexpr uint8_t CMD_KEEP_ALIVE = 0xFD;
constexpr uint8_t CMD_SET_BUFFER = 0xFE;
constexpr uint8_t CMD_SET_ADDRESS = 0xFF;
constexpr uint16_t NO_ADDRESS = 0xFFFF;

constexpr uint16_t SET_ADDRESS_TIMEOUT_MS = 2;
constexpr uint16_t KEEP_ALIVE_TIMEOUT_MS = 2;
constexpr uint16_t SET_BUFFER_SILENCE_MS = 2;
constexpr uint16_t SET_BUFFER_TIMEOUT_MS = 40;
constexpr uint16_t PAGE_ERASE_TIMEOUT_MS = 3000;
constexpr uint16_t VERIFY_TIMEOUT_MS = 40;

// Twelve zeros, a carriage return, "BLHeli" and its check bytes: the bootloader answers
// with "471", its version and signature.
const uint8_t BOOT_INIT[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7D};
constexpr uint8_t BOOT_INFO_LENGTH = 8;

// The interface a signature tells: the SiLabs and Atmel chips by name, an ARM chip by
// its pattern.
uint8_t interface_of_signature(uint16_t signature)
{
    static const uint16_t SILABS[] = {0xE8B1, 0xE8B2, 0xF310, 0xF330, 0xF390, 0xF410, 0xF850};
    static const uint16_t ATMEL[] = {0x9307, 0x930A, 0x930F, 0x940B};
    for (uint16_t s : SILABS) {
        if (s == signature) {
            return NV_BLHeli::imSIL_BLB;
        }
    }
    for (uint16_t s : ATMEL) {
        if (s == signature) {
            return NV_BLHeli::imATM_BLB;
        }
    }
    const uint8_t high = uint8_t(signature >> 8);
    // Signature 0x3306 passes, with high byte 0x33 and low byte 0x06; 0x9306 does not, as its high
    // byte is above 0x8F.
    if (high >= 0x01 && high <= 0x8F && uint8_t(signature) == 0x06) {
        return NV_BLHeli::imARM_BLB;
    }
    return NV_BLHeli::imNONE;
}

}  // namespace

// Works bit by bit, lowest bit first. Over the keep-alive command 0xFD, 0x00 the value is 0x81C1
// after the first byte and 0x9040 at the end. Passing an earlier result as crc continues the sum
// over another block.
uint16_t crc16_arc(const uint8_t *data, uint16_t length, uint16_t crc)
{
    for (uint16_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (uint8_t b = 0; b < 8; b++) {
            crc = (crc & 1) != 0 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

bool NV_BLHeli::BL_SendBuf(const uint8_t *buf, uint16_t len)
{
    if (blheli.chan >= num_motors) {
        return false;
    }
    EXPECT_DELAY_MS(STEP_DELAY_MS);
    if (!hal.rcout->serial_setup_output(motor_map[blheli.chan], BOOTLOADER_BAUD, motor_mask)) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    const uint32_t now = NV_HAL::millis();
    // A start time of 0 means that serial output has not begun. The stamp is taken before the
    // delay, which is longer than the settle time: a first send at 5000 ms stamps 5000 and goes on
    // at about 6100, so the next one finds 1100 ms gone and does not wait.
    if (serial_start_ms == 0 || now - serial_start_ms < SERIAL_SETTLE_MS) {
        if (serial_start_ms == 0) {
            serial_start_ms = now;
        }
        hal.scheduler->delay(SERIAL_START_WAIT_MS);
    }
    uint8_t frame[256 + 2];
    if (len > 256) {
        len = 256;
    }
    memcpy(frame, buf, len);
    if (blheli.connected[blheli.chan]) {
        const uint16_t crc = crc16_arc(buf, len);
        // Low byte first: a keep-alive to a connected ESC goes out as 0xFD, 0x00, 0x40, 0x90. The
        // two bytes frame has beyond 256 are for this CRC.
        frame[len++] = uint8_t(crc);
        frame[len++] = uint8_t(crc >> 8);
    }
    const bool sent = hal.rcout->serial_write_bytes(frame, len);
    hal.scheduler->delay_microseconds(SEND_PAUSE_US);
    return sent;
}

// Reads len data bytes and checks the trailer behind them: CRC and ack from a connected ESC,
// otherwise the ack alone. The trailer lands in buf too, so buf must hold len + 3 or len + 1
// bytes: 259 for a read of 256, 8 for the connect answer of 7. After a failure the content of buf
// must not be used.
bool NV_BLHeli::BL_ReadBuf(uint8_t *buf, uint16_t len)
{
    const bool check_crc = blheli.connected[blheli.chan] && len > 0;
    const uint16_t wanted = uint16_t(len + (check_crc ? 3 : 1));
    EXPECT_DELAY_MS(STEP_DELAY_MS);
    const uint16_t n = hal.rcout->serial_read_bytes(buf, wanted);
    debug("ESC: BL_ReadBuf %u -> %u", unsigned(len), unsigned(n));
    if (n < wanted) {
        debug("ESC: short read");
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    if (check_crc) {
        const uint16_t crc = crc16_arc(buf, len);
        if (buf[len] != uint8_t(crc) || buf[len + 1] != uint8_t(crc >> 8)) {
            debug("ESC: bad CRC");
            blheli.ack = ACK_D_GENERAL_ERROR;
            return false;
        }
        if (buf[len + 2] != BR_SUCCESS) {
            debug("ESC: bad ACK 0x%02x", unsigned(buf[len + 2]));
            blheli.ack = ACK_D_GENERAL_ERROR;
            return false;
        }
    } else if (buf[len] != BR_SUCCESS) {
        debug("ESC: bad ACK1 0x%02x", unsigned(buf[len]));
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    return true;
}

// Polls for one byte, at least once even with a timeout of 0, and returns it unjudged; NO_ACK
// stands for silence. The unsigned difference stays right when the millisecond counter wraps.
uint8_t NV_BLHeli::BL_GetACK(uint16_t timeout_ms)
{
    const uint32_t start = NV_HAL::millis();
    do {
        EXPECT_DELAY_MS(STEP_DELAY_MS);
        uint8_t ack;
        if (hal.rcout->serial_read_bytes(&ack, 1) == 1) {
            return ack;
        }
    } while (NV_HAL::millis() - start < timeout_ms);
    return NO_ACK;
}

bool NV_BLHeli::BL_SendCMDSetAddress()
{
    // NO_ADDRESS counts as success without sending anything, which leaves the ESC's address as it
    // stands.
    if (blheli.address == NO_ADDRESS) {
        return true;
    }
    debug("ESC: BL_SendCMDSetAddress 0x%04x", unsigned(blheli.address));
    const uint8_t cmd[] = {CMD_SET_ADDRESS, 0x00, uint8_t(blheli.address >> 8), uint8_t(blheli.address)};
    return BL_SendBuf(cmd, sizeof(cmd)) && BL_GetACK(SET_ADDRESS_TIMEOUT_MS) == BR_SUCCESS;
}

bool NV_BLHeli::BL_SendCMDSetBuffer(const uint8_t *buf, uint16_t nbytes)
{
    const uint8_t cmd[] = {CMD_SET_BUFFER, 0x00, uint8_t(nbytes >> 8), uint8_t(nbytes)};
    if (!BL_SendBuf(cmd, sizeof(cmd))) {
        debug("ESC: BL_SendCMDSetBuffer send failed");
        return false;
    }
    // The ESC accepts the announced length by staying silent, so an answer within these 2 ms is a
    // refusal. Only the data sent next is acknowledged with BR_SUCCESS.
    const uint8_t ack = BL_GetACK(SET_BUFFER_SILENCE_MS);
    if (ack != NO_ACK) {
        debug("ESC: BL_SendCMDSetBuffer ack failed 0x%02x", unsigned(ack));
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    if (!BL_SendBuf(buf, nbytes) || BL_GetACK(SET_BUFFER_TIMEOUT_MS) != BR_SUCCESS) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    return true;
}

bool NV_BLHeli::BL_ReadA(uint8_t cmd, uint8_t *buf, uint16_t n)
{
    if (!BL_SendCMDSetAddress()) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    // The count has one byte, so 256 is sent as 0.
    const uint8_t request[] = {cmd, uint8_t(n == 256 ? 0 : n)};
    return BL_SendBuf(request, sizeof(request)) && BL_ReadBuf(buf, n);
}

// The order matters: the address, then the data into the ESC's buffer, then the command that
// programs it. Each failure sets blheli.ack, so callers may ignore the result. timeout_ms is
// narrowed to 16 bits and must stay below 65536; the callers pass 500 and 3000.
bool NV_BLHeli::BL_WriteA(uint8_t cmd, const uint8_t *buf, uint16_t n, uint32_t timeout_ms)
{
    if (!BL_SendCMDSetAddress() || !BL_SendCMDSetBuffer(buf, n)) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    const uint8_t request[] = {cmd, 0x01};
    if (!BL_SendBuf(request, sizeof(request)) || BL_GetACK(uint16_t(timeout_ms)) != BR_SUCCESS) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    return true;
}

bool NV_BLHeli::BL_PageErase()
{
    if (!BL_SendCMDSetAddress()) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    const uint8_t request[] = {CMD_ERASE_FLASH, 0x01};
    if (!BL_SendBuf(request, sizeof(request)) || BL_GetACK(PAGE_ERASE_TIMEOUT_MS) != BR_SUCCESS) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    return true;
}

// Loads the data into the ESC's buffer and lets the ESC do the comparison. The verdict is returned
// as a 4-way ack, with a mismatch kept apart from a failed exchange.
uint8_t NV_BLHeli::BL_VerifyFlash(const uint8_t *buf, uint16_t n)
{
    if (!BL_SendCMDSetAddress() || !BL_SendCMDSetBuffer(buf, n)) {
        return ACK_D_GENERAL_ERROR;
    }
    const uint8_t request[] = {CMD_VERIFY_FLASH_ARM, 0x01};
    if (!BL_SendBuf(request, sizeof(request))) {
        return ACK_D_GENERAL_ERROR;
    }
    switch (BL_GetACK(VERIFY_TIMEOUT_MS)) {
    case BR_SUCCESS:
        return ACK_OK;
    case BR_VERIFY_ERROR:
        return ACK_D_VERIFY_ERROR;
    default:
        return ACK_D_GENERAL_ERROR;
    }
}

// The good answer here is BR_KEEP_ALIVE; BR_SUCCESS would count as a failure.
bool NV_BLHeli::BL_SendCMDKeepAlive()
{
    const uint8_t request[] = {CMD_KEEP_ALIVE, 0x00};
    return BL_SendBuf(request, sizeof(request)) && BL_GetACK(KEEP_ALIVE_TIMEOUT_MS) == BR_KEEP_ALIVE;
}

// No answer is awaited and a failed send is not returned. The device byte changed here is written
// again by the next successful connect.
void NV_BLHeli::BL_SendCMDRunRestartBootloader()
{
    const uint8_t request[] = {CMD_RUN, 0x00};
    blheli.device_info[blheli.chan][0] = 1;
    BL_SendBuf(request, sizeof(request));
}

bool NV_BLHeli::BL_ConnectEx()
{
    const uint8_t chan = blheli.chan;
    debug("ESC: BL_ConnectEx %u/%u at %u", unsigned(chan), unsigned(num_motors), unsigned(motor_map[chan]));
    // Cleared first so that BOOT_INIT, which brings its own check bytes, goes out without another
    // CRC and the answer is read without one. The ESC also stays unconnected if a later step
    // fails.
    blheli.connected[chan] = false;
    uint8_t info[BOOT_INFO_LENGTH];
    if (!BL_SendBuf(BOOT_INIT, sizeof(BOOT_INIT)) || !BL_ReadBuf(info, BOOT_INFO_LENGTH - 1)) {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    if (info[0] != '4' || info[1] != '7' || info[2] != '1') {
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    // The signature comes high byte first: 0xF3, 0x90 gives 0xF390, a SiLabs chip. The device
    // bytes sent to the tool turn it round and end with the mode: 0x90, 0xF3, info[3], 1.
    const uint16_t signature = uint16_t((info[4] << 8) | info[5]);
    uint8_t *device = blheli.device_info[chan];
    device[0] = info[5];
    device[1] = info[4];
    device[2] = info[3];
    const uint8_t mode = interface_of_signature(signature);
    switch (mode) {
    case imSIL_BLB:
        debug("ESC: Interface type imSIL_BLB");
        break;
    case imATM_BLB:
        debug("ESC: Interface type imATM_BLB");
        break;
    case imARM_BLB:
        debug("ESC: Interface type imARM_BLB");
        break;
    default:
        debug("ESC: Unknown interface type 0x%04x", unsigned(signature));
        blheli.ack = ACK_D_GENERAL_ERROR;
        return false;
    }
    device[3] = mode;
    blheli.interface_mode[chan] = mode;
    blheli.connected[chan] = true;
    return true;
}

// A connected ESC is not greeted again. A failed keep-alive, a reset or an interface exit clears
// the flag, and the next call then runs the full connect.
bool NV_BLHeli::connect_esc()
{
    const uint8_t chan = blheli.chan;
    if (blheli.connected[chan]) {
        debug("ESC: Using cached interface 0x%x for %u", unsigned(blheli.interface_mode[chan]), unsigned(chan));
        return true;
    }
    return BL_ConnectEx();
}
