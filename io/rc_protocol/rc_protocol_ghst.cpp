#include "io/rc_protocol/rc_protocol_ghst.h"

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "core/crc/crc.h"
#include "io/rc_protocol/rc_telemetry_links.h"

namespace {

constexpr uint8_t GHST_ADDR_FC = 0x82;
// The length byte counts type, payload and CRC.
constexpr uint8_t GHST_LENGTH_MIN = 2;
constexpr uint8_t GHST_LENGTH_MAX = 12;
// A frame must arrive whole within this long of its first byte.
constexpr uint64_t GHST_FRAME_TIMEOUT_US = 10000;
constexpr uint64_t GHST_RX_ACTIVE_US = 150000;
// The transmitter counts as active while channels came within this long.
constexpr uint64_t GHST_TX_ACTIVE_US = 500000;
// Telemetry goes out only this soon after the receiver's last byte: it listens then.
constexpr uint32_t GHST_TELEMETRY_WINDOW_US = 1000;
constexpr uint32_t GHST_BAUDRATE_SETTING = 416666;

// The link rate of RF modes 5 to 18, Hz.
constexpr uint8_t GHST_RF_MODE_FIRST = 5;
constexpr uint16_t RF_MODE_RATES[] = {55, 160, 250, 19, 250, 500, 150, 250, 0, 0, 0, 0, 0, 0};

uint16_t primary_channel(const uint8_t *p, uint8_t k)
{
    // Two 12-bit channels in every three bytes, the first in the low bits.
    const uint8_t *b = p + 3 * (k / 2);
    return k % 2 == 0 ? uint16_t(b[0] | (b[1] & 0x0F) << 8) : uint16_t(b[1] >> 4 | b[2] << 4);
}

bool is_legacy(uint8_t type)
{
    return type >= NV_RCProtocol_GHST::GHST_UL_RC_CHANS_LEGACY_5TO8 &&
           type <= NV_RCProtocol_GHST::GHST_UL_RC_CHANS_LEGACY_RSSI;
}

}  // namespace

NV_RCProtocol_GHST::NV_RCProtocol_GHST(NV_RCProtocol &_frontend)
    : NV_RCProtocol_Backend(_frontend), NV_RCProtocol_SingleDecoder(this, "Duplicate GHST handler")
{
}

NV_RCProtocol_GHST *NV::ghost()
{
    return NV_RCProtocol_GHST::get_singleton();
}

void NV_RCProtocol_GHST::process_byte(uint8_t byte, uint32_t baudrate, uint64_t timestamp_us)
{
    if (baudrate != GHST_BAUDRATE_SETTING && baudrate != GHST_BAUDRATE) {
        return;
    }
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&rx);
    if (fill > 0 && (timestamp_us - frame_start_us > GHST_FRAME_TIMEOUT_US || fill == GHST_FRAMELEN_MAX)) {
        fill = 0;
    }
    if (fill == 0) {
        if (byte != GHST_ADDR_FC) {
            // Held, a stray byte would shift every frame after it out of place until the
            // receiver paused for the time-out: frames start only at our address.
            return;
        }
        frame_start_us = timestamp_us;
    }
    bytes[fill++] = byte;
    if (fill < 3) {
        return;
    }
    const uint8_t length = rx.length;
    if (fill == 3) {
        // Even the shortest frame has its CRC still to come.
        if (length < GHST_LENGTH_MIN || length > GHST_LENGTH_MAX) {
            fill = 0;
        }
        crc = crc8_dvb_s2(0, rx.type);
        return;
    }
    if (fill < length + 2) {
        crc = crc8_dvb_s2(crc, byte);
        return;
    }
    // The whole frame: the byte after type and payload is its CRC.
    fill = 0;
    log_data(NV_RCProtocol::GHST, uint32_t(timestamp_us), bytes, length);
    if (bytes[length + 1] == crc) {
        decode_frame(timestamp_us);
    }
}

void NV_RCProtocol_GHST::decode_frame(uint64_t timestamp_us)
{
    last_frame_us = timestamp_us;
    const uint8_t payload_len = uint8_t(rx.length - 2);
    const bool full_payload = payload_len == GHST_FRAME_PAYLOAD_MAX;
    if (full_payload && (rx.type == GHST_UL_RC_CHANS_LEGACY_RSSI || rx.type == GHST_UL_RC_CHANS_RSSI)) {
        decode_link_statistics(rx.payload);
    }
    const bool channels_carried = full_payload && decode_channels(rx);
    RC_TelemetryLinks *telemetry = RC_TelemetryLinks::get();
    if (telemetry != nullptr && telemetry->ghst_process_frame(FrameType(rx.type), rx.payload)) {
        process_telemetry();
    }
    if (channels_carried) {
        last_rc_frame_us = timestamp_us;
        add_input(GHST_MAX_CHANNELS, channels, false, rssi, link_quality);
    }
}

