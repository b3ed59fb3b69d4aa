// A small SRXL2 device library: one device on one bus, the bus run by a receiver (the
// master). The program supplies the callbacks at the end.
//
// Packets: 0xA6, a type, the whole packet's length in bytes (5 to 80), the body, and a
// CRC-16 (polynomial 0x1021, initial value 0, high byte first) over everything before it.
//
//   handshake 0x21, 14 bytes: source id, destination id (0: anyone), priority, baud
//       rates supported (bit 0: 400000), info, unique id (u32 LE)
//   control 0xCD: command, reply id (the device that may answer this packet, 0: none),
//       then by command
//       0x00 channel data and 0x01 failsafe channel data: RSSI (i8, >= 0 a percentage,
//           < 0 dBm), frame losses (u16 LE), channel mask (u32 LE), then one u16 LE value
//           for each bit of the mask from bit 0 up (32768 is the centre)
//       0x02 VTX data: band, channel, pit mode, power
//   bind 0x41, 9 bytes: request (0xEB enter bind, 0xB5 bind info), device id, bind
//       type, options (bit 0: broadcast)
//   telemetry 0x80, 22 bytes: destination id, 16 bytes of telemetry
//
// Bus timing: the master sends at its own pace (one control packet every 11 ms in
// flight) and a device talks only in reply, straight after the master's packet that
// names it (a handshake addressed to it, or a control packet whose reply id is its id),
// within 2 ms of that packet's end. The one exception is a flight controller that hears
// no master: every run of the library while it has none announces it with a handshake
// to anyone, and a master that hears it starts its handshake with it. A device answers
// every handshake addressed to it with its own, addressed back; the master it answered
// is its master until 100 ms go by without a packet. Polled, a device sends its bind
// request if one waits, else the telemetry the program fills in, if any.
#pragma once

#include <stdint.h>

constexpr uint8_t SRXL_MAX_CHANNELS = 32;
constexpr uint8_t SRXL_MAX_PACKET_LENGTH = 80;

// The channel data the master sent last, in this order and without gaps.
struct __attribute__((packed)) SrxlChannelData {
    int8_t rssi;
    uint16_t frame_losses;
    uint32_t mask;
    uint16_t values[SRXL_MAX_CHANNELS];
};
static_assert(sizeof(SrxlChannelData) == 1 + 2 + 4 + 2 * SRXL_MAX_CHANNELS, "the record has no gaps");
extern SrxlChannelData srxlChData;

struct SrxlVtxData {
    uint8_t band;
    uint8_t channel;
    uint8_t pit;
    uint8_t power;
};

// What a device may send up when polled; sensor 0 is nothing.
struct SrxlTelemetryData {
    uint8_t sensor;
    uint8_t data[15];
};

struct SrxlDeviceId {
    uint8_t device_id;
    uint8_t bus_index;
};

struct SrxlBindData {
    uint8_t type;
    uint8_t options;
};

// The device: its id (high nibble the device type, 3 a flight controller), the
// priority of its telemetry, an information byte and a unique id. False for id 0.
bool srxlInitDevice(uint8_t device_id, uint8_t priority, uint8_t info, uint32_t unique_id);
// The one bus (index 0), on the program's UART number, with the baud rates it supports
// (bit 0: 400000). False for another index or before the device.
bool srxlInitBus(uint8_t bus_index, uint8_t uart, uint8_t baud_supported);
// One whole packet from the bus; true when it brought channel data (the program was told
// through srxlReceivedChannelData).
bool srxlParsePacket(uint8_t bus_index, const uint8_t *packet, uint8_t length);
// Time has passed without a packet (or the program wants the device heard).
void srxlRun(uint8_t bus_index, int16_t elapsed_ms);
// Asks the master to bind (types 0xA2, 0xA4, 0xB2, 0xB4) at the next poll.
bool srxlEnterBind(uint8_t bind_type, bool broadcast);

// Supplied by the program.
void srxlChangeBaudRate(uint8_t uart, uint32_t baud);
void srxlSendOnUart(uint8_t uart, const uint8_t *buffer, uint8_t length);
void srxlFillTelemetry(SrxlTelemetryData *telemetry);
void srxlReceivedChannelData(const SrxlChannelData *data, bool is_failsafe);
bool srxlOnBind(SrxlDeviceId device, SrxlBindData info);
void srxlOnVtx(const SrxlVtxData *vtx);
