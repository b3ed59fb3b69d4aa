#pragma once

// Types and wire constants of the MAVLink codec: frames, channels, per-channel parser
// and sender state, and the signing state a channel can carry.

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the codec copies little-endian wire fields straight into structs");

// Start bytes.
constexpr uint8_t MAVLINK_V1_STX = 0xFE;
constexpr uint8_t MAVLINK_V2_STX = 0xFD;

// Frame geometry. The header runs from the start byte up to the message id.
constexpr uint8_t MAVLINK_V1_HEADER_LEN = 6;
constexpr uint8_t MAVLINK_V2_HEADER_LEN = 10;
constexpr uint8_t MAVLINK_CHECKSUM_LEN = 2;
constexpr uint8_t MAVLINK_SIGNATURE_LEN = 6;
constexpr uint8_t MAVLINK_SIGNATURE_BLOCK_LEN = 13;  // link id, 6-byte time stamp, signature
constexpr uint8_t MAVLINK_NUM_NON_PAYLOAD_BYTES = MAVLINK_V2_HEADER_LEN + MAVLINK_CHECKSUM_LEN;
constexpr uint16_t MAVLINK_MAX_PAYLOAD_LEN = 255;
constexpr uint16_t MAVLINK_MAX_FRAME_LEN =
    MAVLINK_V2_HEADER_LEN + MAVLINK_MAX_PAYLOAD_LEN + MAVLINK_CHECKSUM_LEN + MAVLINK_SIGNATURE_BLOCK_LEN;
constexpr uint32_t MAVLINK_V1_MAX_MSGID = 255;

// Incompatibility flags of a MAVLink 2 frame; a frame with any other bit is dropped.
constexpr uint8_t MAVLINK_IFLAG_SIGNED = 0x01;
constexpr uint8_t MAVLINK_IFLAG_KNOWN = MAVLINK_IFLAG_SIGNED;

// The value of every message field of type uint8_t_mavlink_version.
constexpr uint8_t MAVLINK_VERSION = 3;

// A channel number: one serial link with its own parser and sequence numbers.
enum mavlink_channel_t : uint8_t {
    MAVLINK_COMM_0,
    MAVLINK_COMM_1,
    MAVLINK_COMM_2,
    MAVLINK_COMM_3,
    MAVLINK_COMM_4,
};
constexpr uint8_t MAVLINK_NUM_CHANNELS = 5;

// The result of a command, as COMMAND_ACK carries it.
enum MAV_RESULT : uint8_t {
    MAV_RESULT_ACCEPTED = 0,
    MAV_RESULT_TEMPORARILY_REJECTED = 1,
    MAV_RESULT_DENIED = 2,
    MAV_RESULT_UNSUPPORTED = 3,
    MAV_RESULT_FAILED = 4,
    MAV_RESULT_IN_PROGRESS = 5,
};

// The system and component id that outgoing frames carry.
struct mavlink_system_t {
    uint8_t sysid;
    uint8_t compid;
};

// One framed message. The payload is zero-filled beyond len up to the message's full
// length, so decoding a truncated MAVLink 2 payload reads zeros; len stays the length
// on the wire so that the frame can be resent unchanged.
struct mavlink_message_t {
    uint32_t msgid;
    uint16_t checksum;
    uint8_t magic;  // MAVLINK_V1_STX or MAVLINK_V2_STX
    uint8_t len;
    uint8_t incompat_flags;
    uint8_t compat_flags;
    uint8_t seq;
    uint8_t sysid;
    uint8_t compid;
    uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN];
    uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN];  // valid when MAVLINK_IFLAG_SIGNED is set
};
using mavlink_message = mavlink_message_t;

struct mavlink_status_t;

// Decides whether an unsigned frame is accepted on a channel that checks signatures.
using mavlink_accept_unsigned_t = bool (*)(const mavlink_status_t* status, uint32_t msgid);

constexpr uint8_t MAVLINK_SIGNING_FLAG_SIGN_OUTGOING = 0x01;
constexpr uint8_t MAVLINK_SECRET_KEY_LEN = 32;
// A new signing stream is refused when its time stamp lies this far (one minute, in
// 10 us units) behind the channel's own time stamp.
constexpr uint64_t MAVLINK_SIGNING_NEW_STREAM_WINDOW = 6000000;

// Signing state of one channel, owned by the link. Time stamps count 10 us units since
// 2015-01-01 00:00:00 UTC; each signed frame sent takes the current value and advances
// it by one, and accepted signed frames carry it forward.
struct mavlink_signing_t {
    uint8_t flags;
    uint8_t link_id;
    uint64_t timestamp;
    uint8_t secret_key[MAVLINK_SECRET_KEY_LEN];
    mavlink_accept_unsigned_t accept_unsigned_callback;  // null: every unsigned frame is refused
};

// Replay protection: the last time stamp accepted from each (link, system, component).
constexpr uint8_t MAVLINK_MAX_SIGNING_STREAMS = 16;
struct mavlink_signing_stream_t {
    uint8_t link_id;
    uint8_t sysid;
    uint8_t compid;
    uint64_t timestamp;
};
struct mavlink_signing_streams_t {
    uint8_t num_streams;
    mavlink_signing_stream_t stream[MAVLINK_MAX_SIGNING_STREAMS];
};

// Status flags.
constexpr uint8_t MAVLINK_STATUS_FLAG_IN_MAVLINK1 = 0x01;   // last accepted frame was MAVLink 1
constexpr uint8_t MAVLINK_STATUS_FLAG_OUT_MAVLINK1 = 0x02;  // send MAVLink 1 frames
constexpr uint8_t MAVLINK_STATUS_FLAG_IN_SIGNED = 0x04;     // last accepted frame was signed

struct mavlink_msg_entry_t;

// Per-channel state: statistics, sequence numbers, flags and signing for the link to
// read and set, then the parser's own bytes. A zero-initialised status is ready to use.
struct mavlink_status_t {
    uint32_t rx_success_count;    // frames accepted
    uint32_t rx_drop_count;       // frames refused: bad header, bad checksum, refused signing
    uint32_t rx_crc_error_count;  // of those, refused for a bad checksum
    uint8_t current_rx_seq;       // sequence number of the last accepted frame
    uint8_t current_tx_seq;       // sequence number of the next frame sent
    uint8_t flags;                // MAVLINK_STATUS_FLAG_*
    mavlink_signing_t* signing;   // null: signatures are neither checked nor added
    mavlink_signing_streams_t* signing_streams;

    // Parser: the bytes of the candidate frame; rx_checked of them have been examined.
    uint16_t rx_count;
    uint16_t rx_checked;
    const mavlink_msg_entry_t* rx_entry;
    uint8_t rx_buffer[MAVLINK_MAX_FRAME_LEN];
};
