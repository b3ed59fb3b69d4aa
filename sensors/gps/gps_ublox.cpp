/*
 * Drives the byte stream of a u-blox receiver and builds the UBX messages that configure it.
 * read() does the regular work: it takes a configuration step when the delay has passed, saves the
 * receiver's settings when that is due, then feeds waiting bytes to the RTCM3 parser, if there is
 * one, and to the UBX parser. The bits of _unconfigured_messages link these parts: they set the
 * pace of the steps, hold back saving and decide whether the receiver counts as configured.
 * Requests go out through _send_message(), which returns false when the port lacks room.
 */
#include "sensors/gps/gps_ublox.h"

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "board/hal/util.h"
#include "core/crc/crc.h"
#include "core/logger/logger.h"

namespace {

// Bounds the work of one read() call; bytes beyond it wait in the port for the next.
constexpr uint32_t MAX_READ_BYTES = 8192;
// Configuration steps: slow once configured, quick while the fix messages are missing.
constexpr uint32_t CONFIG_DELAY_DONE_MS = 2000;
constexpr uint32_t CONFIG_DELAY_FAST_MS = 300;
constexpr uint32_t CONFIG_DELAY_MS = 750;
// Saving: attempts at least this far apart, and the attempts made before giving up.
constexpr uint32_t SAVE_INTERVAL_MS = 5000;
constexpr uint8_t SAVE_MAX_PRIOR_ATTEMPTS = 4;
// CFG-CFG: save the port, message, INF, navigation, receiver-manager, remote-inventory
// and antenna settings.
constexpr uint32_t SAVE_CFG_ALL = 0x0000061F;
// Bytes a key request or a key setting needs beyond its keys and value.
constexpr uint16_t VALGET_SPACE = 16;
constexpr uint16_t VALSET_SPACE = 16;
constexpr uint16_t CONFIG_SET_SPACE = 12;
// Matches the 32 bits of ActiveConfig's done_mask, which has one bit per key.
constexpr uint8_t VALGET_MAX_KEYS = 32;
constexpr uint8_t VALSET_VERSION = 1;

constexpr float LAG_UNKNOWN_SEC = 0.22f;
constexpr float LAG_KNOWN_SEC = 0.12f;
constexpr float LAG_MOVING_BASELINE_SEC = 0.16f;

// Texts of the unconfigured-message bits, by bit number.
const char *const reasons[] = {
    "navigation rate", "posllh rate", "status rate", "solution rate", "velned rate", "dop rate",
    "hw monitor rate", "hw2 monitor rate", "raw rate", "version", "navigation settings", "GNSS settings",
    "SBAS settings", "PVT rate", "time pulse settings", "TIMEGPS rate", "Time mode settings", "RTK MB",
    "TIM TM2", "M10", "L5 Enable Disable",
};

// Holds no state of its own: detection progress lives in the caller's state, so one constant
// object is enough.
class UbloxRecogniser final : public NV_GPS_Recogniser {
public:
    bool detect(NV_GPS::UBLOX_detect_state &state, uint8_t byte) const override
    {
        return NV_GPS_UBLOX::_detect(state, byte);
    }
    NV_GPS_Backend *create(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port,
                           NV_GPS::GPS_Role role) const override
    {
        // A failed allocation gives nullptr instead of an exception, so the caller has to allow
        // for it.
        return new (std::nothrow) NV_GPS_UBLOX(gps, state, port, role);
    }
};

const UbloxRecogniser ublox_recogniser;

}  // namespace

const NV_GPS_Recogniser &NV_GPS_UBLOX::recogniser()
{
    return ublox_recogniser;
}