// Four primary channels, then four low-resolution ones in the group the type names. The
// link-statistics frames carry primaries too, which the next channel frame replaces
// before any are handed over: they are not kept.
bool NV_RCProtocol_GHST::decode_channels(const Frame &f)
{
    uint8_t group;  // of channels 5-8, 9-12 or 13-16
    switch (f.type) {
    case GHST_UL_RC_CHANS_LEGACY_5TO8:
    case GHST_UL_RC_CHANS_5TO8:
        group = 0;
        break;
    case GHST_UL_RC_CHANS_LEGACY_9TO12:
    case GHST_UL_RC_CHANS_9TO12:
        group = 1;
        break;
    case GHST_UL_RC_CHANS_LEGACY_13TO16:
    case GHST_UL_RC_CHANS_13TO16:
        group = 2;
        break;
    default:
        return false;
    }
    const bool legacy = is_legacy(f.type);
    for (uint8_t k = 0; k < 4; k++) {
        const int32_t raw = primary_channel(f.payload, k);
        channels[k] = legacy ? uint16_t(((5 * raw >> 2) - 430) / 4 + 988) : uint16_t((raw >> 2) + 988);
    }
    for (uint8_t k = 0; k < 4; k++) {
        const uint8_t v = f.payload[6 + k];
        channels[4 + 4 * group + k] = legacy ? uint16_t(5 * v + 880) : uint16_t(2 * v + 988);
    }
    return true;
}

void NV_RCProtocol_GHST::decode_link_statistics(const uint8_t *payload)
{
    link_quality = payload[6];
    rssi = rssi_from_dbm(payload[7]);
    rf_mode = payload[8] & 0x1F;
}

uint16_t NV_RCProtocol_GHST::get_link_rate() const
{
    const uint8_t index = uint8_t(rf_mode - GHST_RF_MODE_FIRST);
    return rf_mode >= GHST_RF_MODE_FIRST && index < sizeof(RF_MODE_RATES) / sizeof(RF_MODE_RATES[0])
               ? RF_MODE_RATES[index]
               : 0;
}

bool NV_RCProtocol_GHST::is_telemetry_supported() const
{
    return rf_mode == 5 || rf_mode == 6 || rf_mode == 8 || rf_mode == 10;
}

void NV_RCProtocol_GHST::process_telemetry()
{
    if (get_UART() == nullptr) {
        return;
    }
    if (!telemetry_pending) {
        const bool tx_active = last_rc_frame_us != 0 && NV_HAL::micros64() - last_rc_frame_us < GHST_TX_ACTIVE_US;
        RC_TelemetryLinks *telemetry = RC_TelemetryLinks::get();
        if (telemetry == nullptr || !telemetry->ghst_get_telem_data(&telemetry_frame, tx_active)) {
            return;
        }
        telemetry_pending = true;
    }
    if (write_frame(telemetry_frame)) {
        telemetry_pending = false;
    }
}

// A frame whose length the telemetry got wrong is dropped: nothing past a frame goes out.
bool NV_RCProtocol_GHST::write_frame(Frame &f)
{
    if (f.length < GHST_LENGTH_MIN || f.length > GHST_LENGTH_MAX) {
        return true;
    }
    if (!uart_received_within(GHST_TELEMETRY_WINDOW_US)) {
        return false;
    }
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&f);
    bytes[f.length + 1] = crc8_dvb_s2_update(0, &f.type, uint8_t(f.length - 1));
    NV_HAL::UARTDriver *uart = get_UART();
    uart->write(bytes, uint8_t(f.length + 2));
    uart->flush();
    return true;
}

void NV_RCProtocol_GHST::process_handshake(uint32_t baudrate)
{
    NV_HAL::UARTDriver *uart = get_UART();
    if (baudrate != GHST_BAUDRATE_SETTING || uart == nullptr || uart->get_baud_rate() == GHST_BAUDRATE ||
        !protocol_enabled(NV_RCProtocol::GHST) || protocol_enabled(NV_RCProtocol::CRSF)) {
        return;
    }
    uart->begin(GHST_BAUDRATE);
}

bool NV_RCProtocol_GHST::is_rx_active() const
{
    return last_frame_us != 0 && NV_HAL::micros64() - last_frame_us < GHST_RX_ACTIVE_US;
}
