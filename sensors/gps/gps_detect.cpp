// Finding a receiver on its serial port: the port is opened at one baud after another,
// each window starting with a text that asks a u-blox receiver for binary output at the
// rate the firmware wants, and the bytes read are offered to the recogniser.
#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "sensors/gps/gps.h"
#include "sensors/gps/gps_backend.h"
#include "sensors/gps/gps_dronecan.h"

namespace {

constexpr uint16_t MOVING_BASE_BUFFER = 2048;
constexpr uint32_t MAX_DETECT_BYTES = 8192;

// CFG-MSG: NAV-SOL at rate 1 on the current port, then the NMEA command that sets the
// port to UBX in and out at the baud in the text (CR LF and a zero byte end it).
#define DETECTION_UBX_CFG_MSG 0xB5, 0x62, 0x06, 0x01, 0x03, 0x00, 0x01, 0x06, 0x01, 0x12, 0x4F
}  // namespace

const uint8_t NV_GPS::detection_blob_230400[DETECTION_BLOB_LEN] = {
    DETECTION_UBX_CFG_MSG, '$', 'P', 'U', 'B', 'X', ',', '4', '1', ',', '1', ',', '0', '0', '2', '3', ',', '0', '0',
    '0', '1', ',', '2', '3', '0', '4', '0', '0', ',', '0', '*', '1', 'E', '\r', '\n', 0};
const uint8_t NV_GPS::detection_blob_115200[DETECTION_BLOB_LEN] = {
    DETECTION_UBX_CFG_MSG, '$', 'P', 'U', 'B', 'X', ',', '4', '1', ',', '1', ',', '0', '0', '2', '3', ',', '0', '0',
    '0', '1', ',', '1', '1', '5', '2', '0', '0', ',', '0', '*', '1', 'C', '\r', '\n', 0};
const uint8_t NV_GPS::detection_blob_460800[DETECTION_BLOB_LEN] = {
    DETECTION_UBX_CFG_MSG, '$', 'P', 'U', 'B', 'X', ',', '4', '1', ',', '1', ',', '0', '0', '2', '3', ',', '0', '0',
    '0', '1', ',', '4', '6', '0', '8', '0', '0', ',', '0', '*', '1', '1', '\r', '\n', 0};

void NV_GPS::detect_instance(uint8_t instance)
{
    GPS_State &st = state[instance];
    DetectState &dstate = detect_state[instance];
    st.status = NO_GPS;
    st.hdop = GPS_UNKNOWN_DOP;
    st.vdop = GPS_UNKNOWN_DOP;
    const uint32_t now = NV_HAL::millis();

    NV_GPS_Backend *found = nullptr;
    if (is_dronecan_type(_type[instance].get())) {
        dstate.auto_detected_baud = false;
        found = NV_GPS_DroneCAN::probe(*this, st);
    } else {
        if (_port[instance] == nullptr) {
            return;
        }
        dstate.auto_detected_baud = true;
        if (now - dstate.last_baud_change_ms > GPS_BAUD_TIME_MS) {
            start_baud_window(instance, now);
        } else if (_auto_config.get() > 0) {
            send_blob_update(instance);
        }
        // Nothing is read while the detection text is still going out.
        if (blob_remaining[instance] > 0) {
            return;
        }
        found = read_detection_bytes(instance);
    }
    if (found == nullptr) {
        return;
    }
    st.status = NO_FIX;
    drivers[instance] = found;
    timing[instance].last_message_ms = now;
    timing[instance].last_message_is_data = false;
    timing[instance].delta_time_ms = GPS_TIMEOUT_MS;
    found->broadcast_gps_type();
}

