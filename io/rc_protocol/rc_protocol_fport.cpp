#include "io/rc_protocol/rc_protocol_fport.h"

#include "board/hal/uart_driver.h"
#include "core/crc/crc.h"
#include "io/rc_protocol/rc_telemetry_links.h"

namespace {

// A silence this long starts a new frame.
constexpr uint32_t FPORT_FRAME_GAP_US = 2000;
// Replies go out only this soon after the poll's last byte: the receiver listens then.
constexpr uint32_t FPORT_REPLY_WINDOW_US = 2500;

constexpr uint8_t FPORT_CHANNELS = 16;
constexpr uint8_t FPORT_FLAG_FAILSAFE = 1U << 3;
constexpr uint8_t FPORT_TELEMETRY_REPLY_SIZE = 10;

constexpr uint8_t FPORT_DELIMITER = 0x7E;
constexpr uint8_t FPORT_ESCAPE = 0x7D;
constexpr uint8_t FPORT_ESCAPE_XOR = 0x20;
constexpr uint8_t FPORT_PAD = 0xFF;

constexpr uint8_t FPORT_LEN_CONTROL = 0x19;
constexpr uint8_t FPORT_LEN_DOWNLINK = 0x08;
constexpr uint8_t FPORT_TYPE_CONTROL = 0x00;
constexpr uint8_t FPORT_TYPE_DOWNLINK = 0x01;
constexpr uint8_t FPORT_TYPE_UPLINK = 0x81;

constexpr uint8_t FPORT_PRIM_NULL = 0x00;
constexpr uint8_t FPORT_PRIM_DATA = 0x10;
constexpr uint8_t FPORT_PRIM_MAVLITE = 0x30;
constexpr uint8_t FPORT_PRIM_MAVLITE_RC = 0x31;
// Before the first data poll, null frames are answered while this counter is below 2.
constexpr uint8_t FPORT_NULL_FRAMES_CYCLE = 3;

constexpr uint8_t FPORT2_LEN_8_CHANNELS = 0x0D;
constexpr uint8_t FPORT2_LEN_16_CHANNELS = 0x18;
constexpr uint8_t FPORT2_LEN_24_CHANNELS = 0x23;
constexpr uint8_t FPORT2_LEN_DOWNLINK = 0x08;
constexpr uint8_t FPORT2_CONTROL_MARKER = 0xFF;
constexpr uint8_t FPORT2_DOWNLINK_FRAME_SIZE = 10;
constexpr uint8_t FPORT2_TYPE_POLL = 0x1B;  // the poll addressed to the flight controller
// Receivers of more channels than this get no telemetry.
constexpr uint8_t FPORT2_TELEMETRY_MAX_CHANNELS = 16;

// Frames are sound when the carry-folded sum of the bytes checked, checksum included,
// is 0xFF.
bool checksum_holds(const uint8_t *data, uint8_t len)
{
    return crc_sum8_with_carry(data, len) == 0;
}

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_packet(uint8_t *out, const SPortPacket &packet)
{
    out[0] = packet.frame;
    out[1] = uint8_t(packet.appid);
    out[2] = uint8_t(packet.appid >> 8);
    for (uint8_t i = 0; i < 4; i++) {
        out[3 + i] = uint8_t(packet.data >> (8 * i));
    }
}

// The receiver's RSSI byte runs from 0 to 50.
int16_t scaled_rssi(uint8_t rssi_byte)
{
    const int16_t rssi = int16_t(rssi_byte * 51 / 10);
    return rssi > 255 ? 255 : rssi;
}

// Uplink packets from the transmitter go to the FrSky telemetry; true when it was one.
bool pass_uplink(uint8_t primitive, const uint8_t *appid_and_data)
{
    if (primitive != FPORT_PRIM_MAVLITE && primitive != FPORT_PRIM_MAVLITE_RC) {
        return false;
    }
    if (RC_TelemetryLinks *telemetry = RC_TelemetryLinks::get()) {
        telemetry->sport_set_telem_data(primitive, le16(appid_and_data), le32(appid_and_data + 2));
    }
    return true;
}

}  // namespace

void FPortTelemetryPacket::fetch_unless_pending()
{
    if (pending) {
        return;
    }
    uint8_t count = 0;
    RC_TelemetryLinks *telemetry = RC_TelemetryLinks::get();
    if (telemetry == nullptr || !telemetry->sport_get_telem_data(&packet, count, 1) || count == 0) {
        packet = SPortPacket{};
    }
    pending = true;
}

// --- FPort ----------------------------------------------------------------------------