NV_GPS_UBLOX::NV_GPS_UBLOX(NV_GPS &gps, NV_GPS::GPS_State &state, NV_HAL::UARTDriver *port, NV_GPS::GPS_Role role)
    : NV_GPS_Backend(gps, state, port), role(role)
{
    gps.cancel_detection_blob(state.instance);
    // The base needs the parser only when RTCM3 shares this port with UBX. With the UART2 option
    // none is made, and is_healthy() accepts its absence.
    if (role == NV_GPS::GPS_ROLE_MB_BASE && (gps.driver_options() & NV_GPS::DRV_OPTION_MB_UART2) == 0) {
        rtcm3_parser = new (std::nothrow) RTCM3_Parser();
        if (rtcm3_parser == nullptr) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ERROR, "u-blox %d: failed RTCMv3 parser allocation",
                                  state.instance + 1);
        }
    }
    // This bit lies outside CONFIG_ALL, so it is added here for the two roles that need the step
    // confirmed.
    if (role == NV_GPS::GPS_ROLE_MB_BASE || role == NV_GPS::GPS_ROLE_MB_ROVER) {
        _unconfigured_messages |= CONFIG_RTK_MOVBASE;
    }
    if (role == NV_GPS::GPS_ROLE_MB_ROVER) {
        state.yaw_configured = true;
    }
    _request_next_config();
}

NV_GPS_UBLOX::~NV_GPS_UBLOX()
{
    delete rtcm3_parser;
}

bool NV_GPS_UBLOX::read()
{
    const uint32_t now = NV_HAL::millis();
    // Unsigned subtraction keeps the interval right when millis() wraps. The delay starts at 0, so
    // the first read() takes a step at once.
    if (now - _last_config_time >= _delay_time) {
        _request_next_config();
        _last_config_time = now;
        const uint32_t fix_messages = CONFIG_RATE_NAV | CONFIG_RATE_POSLLH | CONFIG_RATE_STATUS | CONFIG_RATE_VELNED;
        if (_unconfigured_messages == 0) {
            _delay_time = CONFIG_DELAY_DONE_MS;
        } else if (!havePvtMsg && (_unconfigured_messages & fix_messages) != 0) {
            _delay_time = CONFIG_DELAY_FAST_MS;
        } else {
            _delay_time = CONFIG_DELAY_MS;
        }
    }
    if (save_due()) {
        _save_cfg();
    }

    bool parsed = false;
    uint32_t n = port->available();
    if (n > MAX_READ_BYTES) {
        n = MAX_READ_BYTES;
    }
    for (; n > 0; n--) {
        uint8_t byte;
        if (!port->read(byte)) {
            break;
        }
        // Both parsers see the mixed stream, and the one that completes a frame resets the other,
        // which drops any false start made from that frame's bytes.
        if (rtcm3_parser != nullptr && rtcm3_parser->read(byte)) {
            // The frame waits for the rover; the next byte would drop it.
            parser.reset();
            break;
        }
        if (parser.read(byte)) {
            if (rtcm3_parser != nullptr) {
                rtcm3_parser->reset();
            }
            // Keeps an earlier success when a later frame in the same call yields nothing.
            parsed |= _parse_gps();
        }
    }
    return parsed;
}

bool NV_GPS_UBLOX::disarmed() const
{
    // Without a util object the vehicle counts as disarmed, so saving is not held back.
    return hal.util == nullptr || !hal.util->get_soft_armed();
}

bool NV_GPS_UBLOX::save_due() const
{
    const int8_t save = gps._save_config.get();
    // The attempt counter passes at 0 to 4, which allows five saves. The last sent time starts at
    // 0, so nothing is saved in the first 5 seconds of system time either.
    if (_unconfigured_messages != 0 || save == 0 || _cfg_saved || _save_attempts > SAVE_MAX_PRIOR_ATTEMPTS ||
        NV_HAL::millis() - _last_cfg_sent_time <= SAVE_INTERVAL_MS || !disarmed()) {
        return false;
    }
    // Setting 1 saves regardless of changes, setting 2 only when _cfg_needs_save is set; other
    // values do not save.
    return save == 1 || (save == 2 && _cfg_needs_save);
}

bool NV_GPS_UBLOX::is_configured()
{
    // With automatic configuration off, outstanding bits do not count against the receiver.
    return gps.auto_config() == 0 || _unconfigured_messages == 0;
}

bool NV_GPS_UBLOX::supports_valget() const
{
    // Also false while the generation is unknown, so the key requests below fail until it has been
    // identified.
    return _hardware_generation == UBLOX_F9 || _hardware_generation == UBLOX_M10;
}

