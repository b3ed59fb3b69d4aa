/*
 * Answers a bus master as a device on one serial bus: packets enter through srxlParsePacket, which
 * checks them and hands them to a handler by type, and replies leave through send. srxlInitDevice
 * has to succeed before srxlInitBus, and both before parsing or running has any effect. The calls
 * share the device, bus and channel records without a lock, so they must not overlap. The device
 * transmits only when a handshake or control packet names its id, or from srxlRun while it has no
 * master.
 */
#include "platform/srxl2/srxl2.h"

#include <string.h>

#include "core/crc/crc.h"

SrxlChannelData srxlChData;

namespace {

constexpr uint8_t SRXL_MARKER = 0xA6;
constexpr uint8_t SRXL_MIN_PACKET_LENGTH = 5;  // marker, type, length, CRC

constexpr uint8_t PACKET_HANDSHAKE = 0x21;
constexpr uint8_t PACKET_BIND = 0x41;
constexpr uint8_t PACKET_TELEMETRY = 0x80;
constexpr uint8_t PACKET_CONTROL = 0xCD;

constexpr uint8_t HANDSHAKE_LENGTH = 14;
constexpr uint8_t BIND_LENGTH = 9;
constexpr uint8_t TELEMETRY_LENGTH = 22;
constexpr uint8_t CHANNEL_DATA_HEADER = 12;  // to the first value
constexpr uint8_t VTX_LENGTH = 11;

constexpr uint8_t CONTROL_CHANNEL_DATA = 0x00;
constexpr uint8_t CONTROL_FAILSAFE_DATA = 0x01;
constexpr uint8_t CONTROL_VTX_DATA = 0x02;

constexpr uint8_t BIND_REQUEST_ENTER = 0xEB;
constexpr uint8_t BIND_REQUEST_INFO = 0xB5;

constexpr uint8_t BAUD_400000 = 0x01;
constexpr uint16_t MASTER_LOST_MS = 100;

struct Device {
    bool initialised = false;
    uint8_t id = 0;
    uint8_t priority = 0;
    uint8_t info = 0;
    uint32_t unique_id = 0;
    bool bind_pending = false;
    uint8_t bind_type = 0;
    bool bind_broadcast = false;
};

struct Bus {
    bool initialised = false;
    uint8_t uart = 0;
    uint8_t baud_supported = 0;
    uint8_t master = 0;  // 0 while none is heard
    // Time since the last valid packet of any type, held at MASTER_LOST_MS at most.
    uint16_t silence_ms = 0;
};

Device device;
Bus bus;

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t *p)
{
    // Each byte is widened before its shift: promoted to int, a byte of 0x80 or more would not fit
    // once shifted by 24.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t packet_crc(const uint8_t *packet, uint8_t length)
{
    return crc16_ccitt(packet, uint8_t(length - 2), 0);
}

// Fills in marker, type, length and CRC around the body already in `packet`, and sends it.
void send(uint8_t *packet, uint8_t type, uint8_t length)
{
    packet[0] = SRXL_MARKER;
    packet[1] = type;
    packet[2] = length;
    // Computed once the header is in place, because it covers marker, type and length too. It goes
    // out high byte first, while multi-byte fields in the body are low byte first.
    const uint16_t crc = packet_crc(packet, length);
    packet[length - 2] = uint8_t(crc >> 8);
    packet[length - 1] = uint8_t(crc);
    srxlSendOnUart(bus.uart, packet, length);
}

void send_handshake(uint8_t destination)
{
    uint8_t p[HANDSHAKE_LENGTH];
    p[3] = device.id;
    p[4] = destination;
    p[5] = device.priority;
    p[6] = bus.baud_supported;
    p[7] = device.info;
    for (uint8_t i = 0; i < 4; i++) {
        p[8 + i] = uint8_t(device.unique_id >> (8 * i));
    }
    send(p, PACKET_HANDSHAKE, HANDSHAKE_LENGTH);
}

void handle_handshake(const uint8_t *p)
{
    const uint8_t source = p[3];
    const uint8_t destination = p[4];
    if (destination != device.id) {
        return;  // another device's, or a device's announcement
    }
    bus.master = source;
    send_handshake(source);
    // The rate changes only if both sides have this bit set, and the reply is handed over before
    // the change is requested.
    if ((p[6] & bus.baud_supported & BAUD_400000) != 0) {
        srxlChangeBaudRate(bus.uart, 400000);
    }
}

// The bind request waiting, else the program's telemetry, if any.
void answer_poll()
{
    if (device.bind_pending) {
        uint8_t p[BIND_LENGTH];
        p[3] = BIND_REQUEST_ENTER;
        p[4] = device.id;
        p[5] = device.bind_type;
        p[6] = device.bind_broadcast ? 1 : 0;
        send(p, PACKET_BIND, BIND_LENGTH);
        // Each request goes out once and takes the place of telemetry in this poll;
        // srxlFillTelemetry is not called until the next one.
        device.bind_pending = false;
        return;
    }
    SrxlTelemetryData telemetry{};
    srxlFillTelemetry(&telemetry);
    // The record starts zeroed, so a callback that fills in nothing leaves the poll unanswered.
    if (telemetry.sensor == 0) {
        return;
    }
    uint8_t p[TELEMETRY_LENGTH];
    p[3] = bus.master;
    p[4] = telemetry.sensor;
    memcpy(p + 5, telemetry.data, sizeof(telemetry.data));
    send(p, PACKET_TELEMETRY, TELEMETRY_LENGTH);
}

// Channel data updates the library's record; failsafe data goes to the program in a
// record of its own, the last channel data kept.
bool handle_channel_data(const uint8_t *p, uint8_t length, bool failsafe)
{
    // Ensures that the mask in bytes 8 to 11 lies within the packet before it is read.
    if (length < CHANNEL_DATA_HEADER + 2) {
        return false;
    }
    const uint32_t mask = le32(p + 8);
    uint8_t count = 0;
    // Each pass clears the lowest set bit, which counts the channels present. A mask of 0x0B gives
    // 3, so the length must be 12 + 6 + 2 = 20.
    for (uint32_t m = mask; m != 0; m &= m - 1) {
        count++;
    }
    if (length != CHANNEL_DATA_HEADER + 2 * count + 2) {
        return false;
    }
    // Starts as a copy so that channels absent from the failsafe mask still show their last
    // values. It lives only until this function returns.
    SrxlChannelData failsafe_data = srxlChData;
    SrxlChannelData &data = failsafe ? failsafe_data : srxlChData;
    data.rssi = int8_t(p[5]);
    data.frame_losses = le16(p + 6);
    data.mask = mask;
    const uint8_t *value = p + CHANNEL_DATA_HEADER;
    for (uint8_t ch = 0; ch < SRXL_MAX_CHANNELS; ch++) {
        // Values are packed without gaps for absent channels: with mask 0x0B, channel 3 is the
        // third value, at byte 16. A channel outside the mask keeps its earlier value.
        if ((mask & (1UL << ch)) != 0) {
            data.values[ch] = le16(value);
            value += 2;
        }
    }
    srxlReceivedChannelData(&data, failsafe);
    return true;
}

bool handle_control(const uint8_t *p, uint8_t length)
{
    if (length < 7) {
        return false;
    }
    const uint8_t command = p[3];
    bool channel_data = false;
    if (command == CONTROL_CHANNEL_DATA || command == CONTROL_FAILSAFE_DATA) {
        channel_data = handle_channel_data(p, length, command == CONTROL_FAILSAFE_DATA);
    } else if (command == CONTROL_VTX_DATA && length == VTX_LENGTH) {
        const SrxlVtxData vtx{p[5], p[6], p[7], p[8]};
        srxlOnVtx(&vtx);
    }
    // Any command can carry the poll, even one whose data was rejected above. Answering last lets
    // the program receive new data before it is asked for telemetry.
    if (p[4] == device.id) {
        answer_poll();
    }
    return channel_data;
}

void handle_bind(const uint8_t *p, uint8_t length)
{
    if (length != BIND_LENGTH || p[3] != BIND_REQUEST_INFO || p[4] != device.id) {
        return;
    }
    srxlOnBind(SrxlDeviceId{device.id, 0}, SrxlBindData{p[5], p[6]});
}

}  // namespace

