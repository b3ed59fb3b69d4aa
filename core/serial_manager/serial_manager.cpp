/*
 * Parameters held in the state array decide how each serial port is opened and which library finds
 * it later. The constructor loads the defaults, init_console opens port 0 with fixed settings, and
 * init then walks the other ports, applying the option bits before open_port picks buffers and
 * line settings by protocol. Lookups scan the same array in port order and turn the matching
 * entry's index into a driver. Baud parameters hold short codes, which map_baudrate translates
 * wherever a rate is needed. The RC input user must be installed before init, because open_port
 * consults it only during that walk.
 */
#include "core/serial_manager/serial_manager.h"

#include <stddef.h>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/uart_driver.h"

namespace {

constexpr uint32_t CONSOLE_BAUD = 115200;
constexpr uint16_t CONSOLE_RX_SPACE = 128;
constexpr uint16_t CONSOLE_TX_SPACE = 512;

constexpr uint16_t MAVLINK_RX_SPACE = 128;
constexpr uint16_t MAVLINK_TX_SPACE = 256;
constexpr uint16_t GPS_RX_SPACE = 256;
constexpr uint16_t GPS_TX_SPACE = 16;
constexpr uint16_t SBUS_OUT_RX_SPACE = 16;
constexpr uint16_t SBUS_OUT_TX_SPACE = 32;
constexpr uint16_t ESC_TELEMETRY_SPACE = 30;
constexpr uint16_t GENERIC_SPACE = 128;
constexpr uint16_t LARGE_RX_SPACE = 512;
constexpr uint16_t SMALL_TX_SPACE = 16;

constexpr uint8_t PARITY_EVEN = 2;
constexpr int SBUS_OUT_STOP_BITS = 2;

// Protocol numbers without a user in this system, opened for whatever is connected.
constexpr int8_t PROTOCOL_AS_MAVLINK = 0;
constexpr int8_t PROTOCOL_FIXED_115200 = 7;
constexpr int8_t PROTOCOL_GENERIC_8 = 8;
constexpr int8_t PROTOCOL_RETIRED_RANGEFINDER = 12;
constexpr int8_t PROTOCOL_UNBUFFERED_14 = 14;
constexpr int8_t PROTOCOL_UNBUFFERED_19 = 19;
constexpr int8_t PROTOCOL_GENERIC_22 = 22;
constexpr int8_t PROTOCOL_LARGE_RX_24 = 24;
constexpr int8_t PROTOCOL_NOT_OPENED_30 = 30;

struct BaudCode {
    int32_t code;
    uint32_t rate;
};
// Short codes and their exact rates. The table is needed where multiplying by 1000 gives the wrong
// rate: 57 stands for 57600, not 57000, and 1 for 1200.
constexpr BaudCode BAUD_CODES[] = {
    {1, 1200},       {2, 2400},       {4, 4800},       {9, 9600},       {19, 19200},       {38, 38400},
    {57, 57600},     {100, 100000},   {111, 111100},   {115, 115200},   {230, 230400},     {256, 256000},
    {460, 460800},   {500, 500000},   {921, 921600},   {1500, 1500000}, {2000, 2000000},
};
constexpr int32_t BAUD_CODE_LIMIT = 2000;
constexpr uint32_t DEFAULT_BAUD = 57600;

// Not owned here: the installed object must outlive its use by open_port. While it is null, a port
// set to RC input is left unopened.
NV_SerialManager::RCInputPortUser *rc_input_user;

}  // namespace

NV_SerialManager *NV_SerialManager::_singleton;