bool NV_GPS_UBLOX::is_healthy() const
{
    // Only the moving-baseline roles can fail here. They need a receiver with key requests, and a
    // base without a parser passes only when the UART2 option explains why it has none.
    if (role != NV_GPS::GPS_ROLE_MB_BASE && role != NV_GPS::GPS_ROLE_MB_ROVER) {
        return true;
    }
    if (!supports_valget()) {
        return false;
    }
    if (role == NV_GPS::GPS_ROLE_MB_BASE && rtcm3_parser == nullptr) {
        return (gps.driver_options() & NV_GPS::DRV_OPTION_MB_UART2) != 0;
    }
    return true;
}

bool NV_GPS_UBLOX::get_lag(float &lag_sec) const
{
    // lag_sec is set in every case; the return value tells whether it can be relied on.
    switch (_hardware_generation) {
    case UBLOX_UNKNOWN_HARDWARE_GENERATION:
        lag_sec = LAG_UNKNOWN_SEC;
        // Until the receiver is known only a receiver left as it is has a trusted lag.
        return gps.auto_config() == 0;
    case UBLOX_F9:
    case UBLOX_M9:
    case UBLOX_M10:
        lag_sec = role == NV_GPS::GPS_ROLE_NORMAL ? LAG_KNOWN_SEC : LAG_MOVING_BASELINE_SEC;
        return true;
    case UBLOX_7:
    case UBLOX_M8:
        lag_sec = LAG_KNOWN_SEC;
        return true;
    default:
        lag_sec = LAG_UNKNOWN_SEC;
        return true;
    }
}

void NV_GPS_UBLOX::broadcast_configuration_failure_reason() const
{
    // The bit number indexes reasons, so that list must keep the order of ConfigBits. Only the
    // lowest set bit is named: a mask of 0x0A reports "posllh rate" along with the whole mask.
    for (uint8_t bit = 0; bit < sizeof(reasons) / sizeof(reasons[0]); bit++) {
        if ((_unconfigured_messages & (1U << bit)) != 0) {
            NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "GPS %u: u-blox %s configuration 0x%02x",
                                  unsigned(state.instance + 1), reasons[bit], unsigned(_unconfigured_messages));
            return;
        }
    }
}

bool NV_GPS_UBLOX::get_RTCMV3(const uint8_t *&bytes, uint16_t &len)
{
    // Without a parser the outputs are left untouched, so callers must check the result before
    // using them.
    if (rtcm3_parser == nullptr) {
        return false;
    }
    len = rtcm3_parser->get_len(bytes);
    return len > 0;
}

void NV_GPS_UBLOX::clear_RTCMV3()
{
    if (rtcm3_parser != nullptr) {
        rtcm3_parser->clear_packet();
    }
}

void NV_GPS_UBLOX::Write_NV_Logger_Log_Startup_messages() const
{
    NV_GPS_Backend::Write_NV_Logger_Log_Startup_messages();
    NV_Logger *logger = NV::logger();
    if (logger != nullptr && _have_version) {
        logger->Write_MessageF("u-blox %d HW: %s SW: %s", state.instance + 1, _hardware_version, _software_version);
    }
}

// --- Senders --------------------------------------------------------------------------

bool NV_GPS_UBLOX::_send_message(uint8_t msg_class, uint8_t msg_id, const void *payload, uint16_t size)
{
    // Room for the whole frame is checked before the first write, so a frame that cannot fit is
    // not begun.
    if (port->txspace() < uint32_t(size) + UBX_Parser::FRAME_OVERHEAD) {
        return false;
    }
    // The length goes low byte first: a size of 300 is sent as 0x2C, 0x01.
    const uint8_t header[6] = {UBX_Parser::PREAMBLE1, UBX_Parser::PREAMBLE2, msg_class, msg_id, uint8_t(size),
                               uint8_t(size >> 8)};
    uint8_t checksum[2] = {};
    // The checksum leaves out the two preamble bytes. The second call carries on from the sums of
    // the first.
    crc_fletcher8(header + 2, 4, checksum[0], checksum[1]);
    crc_fletcher8(static_cast<const uint8_t *>(payload), size, checksum[0], checksum[1]);
    port->write(header, sizeof(header));
    if (size > 0) {
        port->write(static_cast<const uint8_t *>(payload), size);
    }
    port->write(checksum, sizeof(checksum));
    return true;
}

