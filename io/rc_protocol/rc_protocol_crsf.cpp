#include "io/rc_protocol/rc_protocol_crsf.h"

#include <math.h>
#include <string.h>

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "core/crc/crc.h"

namespace {

constexpr uint8_t CRSF_ADDRESS_FLIGHT_CONTROLLER = 0xC8;
// The length byte counts type, payload and CRC.
constexpr uint8_t CRSF_LENGTH_MIN = 2;
constexpr uint8_t CRSF_LENGTH_MAX = 62;
// A frame must arrive whole within this long of its first byte.
constexpr uint64_t CRSF_FRAME_TIMEOUT_US = 50000;
constexpr uint64_t CRSF_RX_ACTIVE_US = 150000;

constexpr uint8_t CRSF_FRAMETYPE_LINK_STATISTICS = 0x14;
constexpr uint8_t CRSF_FRAMETYPE_RC_CHANNELS_PACKED = 0x16;
constexpr uint8_t CRSF_FRAMETYPE_SUBSET_RC_CHANNELS_PACKED = 0x17;
constexpr uint8_t CRSF_FRAMETYPE_LINK_STATISTICS_RX = 0x1C;
constexpr uint8_t CRSF_FRAMETYPE_LINK_STATISTICS_TX = 0x1D;

constexpr uint8_t CRSF_PACKED_CHANNELS = 16;
constexpr uint8_t CRSF_PACKED_PAYLOAD = 22;
// Payload bytes read by the link statistics: up to the active antenna, and the first
// three of the receive and transmit side records.
constexpr uint8_t CRSF_LINK_STATISTICS_PAYLOAD = 5;
constexpr uint8_t CRSF_RX_TX_STATISTICS_PAYLOAD = 3;
// Every channel frame hands over this many of the 24 values.
constexpr uint8_t CRSF_CHANNELS_REPORTED = 18;

}  // namespace

NV_RCProtocol_CRSF::NV_RCProtocol_CRSF(NV_RCProtocol &_frontend)
    : NV_RCProtocol_Backend(_frontend), NV_RCProtocol_SingleDecoder(this, "Duplicate CRSF handler")
{
}

void NV_RCProtocol_CRSF::process_byte(uint8_t byte, uint32_t baudrate, uint64_t timestamp_us)
{
    if (baudrate != CRSF_BAUDRATE && baudrate != 1000000 && baudrate != 2000000) {
        return;
    }
    if (fill == CRSF_FRAMELEN_MAX || (fill > 0 && timestamp_us - frame_start_us > CRSF_FRAME_TIMEOUT_US)) {
        fill = 0;
    }
    if (fill == 0) {
        frame_start_us = timestamp_us;
    }
    frame[fill++] = byte;

    Check check = check_frame();
    if (check == Check::BAD && resync()) {
        frame_start_us = timestamp_us;
        check = check_frame();
    }
    if (check == Check::GOOD) {
        accept_frame(timestamp_us);
    }
}

NV_RCProtocol_CRSF::Check NV_RCProtocol_CRSF::check_frame() const
{
    if (fill < 3) {
        return Check::WAIT;
    }
    const uint8_t length = frame[1];
    if (frame[0] != CRSF_ADDRESS_FLIGHT_CONTROLLER || length < CRSF_LENGTH_MIN || length > CRSF_LENGTH_MAX) {
        return Check::BAD;
    }
    if (fill < length + 2) {
        return Check::WAIT;
    }
    // Over type and payload; the CRC byte follows them.
    const uint8_t crc = crc8_dvb_s2_update(0, frame + 2, length - 1);
    return crc == frame[length + 1] ? Check::GOOD : Check::BAD;
}

bool NV_RCProtocol_CRSF::resync()
{
    const void *next = memchr(frame + 1, CRSF_ADDRESS_FLIGHT_CONTROLLER, fill - 1U);
    if (next == nullptr) {
        fill = 0;
        return false;
    }
    const uint8_t skip = uint8_t(static_cast<const uint8_t *>(next) - frame);
    fill = uint8_t(fill - skip);
    memmove(frame, frame + skip, fill);
    return true;
}

void NV_RCProtocol_CRSF::accept_frame(uint64_t timestamp_us)
{
    const uint8_t length = frame[1];
    const uint8_t frame_len = uint8_t(length + 2);
    log_data(NV_RCProtocol::CRSF, uint32_t(timestamp_us), frame, frame_len);
    if (decode_frame(frame[2], frame + 3, uint8_t(length - 2))) {
        add_input(CRSF_CHANNELS_REPORTED, channels, false, rssi, link_quality);
    }
    // Bytes after the frame (left by a resynchronisation) begin the next one.
    fill = uint8_t(fill - frame_len);
    memmove(frame, frame + frame_len, fill);
    last_frame_us = timestamp_us;
}