NV_RCProtocol_FPort::NV_RCProtocol_FPort(NV_RCProtocol &_frontend)
    : NV_RCProtocol_SerialBackend(_frontend, 115200, SoftSerial::SERIAL_CONFIG_8N1I, true)
{
}

void NV_RCProtocol_FPort::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    if (get_UART() == nullptr) {
        NV_RCProtocol_SerialBackend::process_pulse(width_s0, width_s1);
    }
}

// Bytes are stored destuffed from the opening delimiter on; the frame is complete at the
// place of its closing one.
void NV_RCProtocol_FPort::decode_byte(uint8_t byte, uint64_t timestamp_us)
{
    const uint32_t t = uint32_t(timestamp_us);
    if (t - last_byte_us >= FPORT_FRAME_GAP_US) {
        fill = 0;
    }
    last_byte_us = t;
    if (fill == 0) {
        if (byte == FPORT_DELIMITER) {
            frame[fill++] = byte;
            escaped = false;
        }
        return;
    }
    if (byte == FPORT_ESCAPE && !escaped) {
        escaped = true;
        return;
    }
    if (escaped) {
        byte ^= FPORT_ESCAPE_XOR;
        escaped = false;
    }
    frame[fill++] = byte;
    if (fill == 2 && byte != FPORT_LEN_CONTROL && byte != FPORT_LEN_DOWNLINK) {
        fill = 0;
        return;
    }
    if (fill == 3) {
        const bool control = frame[1] == FPORT_LEN_CONTROL && byte == FPORT_TYPE_CONTROL;
        const bool downlink = frame[1] == FPORT_LEN_DOWNLINK && byte == FPORT_TYPE_DOWNLINK;
        if (!control && !downlink) {
            fill = 0;
        }
        return;
    }
    const uint8_t size = frame[1] == FPORT_LEN_CONTROL ? FPORT_CONTROL_FRAME_SIZE : FPORT_DOWNLINK_FRAME_SIZE;
    if (fill < size) {
        return;
    }
    fill = 0;
    log_data(NV_RCProtocol::FPORT, t, frame, size);
    // From the length byte to the checksum, the delimiters left out.
    if (!checksum_holds(frame + 1, uint8_t(size - 2))) {
        return;
    }
    if (size == FPORT_CONTROL_FRAME_SIZE) {
        decode_control();
    } else {
        decode_downlink();
    }
}

void NV_RCProtocol_FPort::decode_control()
{
    uint16_t values[FPORT_CHANNELS];
    decode_11bit_channels(frame + 3, FPORT_CHANNELS, values, 1000, 1600, 875);
    const bool failsafe = (frame[25] & FPORT_FLAG_FAILSAFE) != 0;
    add_input(FPORT_CHANNELS, values, failsafe, scaled_rssi(frame[26]));
}

void NV_RCProtocol_FPort::decode_downlink()
{
    const uint8_t primitive = frame[3];
    if (pass_uplink(primitive, frame + 4)) {
        return;
    }
    if (primitive == FPORT_PRIM_NULL) {
        if (data_polls_seen) {
            return;
        }
        const bool answer = null_frames < FPORT_NULL_FRAMES_CYCLE - 1;
        null_frames = uint8_t((null_frames + 1) % FPORT_NULL_FRAMES_CYCLE);
        if (!answer) {
            return;
        }
    } else if (primitive == FPORT_PRIM_DATA) {
        data_polls_seen = true;
    }
    send_telemetry();
}

// 0x08, 0x81, the packet and its checksum, stuffed, with no delimiters; too late for the
// receiver, the packet waits for the next poll.
void NV_RCProtocol_FPort::send_telemetry()
{
    if (!detected_on_uart(NV_RCProtocol::FPORT)) {
        return;
    }
    telemetry.fetch_unless_pending();
    if (!uart_received_within(FPORT_REPLY_WINDOW_US)) {
        return;
    }
    uint8_t reply[FPORT_TELEMETRY_REPLY_SIZE] = {FPORT_LEN_DOWNLINK, FPORT_TYPE_UPLINK};
    put_packet(reply + 2, telemetry.packet);
    reply[9] = crc_sum8_with_carry(reply, 9);

    uint8_t wire[1 + 2 * FPORT_TELEMETRY_REPLY_SIZE];
    uint8_t len = 0;
    if (fport_pad_option()) {
        wire[len++] = FPORT_PAD;
    }
    for (uint8_t b : reply) {
        if (b == FPORT_DELIMITER || b == FPORT_ESCAPE) {
            wire[len++] = FPORT_ESCAPE;
            b ^= FPORT_ESCAPE_XOR;
        }
        wire[len++] = b;
    }
    NV_HAL::UARTDriver *uart = get_UART();
    uart->write(wire, len);
    uart->flush();
    telemetry.pending = false;
}