bool NV_GPS_UBLOX::_request_message_rate(uint8_t msg_class, uint8_t msg_id)
{
    // The reply gives a rate per port: which one is this receiver's?
    if (_ublox_port > MAX_PORT_ID) {
        // The port starts at 255, so until it is known this asks for the port instead, and the
        // caller has to repeat its rate request.
        _request_port();
        return false;
    }
    const uint8_t msg[2] = {msg_class, msg_id};
    return _send_message(ubx::CLASS_CFG, ubx::CFG_MSG, msg, sizeof(msg));
}

bool NV_GPS_UBLOX::_configure_message_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate)
{
    const uint8_t msg[3] = {msg_class, msg_id, rate};
    return _send_message(ubx::CLASS_CFG, ubx::CFG_MSG, msg, sizeof(msg));
}

bool NV_GPS_UBLOX::_request_port()
{
    return _send_message(ubx::CLASS_CFG, ubx::CFG_PRT, nullptr, 0);
}

bool NV_GPS_UBLOX::_configure_rate()
{
    uint8_t msg[6];
    ubx::put_u2(msg, gps.get_rate_ms(state.instance));
    ubx::put_u2(msg + 2, 1);  // one measurement per solution
    ubx::put_u2(msg + 4, 0);  // on the UTC grid
    return _send_message(ubx::CLASS_CFG, ubx::CFG_RATE, msg, sizeof(msg));
}

bool NV_GPS_UBLOX::_request_version()
{
    return _send_message(ubx::CLASS_MON, ubx::MON_VER, nullptr, 0);
}

void NV_GPS_UBLOX::_save_cfg()
{
    // Only the save mask is filled; the clear and load masks stay 0. _cfg_saved is not set here,
    // so save_due() can allow another attempt after the interval.
    uint8_t msg[12] = {};
    ubx::put_u4(msg + 4, SAVE_CFG_ALL);
    _send_message(ubx::CLASS_CFG, ubx::CFG_CFG, msg, sizeof(msg));
    _last_cfg_sent_time = NV_HAL::millis();
    _save_attempts++;
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "GPS %d: u-blox saving config", state.instance + 1);
}

bool NV_GPS_UBLOX::_configure_valget(ConfigKey key)
{
    if (!supports_valget() || port->txspace() < VALGET_SPACE) {
        return false;
    }
    uint8_t msg[8] = {};
    ubx::put_u4(msg + 4, key);
    return _send_message(ubx::CLASS_CFG, ubx::CFG_VALGET, msg, sizeof(msg));
}

bool NV_GPS_UBLOX::_configure_valset(ConfigKey key, uint32_t value, uint8_t layers)
{
    const uint8_t size = ubx::config_value_size(key);
    if (!supports_valget() || port->txspace() < uint32_t(size) + VALSET_SPACE) {
        return false;
    }
    uint8_t msg[16] = {VALSET_VERSION, layers};
    ubx::put_u4(msg + 4, key);
    // The value goes low byte first in the key's own size: 0x1234 for a 2-byte key is sent as
    // 0x34, 0x12.
    for (uint8_t i = 0; i < size && i < 4; i++) {
        msg[8 + i] = uint8_t(value >> (8 * i));
    }
    return _send_message(ubx::CLASS_CFG, ubx::CFG_VALSET, msg, uint16_t(8 + size));
}

bool NV_GPS_UBLOX::_configure_config_set(const config_list *list, uint8_t count, uint32_t unconfig_bit,
                                         uint8_t layers)
{
    // The list is kept by pointer, so it must outlive the check. It becomes the active one even
    // when the request below is not sent.
    active_config = {list, count, -1, 0, unconfig_bit, layers};
    if (count > VALGET_MAX_KEYS || port->txspace() < uint32_t(count) * 4 + CONFIG_SET_SPACE) {
        return false;
    }
    uint8_t msg[4 + 4 * VALGET_MAX_KEYS] = {};
    // Key i sits at offset 4 + 4 * i, so three keys make a 16-byte payload.
    for (uint8_t i = 0; i < count; i++) {
        ubx::put_u4(msg + 4 + 4 * i, list[i].key);
    }
    return _send_message(ubx::CLASS_CFG, ubx::CFG_VALGET, msg, uint16_t(4 + 4 * count));
}