bool srxlInitDevice(uint8_t device_id, uint8_t priority, uint8_t info, uint32_t unique_id)
{
    // Zero is reserved: it marks a missing master and is the destination of announcements.
    if (device_id == 0) {
        return false;
    }
    device = Device{};
    device.initialised = true;
    device.id = device_id;
    device.priority = priority;
    device.info = info;
    device.unique_id = unique_id;
    return true;
}

bool srxlInitBus(uint8_t bus_index, uint8_t uart, uint8_t baud_supported)
{
    if (bus_index != 0 || !device.initialised) {
        return false;
    }
    bus = Bus{};
    bus.initialised = true;
    bus.uart = uart;
    bus.baud_supported = baud_supported;
    srxlChData = SrxlChannelData{};
    return true;
}

bool srxlParsePacket(uint8_t bus_index, const uint8_t *packet, uint8_t length)
{
    // The length limits come first, so the header and CRC bytes are read only from a packet long
    // enough to hold them.
    if (bus_index != 0 || !bus.initialised || length < SRXL_MIN_PACKET_LENGTH || length > SRXL_MAX_PACKET_LENGTH ||
        packet[0] != SRXL_MARKER || packet[2] != length ||
        packet_crc(packet, length) != uint16_t(packet[length - 2] << 8 | packet[length - 1])) {
        return false;
    }
    // Any valid packet counts as bus activity, even one for another device or of an unhandled
    // type.
    bus.silence_ms = 0;
    switch (packet[1]) {
    case PACKET_HANDSHAKE:
        if (length == HANDSHAKE_LENGTH) {
            handle_handshake(packet);
        }
        return false;
    case PACKET_CONTROL:
        return handle_control(packet, length);
    case PACKET_BIND:
        handle_bind(packet, length);
        return false;
    default:
        return false;
    }
}

void srxlRun(uint8_t bus_index, int16_t elapsed_ms)
{
    if (bus_index != 0 || !bus.initialised) {
        return;
    }
    if (elapsed_ms > 0) {
        // Summed in 32 bits and then capped, so a long silence cannot wrap to a small value: 90 ms
        // plus 20 ms is stored as 100, and the master is dropped.
        const uint32_t silence = uint32_t(bus.silence_ms) + uint32_t(elapsed_ms);
        bus.silence_ms = uint16_t(silence > MASTER_LOST_MS ? MASTER_LOST_MS : silence);
    }
    if (bus.silence_ms >= MASTER_LOST_MS) {
        bus.master = 0;
    }
    // Only ids 0x30 to 0x3F announce themselves, once per call, until a handshake addressed to
    // this device sets the master.
    if (bus.master == 0 && (device.id >> 4) == 3) {
        send_handshake(0);
    }
}

bool srxlEnterBind(uint8_t bind_type, bool broadcast)
{
    if (!device.initialised || (bind_type != 0xA2 && bind_type != 0xA4 && bind_type != 0xB2 && bind_type != 0xB4)) {
        return false;
    }
    // Nothing is sent here; the request waits for the next poll, and a second call before then
    // replaces the first.
    device.bind_pending = true;
    device.bind_type = bind_type;
    device.bind_broadcast = broadcast;
    return true;
}