void NV_GPS::start_baud_window(uint8_t instance, uint32_t now)
{
    DetectState &dstate = detect_state[instance];
    NV_HAL::UARTDriver *port = _port[instance];
    if (dstate.probe_baud == 0) {
        // The first window listens at the rate the port assignment opened it with.
        dstate.probe_baud = port->get_baud_rate();
    } else {
        dstate.current_baud = uint8_t((dstate.current_baud + 1) % GPS_BAUD_TABLE_SIZE);
        dstate.probe_baud = _baudrates[dstate.current_baud];
    }
    // A moving-baseline pair passes large RTCM frames between the receivers.
    const int8_t type = _type[instance].get();
    const uint16_t rx_space = type == GPS_TYPE_UBLOX_MB_BASE ? MOVING_BASE_BUFFER : 0;
    const uint16_t tx_space = type == GPS_TYPE_UBLOX_MB_ROVER ? MOVING_BASE_BUFFER : 0;
    port->begin(dstate.probe_baud, rx_space, tx_space);
    port->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    dstate.last_baud_change_ms = now;
    if (_auto_config.get() >= 1) {
        send_blob_start(instance);
        send_blob_update(instance);
    }
}

bool NV_GPS::recogniser_may_see(uint8_t instance) const
{
    // The baud of the table entry, whatever rate the first window listened at.
    const uint32_t table_baud = _baudrates[detect_state[instance].current_baud];
    switch (_type[instance].get()) {
    case GPS_TYPE_AUTO:
    case GPS_TYPE_UBLOX:
        if (_auto_config.get() == 0) {
            return table_baud >= 38400;
        }
        return table_baud == 230400 || (table_baud >= 115200 && (_driver_options.get() & DRV_OPTION_UBLOX_115200) != 0);
    case GPS_TYPE_UBLOX_MB_BASE:
    case GPS_TYPE_UBLOX_MB_ROVER:
        return table_baud == ((_driver_options.get() & DRV_OPTION_MB_UART2) != 0 ? 230400U : 460800U);
    default:
        return false;
    }
}

NV_GPS_Backend *NV_GPS::read_detection_bytes(uint8_t instance)
{
    NV_HAL::UARTDriver *port = _port[instance];
    DetectState &dstate = detect_state[instance];
    const int8_t type = _type[instance].get();
    const GPS_Role role = type == GPS_TYPE_UBLOX_MB_BASE    ? GPS_ROLE_MB_BASE
                          : type == GPS_TYPE_UBLOX_MB_ROVER ? GPS_ROLE_MB_ROVER
                                                            : GPS_ROLE_NORMAL;
    const bool may_see = _recogniser != nullptr && recogniser_may_see(instance);
    uint32_t n = port->available();
    if (n > MAX_DETECT_BYTES) {
        n = MAX_DETECT_BYTES;
    }
    for (; n > 0; n--) {
        uint8_t byte;
        if (!port->read(byte)) {
            break;
        }
        if (may_see && _recogniser->detect(dstate.ublox_detect_state, byte)) {
            NV_GPS_Backend *backend = _recogniser->create(*this, state[instance], port, role);
            if (backend != nullptr) {
                return backend;
            }
        }
    }
    return nullptr;
}

void NV_GPS::send_blob_start(uint8_t instance)
{
    const int8_t type = _type[instance].get();
    const int16_t options = _driver_options.get();
    if (type == GPS_TYPE_UBLOX && (options & DRV_OPTION_UBLOX_115200) != 0) {
        blob[instance] = detection_blob_115200;
    } else if ((type == GPS_TYPE_UBLOX_MB_BASE || type == GPS_TYPE_UBLOX_MB_ROVER) &&
               (options & DRV_OPTION_MB_UART2) == 0) {
        blob[instance] = detection_blob_460800;
    } else {
        blob[instance] = detection_blob_230400;
    }
    blob_remaining[instance] = DETECTION_BLOB_LEN;
}

void NV_GPS::send_blob_update(uint8_t instance)
{
    if (blob_remaining[instance] == 0 || _port[instance] == nullptr) {
        return;
    }
    const uint32_t space = _port[instance]->txspace();
    const uint8_t n = uint8_t(space < blob_remaining[instance] ? space : blob_remaining[instance]);
    const size_t written = _port[instance]->write(blob[instance], n);
    blob[instance] += written;
    blob_remaining[instance] = uint8_t(blob_remaining[instance] - written);
}

void NV_GPS::cancel_detection_blob(uint8_t instance)
{
    if (instance < GPS_MAX_RECEIVERS) {
        blob_remaining[instance] = 0;
    }
}