// The offset is counted from the start of NV_SerialManager, even for a field inside state[n], so
// the table fits only an object of that class. Defaults pass through float, which holds integers
// of this size exactly.
#define SERIAL_ROW(name, idx, member, def, type)                                                               \
    {name, int32_t(offsetof(NV_SerialManager, member)), NV_Param::DefaultOrGroup(float(def)), 0, idx, type}

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_SerialManager::var_info[] = {
    // Port 0 is the USB port and the console: MAVLink 1 or 2 only.
    SERIAL_ROW("0_BAUD", 0, state[0].baud, 115, nv_var_type::INT32),
    SERIAL_ROW("0_PROTOCOL", 11, state[0].protocol, PROTOCOL_MAVLINK2, nv_var_type::INT8),
    SERIAL_ROW("1_PROTOCOL", 1, state[1].protocol, PROTOCOL_MAVLINK2, nv_var_type::INT8),
    SERIAL_ROW("1_BAUD", 2, state[1].baud, 57, nv_var_type::INT32),
    SERIAL_ROW("2_PROTOCOL", 3, state[2].protocol, PROTOCOL_MAVLINK2, nv_var_type::INT8),
    SERIAL_ROW("2_BAUD", 4, state[2].baud, 57, nv_var_type::INT32),
    SERIAL_ROW("3_PROTOCOL", 5, state[3].protocol, PROTOCOL_GPS, nv_var_type::INT8),
    SERIAL_ROW("3_BAUD", 6, state[3].baud, 230, nv_var_type::INT32),
    // Option bits for the port driver.
    SERIAL_ROW("1_OPTIONS", 12, state[1].options, 0, nv_var_type::INT16),
    SERIAL_ROW("2_OPTIONS", 13, state[2].options, 0, nv_var_type::INT16),
    SERIAL_ROW("3_OPTIONS", 14, state[3].options, 0, nv_var_type::INT16),
    // Serial pass-through between two ports; -1 for the second port is off.
    SERIAL_ROW("_PASS1", 21, passthru_port1, 0, nv_var_type::INT8),
    SERIAL_ROW("_PASS2", 22, passthru_port2, -1, nv_var_type::INT8),
    SERIAL_ROW("_PASSTIMO", 23, passthru_timeout, 15, nv_var_type::INT8),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_SerialManager::NV_SerialManager()
{
    // The first instance stays the singleton; constructing another does not replace it.
    if (_singleton == nullptr) {
        _singleton = this;
    }
    NV_Param::setup_object_defaults(this, var_info);
    // Port 0 has no options row in var_info, so the defaults loaded above do not cover this field.
    state[0].options.set(0);
    for (uint8_t i = 0; i < SERIALMANAGER_NUM_PORTS; i++) {
        // find_serial gets from a state entry to its driver through this index, so it is set here
        // for lookups made before init.
        state[i].idx = i;
    }
}

void NV_SerialManager::set_rc_input_user(RCInputPortUser *user)
{
    rc_input_user = user;
}

void NV_SerialManager::init_console()
{
    // Lets start-up code open the console early: the call from init then does nothing. The flag is
    // set even if port 0 has no driver, so the attempt is made once.
    if (console_started) {
        return;
    }
    console_started = true;
    NV_HAL::UARTDriver *console = hal.serial(0);
    if (console != nullptr) {
        console->begin(CONSOLE_BAUD, CONSOLE_RX_SPACE, CONSOLE_TX_SPACE);
    }
}

void NV_SerialManager::init()
{
    // A pass-through never survives a reboot.
    passthru_port2.set_and_save_ifchanged(-1);

    // Port 0 is opened by init_console whatever its protocol says, so this value matters to the
    // lookups. Any number but 1 or 2, including the alternative MAVLink 2 number 43, is replaced,
    // which keeps port 0 the first MAVLink port in port order.
    const int8_t console_protocol = state[0].protocol;
    if (console_protocol != PROTOCOL_MAVLINK1 && console_protocol != PROTOCOL_MAVLINK2) {
        state[0].protocol.set(PROTOCOL_MAVLINK2);
    }

    init_console();

    // Starts at 1 because port 0 is already open as the console and must not be opened again with
    // other buffers.
    for (uint8_t i = 1; i < SERIALMANAGER_NUM_PORTS; i++) {
        state[i].idx = i;
        NV_HAL::UARTDriver *uart = hal.serial(i);
        if (uart == nullptr) {
            continue;
        }
        set_options(i);
        open_port(state[i], uart);
    }
}

void NV_SerialManager::open_port(UARTState &port, NV_HAL::UARTDriver *uart)
{
    // Where a case fixes the baud parameter, it does so before begin, since baudrate() reads that
    // parameter. The new value is also what find_baudrate reports later.
    switch (port.protocol.get()) {
    case PROTOCOL_NONE:
        uart->disable_rxtx();
        break;
    case PROTOCOL_AS_MAVLINK:
    case PROTOCOL_MAVLINK1:
    case PROTOCOL_MAVLINK2:
    case PROTOCOL_MAVLINK2_ALT:
        uart->begin(port.baudrate(), MAVLINK_RX_SPACE, MAVLINK_TX_SPACE);
        break;
    case PROTOCOL_FRSKY_D:
        // Opened by the telemetry's own thread.
        port.baud.set_and_default(9);
        break;
    case PROTOCOL_FRSKY_SPORT:
    case PROTOCOL_FRSKY_PASSTHROUGH:
        // No begin here: whoever opens the port can get 57600 from find_baudrate.
        port.baud.set_and_default(57);
        break;
    case PROTOCOL_GPS:
    case PROTOCOL_GPS2:
        uart->begin(port.baudrate(), GPS_RX_SPACE, GPS_TX_SPACE);
        break;
    case PROTOCOL_FIXED_115200:
        port.baud.set_and_default(115);
        uart->begin(CONSOLE_BAUD, GENERIC_SPACE, GENERIC_SPACE);
        break;
    case PROTOCOL_GENERIC_8:
        port.baud.set_and_default(115);
        uart->begin(port.baudrate(), GENERIC_SPACE, GENERIC_SPACE);
        break;
    case PROTOCOL_RETIRED_RANGEFINDER:
        // Lookups for a rangefinder match this port from now on, while this pass through the
        // switch opens nothing.
        port.protocol.set_and_save(PROTOCOL_RANGEFINDER);
        break;
    case PROTOCOL_UNBUFFERED_14:
        port.baud.set_and_default(115);
        uart->begin(port.baudrate(), GENERIC_SPACE, GENERIC_SPACE);
        uart->set_unbuffered_writes(true);
        uart->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        break;
    case PROTOCOL_SBUS_OUT:
        // Code 100 maps to 100000 baud; with even parity and two stop bits this is the framing
        // SBUS uses.
        port.baud.set_and_default(100);
        uart->begin(port.baudrate(), SBUS_OUT_RX_SPACE, SBUS_OUT_TX_SPACE);
        uart->configure_parity(PARITY_EVEN);
        uart->set_stop_bits(SBUS_OUT_STOP_BITS);
        uart->set_unbuffered_writes(true);
        uart->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        break;
    case PROTOCOL_ESC_TELEMETRY:
        port.baud.set_and_default(115);
        uart->begin(port.baudrate(), ESC_TELEMETRY_SPACE, ESC_TELEMETRY_SPACE);
        uart->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        break;
    case PROTOCOL_UNBUFFERED_19:
        uart->begin(port.baudrate(), GENERIC_SPACE, GENERIC_SPACE);
        uart->set_unbuffered_writes(true);
        uart->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        break;
    case PROTOCOL_GENERIC_22:
        uart->begin(port.baudrate(), GENERIC_SPACE, GENERIC_SPACE);
        break;
    case PROTOCOL_RC_INPUT:
        // Read and opened by the RC decoder on its own thread; it keeps one port.
        if (rc_input_user != nullptr && !rc_input_user->has_uart()) {
            rc_input_user->add_uart(uart);
        }
        break;
    case PROTOCOL_LARGE_RX_24:
        port.baud.set_default(115);
        uart->begin(port.baudrate(), LARGE_RX_SPACE, SMALL_TX_SPACE);
        uart->set_flow_control(NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        break;
    case PROTOCOL_NOT_OPENED_30:
        break;
    default:
        // Rangefinders, optical flow and numbers without a user: the driver's buffers.
        uart->begin(port.baudrate());
        break;
    }
}

// Counts matches by protocol family, not by exact number. With the default parameters, instance 1
// of MAVLINK1 is port 1, although that port is set to MAVLINK2, and instance 0 of GPS2 is port 3.
// The pointer refers into this object's array.
const NV_SerialManager::UARTState *NV_SerialManager::find_protocol_instance(SerialProtocol protocol,
                                                                             uint8_t instance) const
{
    uint8_t found = 0;
    for (const UARTState &port : state) {
        if (protocol_match(protocol, port.get_protocol())) {
            if (found == instance) {
                return &port;
            }
            found++;
        }
    }
    return nullptr;
}

NV_HAL::UARTDriver *NV_SerialManager::find_serial(SerialProtocol protocol, uint8_t instance) const
{
    const UARTState *port = find_protocol_instance(protocol, instance);
    if (port == nullptr) {
        return nullptr;
    }
    NV_HAL::UARTDriver *uart = hal.serial(port->idx);
    if (uart != nullptr) {
        // A lookup also reapplies the port's current option bits, so it is not free of side
        // effects on the driver.
        set_options(port->idx);
    }
    return uart;
}

bool NV_SerialManager::have_serial(SerialProtocol protocol, uint8_t instance) const
{
    // Looks at the parameters alone: a port without a driver still counts, so this can be true
    // while find_serial returns null.
    return find_protocol_instance(protocol, instance) != nullptr;
}

uint32_t NV_SerialManager::find_baudrate(SerialProtocol protocol, uint8_t instance) const
{
    const UARTState *port = find_protocol_instance(protocol, instance);
    // Zero is unambiguous, because map_baudrate gives a nonzero rate for every input.
    return port == nullptr ? 0 : port->baudrate();
}

bool NV_SerialManager::protocol_match(SerialProtocol protocol1, SerialProtocol protocol2)
{
    if (protocol1 == protocol2) {
        return true;
    }
    auto is_mavlink = [](SerialProtocol p) {
        return p == PROTOCOL_MAVLINK1 || p == PROTOCOL_MAVLINK2 || p == PROTOCOL_MAVLINK2_ALT;
    };
    auto is_gps = [](SerialProtocol p) { return p == PROTOCOL_GPS || p == PROTOCOL_GPS2; };
    // MAVLink versions match each other, and so do the two GPS numbers. A second GPS is therefore
    // instance 1 of either number, not instance 0 of GPS2.
    return (is_mavlink(protocol1) && is_mavlink(protocol2)) || (is_gps(protocol1) && is_gps(protocol2));
}

uint32_t NV_SerialManager::map_baudrate(int32_t rate)
{
    // Zero and negative values fall back to 57600, which also keeps the unsigned conversions below
    // from wrapping.
    if (rate <= 0) {
        return DEFAULT_BAUD;
    }
    for (const BaudCode &entry : BAUD_CODES) {
        if (entry.code == rate) {
            return entry.rate;
        }
    }
    // Values above 2000 are taken as plain rates, smaller ones not in the table as thousands:
    // 57600 stays 57600, while 250 becomes 250000. A plain 1200 would become 1200000, so that rate
    // needs code 1.
    if (rate > BAUD_CODE_LIMIT) {
        return uint32_t(rate);
    }
    return uint32_t(rate) * 1000U;
}

NV_HAL::UARTDriver *NV_SerialManager::get_serial_by_id(uint8_t port) const
{
    return port < SERIALMANAGER_NUM_PORTS ? hal.serial(port) : nullptr;
}

void NV_SerialManager::set_options(uint8_t port) const
{
    NV_HAL::UARTDriver *uart = get_serial_by_id(port);
    if (uart == nullptr) {
        return;
    }
    // A refusal is only reported; the port stays in use and init goes on to open it.
    if (!uart->set_options(state[port].get_options())) {
        console_printf("Unable to setup options for Serial%u\n", unsigned(port));
    }
}

bool NV_SerialManager::get_passthru(NV_HAL::UARTDriver *&port1, NV_HAL::UARTDriver *&port2, uint8_t &timeout_s,
                                    uint32_t &baud1, uint32_t &baud2) const
{
    const int8_t first = passthru_port1;
    const int8_t second = passthru_port2;
    // Either port being negative means off. The check must come before the numbers are used as
    // indexes into state. The outputs are meaningful only when the result is true.
    if (first < 0 || second < 0 || first >= SERIALMANAGER_NUM_PORTS || second >= SERIALMANAGER_NUM_PORTS) {
        return false;
    }
    port1 = hal.serial(uint8_t(first));
    port2 = hal.serial(uint8_t(second));
    if (port1 == nullptr || port2 == nullptr) {
        return false;
    }
    baud1 = state[first].baudrate();
    baud2 = state[second].baudrate();
    // A negative timeout is reported as 0, since the cast alone would turn -1 into 255.
    timeout_s = uint8_t(passthru_timeout < 0 ? 0 : passthru_timeout.get());
    return true;
}

void NV_SerialManager::disable_passthru()
{
    // Clearing the second port is enough for get_passthru to return false; the first port and the
    // timeout keep their values.
    passthru_port2.set_and_notify(-1);
}

NV_SerialManager *NV::serialmanager()
{
    return NV_SerialManager::get_singleton();
}