// --- FPort2 ---------------------------------------------------------------------------

NV_RCProtocol_FPort2::NV_RCProtocol_FPort2(NV_RCProtocol &_frontend)
    : NV_RCProtocol_SerialBackend(_frontend, 115200, SoftSerial::SERIAL_CONFIG_8N1I, true)
{
}

void NV_RCProtocol_FPort2::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    if (get_UART() == nullptr) {
        NV_RCProtocol_SerialBackend::process_pulse(width_s0, width_s1);
    }
}

bool NV_RCProtocol_FPort2::start_frame(uint8_t length_byte)
{
    downlink = false;
    switch (length_byte) {
    case FPORT2_LEN_8_CHANNELS:
        chan_count = 8;
        break;
    case FPORT2_LEN_16_CHANNELS:
        chan_count = 16;
        break;
    case FPORT2_LEN_24_CHANNELS:
        chan_count = 24;
        break;
    case FPORT2_LEN_DOWNLINK:
        downlink = true;
        frame_size = FPORT2_DOWNLINK_FRAME_SIZE;
        return true;
    default:
        return false;
    }
    // Length, marker, the channels, flags, RSSI and checksum.
    frame_size = uint8_t(2 + chan_count * 11 / 8 + 3);
    return true;
}

// The frame is complete at its announced size, which no frame exceeds the buffer by.
void NV_RCProtocol_FPort2::decode_byte(uint8_t byte, uint64_t timestamp_us)
{
    static_assert(FPORT2_MAX_FRAME_SIZE == 2 + 24 * 11 / 8 + 3, "the buffer holds the largest frame");
    const uint32_t t = uint32_t(timestamp_us);
    if (t - last_byte_us >= FPORT_FRAME_GAP_US) {
        fill = 0;
    }
    last_byte_us = t;
    if (fill == 0) {
        if (start_frame(byte)) {
            frame[fill++] = byte;
        }
        return;
    }
    if (fill == 1 && !downlink && byte != FPORT2_CONTROL_MARKER) {
        fill = 0;
        return;
    }
    frame[fill++] = byte;
    if (fill < frame_size) {
        return;
    }
    fill = 0;
    if (!downlink) {
        log_data(NV_RCProtocol::FPORT2, t, frame, frame_size);
    }
    if (!checksum_holds(frame + 1, uint8_t(frame_size - 1))) {
        return;
    }
    if (downlink) {
        decode_downlink();
    } else {
        decode_control();
    }
}

void NV_RCProtocol_FPort2::decode_control()
{
    uint16_t values[24];
    decode_11bit_channels(frame + 2, chan_count, values, 1000, 1600, 875);
    const bool failsafe = (frame[frame_size - 3] & FPORT_FLAG_FAILSAFE) != 0;
    add_input(chan_count, values, failsafe, scaled_rssi(frame[frame_size - 2]));
}

void NV_RCProtocol_FPort2::decode_downlink()
{
    if (!detected_on_uart(NV_RCProtocol::FPORT2) || chan_count > FPORT2_TELEMETRY_MAX_CHANNELS) {
        return;
    }
    const uint8_t type = frame[1];
    const uint8_t primitive = frame[2];
    if (pass_uplink(primitive, frame + 3)) {
        return;
    }
    if (type == FPORT2_TYPE_POLL) {
        answer_poll(primitive);
        return;
    }
    // Another sensor's turn: the packet for our next poll is made ready now.
    telemetry.fetch_unless_pending();
}

// 0x08, 0x1B, the packet kept, sent again if no new one came (zeros for a null poll),
// and the checksum of all but the length byte.
void NV_RCProtocol_FPort2::answer_poll(uint8_t primitive)
{
    if (!uart_received_within(FPORT_REPLY_WINDOW_US)) {
        return;
    }
    uint8_t reply[FPORT2_DOWNLINK_FRAME_SIZE] = {FPORT2_LEN_DOWNLINK, FPORT2_TYPE_POLL};
    const bool data_poll = primitive != FPORT_PRIM_NULL;
    if (data_poll) {
        put_packet(reply + 2, telemetry.packet);
    }
    reply[9] = crc_sum8_with_carry(reply + 1, 8);
    NV_HAL::UARTDriver *uart = get_UART();
    uart->write(reply, sizeof(reply));
    uart->flush();
    if (data_poll) {
        telemetry.pending = false;  // a null poll leaves the packet for the next data poll
    }
}