bool NV_RCProtocol_CRSF::decode_frame(uint8_t type, const uint8_t *payload, uint8_t payload_len)
{
    switch (type) {
    case CRSF_FRAMETYPE_RC_CHANNELS_PACKED:
        return decode_packed_channels(payload, payload_len);
    case CRSF_FRAMETYPE_SUBSET_RC_CHANNELS_PACKED:
        return decode_subset_channels(payload, payload_len);
    case CRSF_FRAMETYPE_LINK_STATISTICS:
        decode_link_statistics(payload, payload_len);
        return false;
    case CRSF_FRAMETYPE_LINK_STATISTICS_RX:
    case CRSF_FRAMETYPE_LINK_STATISTICS_TX:
        decode_rx_tx_link_statistics(payload, payload_len);
        return false;
    default:
        return false;  // checked and ignored
    }
}

// 16 channels of 11 bits into channels 1-16; 17-24 keep their values. A frame too short
// to hold them is ignored rather than read past its end.
bool NV_RCProtocol_CRSF::decode_packed_channels(const uint8_t *payload, uint8_t payload_len)
{
    if (payload_len < CRSF_PACKED_PAYLOAD) {
        return false;
    }
    decode_11bit_channels(payload, CRSF_PACKED_CHANNELS, channels, 5, 8, 880);
    return true;
}

// A first channel and a resolution, then as many channels as the data bytes hold whole:
// the CRC byte after them is never taken for channel bits.
bool NV_RCProtocol_CRSF::decode_subset_channels(const uint8_t *payload, uint8_t payload_len)
{
    if (payload_len < 1) {
        return false;
    }
    const uint8_t first = payload[0] & 0x1F;
    const uint8_t resolution = (payload[0] >> 5) & 0x03;  // 0: 10 bits .. 3: 13 bits
    const uint8_t bits = uint8_t(10 + resolution);
    const uint16_t mask = uint16_t((1U << bits) - 1);
    const uint8_t *data = payload + 1;
    const uint8_t data_len = uint8_t(payload_len - 1);
    uint32_t count = uint32_t(data_len) * 8 / bits;
    if (count > CRSF_MAX_CHANNELS) {
        count = CRSF_MAX_CHANNELS;
    }
    uint32_t acc = 0;
    uint8_t have = 0;
    uint8_t next = 0;
    for (uint32_t k = 0; k < count && first + k < CRSF_MAX_CHANNELS; k++) {
        while (have < bits) {
            if (next >= data_len) {
                return true;  // never past the data
            }
            acc |= uint32_t(data[next++]) << have;
            have = uint8_t(have + 8);
        }
        // scale x raw + 988, the scale being 2^-resolution
        channels[first + k] = uint16_t(((acc & mask) >> resolution) + 988);
        acc >>= bits;
        have = uint8_t(have - bits);
    }
    return true;
}

void NV_RCProtocol_CRSF::decode_link_statistics(const uint8_t *payload, uint8_t payload_len)
{
    if (payload_len < CRSF_LINK_STATISTICS_PAYLOAD) {
        return;
    }
    const uint8_t uplink_rssi_ant1 = payload[0];
    const uint8_t uplink_rssi_ant2 = payload[1];
    const uint8_t uplink_link_quality = payload[2];
    const uint8_t active_antenna = payload[4];
    link_quality = uplink_link_quality;
    rssi = use_lq_as_rssi ? scaled_link_quality(uplink_link_quality)
                          : rssi_from_dbm(active_antenna != 0 ? uplink_rssi_ant2 : uplink_rssi_ant1);
}

void NV_RCProtocol_CRSF::decode_rx_tx_link_statistics(const uint8_t *payload, uint8_t payload_len)
{
    if (payload_len < CRSF_RX_TX_STATISTICS_PAYLOAD) {
        return;
    }
    const uint8_t rssi_percent = payload[1];
    const uint8_t link_quality_percent = payload[2];
    // A percentage above 100 would give more than the RSSI's 255.
    rssi = use_lq_as_rssi ? scaled_link_quality(link_quality_percent)
                          : int16_t(rssi_percent >= 100 ? 255 : rssi_percent * 255 / 100);
}

int16_t NV_RCProtocol_CRSF::scaled_link_quality(uint8_t percent) const
{
    const float scaled = float(percent) * 2.5f;
    return int16_t(lroundf(scaled > 255.0f ? 255.0f : scaled));
}

void NV_RCProtocol_CRSF::process_handshake(uint32_t baudrate)
{
    const uint32_t bootstrap_baud =
        crsf_420k_option() ? CRSF_BAUDRATE_420K : CRSF_BAUDRATE;
    NV_HAL::UARTDriver *uart = get_UART();
    if (baudrate != CRSF_BAUDRATE || bootstrap_baud == baudrate || uart == nullptr ||
        uart->get_baud_rate() == bootstrap_baud || !protocol_enabled(NV_RCProtocol::CRSF)) {
        return;
    }
    uart->begin(bootstrap_baud);
}

void NV_RCProtocol_CRSF::update()
{
    use_lq_as_rssi = crsf_lq_as_rssi_option();
}

bool NV_RCProtocol_CRSF::is_rx_active() const
{
    return last_frame_us != 0 && NV_HAL::micros64() - last_frame_us < CRSF_RX_ACTIVE_US;
}
