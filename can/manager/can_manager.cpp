/*
 * Brings up the CAN port and its one protocol driver from the parameters, and keeps the CAN text
 * log. init() creates and starts the interface, builds a DroneCAN or PiccoloCAN driver if that is
 * configured, hands it the interface and then starts it. Sensor drivers come in through
 * register_driver() or register_11bit_driver() instead, before or after init(), and _sem keeps
 * these paths from changing the driver slot at the same time. The log is a flat buffer that starts
 * over when it fills up; other code reaches it through hooks installed by the constructor.
 */
#include "can/manager/can_manager.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "board/chibios/can_iface.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "can/dronecan/dronecan_node.h"
#include "can/manager/can_sensor.h"
#include "can/manager/dronecan.h"
#include "can/piccolo_can/piccolo_can.h"
#include "core/board_config/board_config.h"
#include "core/common/expanding_string.h"
#include "core/filesystem/filesystem_sys.h"
#include "gcs/gcs.h"

NV_CANManager *NV_CANManager::_singleton;

// DRIVER defaults to 0, which leaves the port unused; init() and the register methods act when it
// is 1.
PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_CANManager::CANIface_Params::var_info[] = {
    PARAM_ROW_FLAGS("DRIVER", 1, NV_CANManager::CANIface_Params, _driver_number, 0, NV_Param::FLAG_ENABLE),
    PARAM_ROW("BITRATE", 2, NV_CANManager::CANIface_Params, _bitrate, 1000000),
    PARAM_TABLE_END,
};

// The UC_ and PC_ groups hang off pointers that are null until create_driver() builds the matching
// driver. PROTOCOL defaults to 1, DroneCAN, and PROTOCOL2 to 0, no 11-bit driver.
const NV_Param::GroupInfo NV_CANManager::CANDriver_Params::var_info[] = {
    PARAM_ROW("PROTOCOL", 1, NV_CANManager::CANDriver_Params, _driver_type, 1),
    PARAM_POINTER_GROUP("UC_", 2, NV_CANManager::CANDriver_Params, _uavcan, NV_DroneCAN_Node),
    PARAM_POINTER_GROUP("PC_", 4, NV_CANManager::CANDriver_Params, _piccolocan, NV_PiccoloCAN),
    PARAM_ROW("PROTOCOL2", 5, NV_CANManager::CANDriver_Params, _driver_type_11bit, 0),
    PARAM_TABLE_END,
};

const NV_Param::GroupInfo NV_CANManager::var_info[] = {
    PARAM_NESTED_GROUP("P1_", 1, NV_CANManager, _interfaces[0], NV_CANManager::CANIface_Params),
    PARAM_NESTED_GROUP("D1_", 4, NV_CANManager, _drv_param[0], NV_CANManager::CANDriver_Params),
    PARAM_ROW("LOGLEVEL", 7, NV_CANManager, _loglevel, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

namespace {

constexpr const char *LOG_TAG = "CANMGR";

// Lets HAL code write to the log without knowing the manager. Text that arrives when there is no
// manager is dropped.
void write_log(uint8_t level, const char *tag, const char *fmt, va_list args)
{
    if (NV_CANManager *manager = NV_CANManager::get_singleton()) {
        manager->log_textv(NV_CANManager::LogLevel(level), tag, fmt, args);
    }
}

void write_log_file(ExpandingString &text)
{
    if (const NV_CANManager *manager = NV_CANManager::get_singleton()) {
        manager->log_retrieve(text);
    }
}

}  // namespace

NV_CANManager::CANIface_Params::CANIface_Params()
{
    NV_Param::setup_object_defaults(this, var_info);
}

NV_CANManager::CANDriver_Params::CANDriver_Params()
{
    NV_Param::setup_object_defaults(this, var_info);
}

NV_CANManager::NV_CANManager()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_CANManager must be singleton");
    }
    // Set before the hooks below are installed, because they find the manager through this
    // pointer.
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
    NV_HAL::set_can_log_writer(write_log);
    NV_Filesystem_Sys::set_report(NV_Filesystem_Sys::Report::CAN_LOG, write_log_file);
    GCS::set_can(this);
}

// --- Start-up -----------------------------------------------------------------------

void NV_CANManager::init()
{
    WITH_SEMAPHORE(_sem);
    // Comes first so that the messages of the start-up itself are kept. This is the one place that
    // allocates the buffer, so raising CAN_LOGLEVEL from 0 later logs nothing until init() runs
    // again. If the allocation fails, log_textv() drops its text.
    if (_loglevel.get() != LOG_NONE && _log_buf == nullptr) {
        _log_buf = new (std::nothrow) char[LOG_BUFFER_SIZE];
        _log_pos = 0;
    }
    if (_interfaces[0]._driver_number.get() != 1) {
        return;
    }
    NV_HAL::CANIface *iface = create_interface();
    // Converts Mbit/s to bit/s: 5 would give 5000000, and the default 0 stays 0.
    const uint32_t fdbitrate = _interfaces[0]._fdbitrate * 1000000UL;
    if (!iface->init(uint32_t(_interfaces[0]._bitrate.get()), fdbitrate, NV_HAL::CANIface::NormalMode)) {
        log_text(LOG_ERROR, LOG_TAG, "Failed to initialise CAN Interface %d", 1);
    } else {
        log_text(LOG_INFO, LOG_TAG, "CAN Interface %d initialized well", 1);
        // A sensor may have registered before the interface was started, in which case
        // CANSensor::add_interface() refused it as not initialized. It is offered again now that
        // it works.
        if (_drivers[0] != nullptr) {
            add_interface_to_driver(iface);
        } else {
            create_driver();
            if (_drivers[0] != nullptr) {
                add_interface_to_driver(iface);
            }
        }
    }
    // Recorded even when the slot is empty, as with a sensor protocol whose driver registers
    // later.
    _driver_type_cache[0] = configured_protocol();
    if (_drivers[0] != nullptr) {
        _drivers[0]->init(0, false);
    }
}

// Called by init() and register_driver(), whichever comes first; the second call gets the same
// object. It does not start the interface, which is left to init().
NV_HAL::CANIface *NV_CANManager::create_interface()
{
    NV_HAL::HAL &board = NV_HAL::get_HAL_mutable();
    if (board.can[0] == nullptr) {
        board.can[0] = new (std::nothrow) ChibiOS::CANIface(0);
        if (board.can[0] == nullptr) {
            NV_BoardConfig::allocation_error("CANIface %d", 1);
        }
    }
    return board.can[0];
}

// The driver CAN_D1_PROTOCOL names, for the protocols the manager builds itself; the
// CAN sensors register themselves.
void NV_CANManager::create_driver()
{
    if (_num_drivers >= MAX_NUMBER_OF_CAN_DRIVERS) {
        NV_BoardConfig::config_error("Max number of CAN Drivers exceeded\n\r");
    }
    switch (configured_protocol()) {
    case NV_CAN::Protocol::DroneCAN: {
        NV_DroneCAN_Node *driver = new (std::nothrow) NV_DroneCAN_Node(0);
        if (driver == nullptr) {
            NV_BoardConfig::allocation_error("uavcan %d", 1);
        }
        // The parameter group needs this pointer to reach the driver. The object is new, so its
        // stored values are loaded here, before init() starts it with them.
        _drv_param[0]._uavcan = driver;
        NV_Param::load_object_from_eeprom(driver, NV_DroneCAN_Node::var_info);
        _dronecan = driver;
        _drivers[0] = driver;
        _num_drivers++;
        return;
    }
    case NV_CAN::Protocol::PiccoloCAN: {
        NV_PiccoloCAN *driver = new (std::nothrow) NV_PiccoloCAN();
        if (driver == nullptr) {
            NV_BoardConfig::allocation_error("PiccoloCAN %d", 1);
        }
        _drv_param[0]._piccolocan = driver;
        NV_Param::load_object_from_eeprom(driver, NV_PiccoloCAN::var_info);
        _piccolocan = driver;
        _drivers[0] = driver;
        _num_drivers++;
        return;
    }
    default:
        return;
    }
}

void NV_CANManager::add_interface_to_driver(NV_HAL::CANIface *iface)
{
    log_text(LOG_INFO, LOG_TAG, "Adding Interface %d to Driver %d", 1, 1);
    _drivers[0]->add_interface(iface);
}

// Refuses unless the port is enabled, set to this protocol and still without a driver. A refusal
// changes nothing, and CANSensor::register_driver() then tries the 11-bit route.
bool NV_CANManager::register_driver(NV_CAN::Protocol protocol, NV_CANDriver *driver)
{
    WITH_SEMAPHORE(_sem);
    if (_interfaces[0]._driver_number.get() != 1 || protocol != configured_protocol() || _drivers[0] != nullptr ||
        _num_drivers >= MAX_NUMBER_OF_CAN_DRIVERS) {
        return false;
    }
    NV_HAL::CANIface *iface = create_interface();
    // The slot has to be filled before driver->init() runs, because CANSensor::init() gives up
    // when get_driver() returns null.
    _drivers[0] = driver;
    _num_drivers++;
    _driver_type_cache[0] = protocol;
    add_interface_to_driver(iface);
    driver->init(0, false);
    return true;
}

bool NV_CANManager::register_11bit_driver(NV_CAN::Protocol protocol, CANSensor *sensor, uint8_t &driver_index)
{
    // The order of the tests matters: the null check protects the call, and add_11bit_driver()
    // comes last because it may attach the sensor. On refusal driver_index is left alone.
    WITH_SEMAPHORE(_sem);
    if (_interfaces[0]._driver_number.get() != 1 || protocol != NV_CAN::Protocol(_drv_param[0]._driver_type_11bit.get()) ||
        _drivers[0] == nullptr || !_drivers[0]->add_11bit_driver(sensor)) {
        return false;
    }
    driver_index = 0;
    return true;
}

// Sets what the protocol lookups return and clears the other protocol, so that at most one of the
// two is non-null. The driver slot and count are untouched; null resets the type to None.
void NV_CANManager::install_first_driver(NV_DroneCAN *driver)
{
    _dronecan = driver;
    _piccolocan = nullptr;
    _driver_type_cache[0] = driver != nullptr ? NV_CAN::Protocol::DroneCAN : NV_CAN::Protocol::None;
}

void NV_CANManager::install_first_driver(NV_PiccoloCAN *driver)
{
    _piccolocan = driver;
    _dronecan = nullptr;
    _driver_type_cache[0] = driver != nullptr ? NV_CAN::Protocol::PiccoloCAN : NV_CAN::Protocol::None;
}

// --- Text log -----------------------------------------------------------------------

void NV_CANManager::log_text(LogLevel level, const char *tag, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_textv(level, tag, fmt, args);
    va_end(args);
}

void NV_CANManager::log_textv(LogLevel level, const char *tag, const char *fmt, va_list args)
{
    // A message passes when its level is at or below the parameter: with CAN_LOGLEVEL 2, errors
    // and warnings are kept and LOG_INFO (3) is dropped.
    if (_log_buf == nullptr || _loglevel.get() < int8_t(level)) {
        return;
    }
    // A line that may not fit starts the log again from its beginning.
    if (LOG_BUFFER_SIZE - _log_pos < strlen(tag) + strlen(fmt) + 10) {
        // The 10 covers the nine fixed characters of the longest prefix, the DEBUG one, and the
        // terminator. At position 1000, a 6-character tag and a 20-character format need 36 bytes
        // but 24 are left, so writing restarts at 0. Expanded arguments are not counted; the
        // limits below handle those.
        _log_pos = 0;
    }
    static const char *const prefixes[] = {"\n%s ERROR :", "\n%s WARN :", "\n%s INFO :", "\n%s DEBUG :"};
    // Keeps the index within the four prefixes; text with another level goes in without one.
    if (level >= LOG_ERROR && level <= LOG_DEBUG) {
        const uint32_t room = LOG_BUFFER_SIZE - _log_pos;
        const int n = snprintf(&_log_buf[_log_pos], room, prefixes[level - 1], tag);
        // snprintf returns the length it wanted, not what it wrote. With 24 bytes of room and a
        // result of 40, the position moves by 23 and stays on the terminator, so at least one byte
        // of room remains for the next write.
        _log_pos += n < 0 ? 0 : (uint32_t(n) < room ? uint32_t(n) : room - 1);
    }
    const uint32_t room = LOG_BUFFER_SIZE - _log_pos;
    const int n = vsnprintf(&_log_buf[_log_pos], room, fmt, args);
    _log_pos += n < 0 ? 0 : (uint32_t(n) < room ? uint32_t(n) : room - 1);
}

void NV_CANManager::log_retrieve(ExpandingString &text) const
{
    if (_log_buf == nullptr) {
        gcs().send_text(MAV_SEVERITY_ERROR, "Log buffer not available");
        return;
    }
    // Returns just the text since the log last started over; older bytes beyond the position are
    // left out.
    if (_log_pos > 0) {
        text.append(_log_buf, _log_pos);
    }
}

// --- Lookups ------------------------------------------------------------------------

NV_CANManager &NV::can()
{
    NV_CANManager *manager = NV_CANManager::get_singleton();
    if (manager == nullptr) {
        NV_HAL::panic("CANManager used before allocation.");
    }
    return *manager;
}

// Slot 0 is the one there is, so other indexes give null, as does a call before the manager
// exists.
NV_DroneCAN *NV_DroneCAN::get_dronecan(uint8_t driver_index)
{
    const NV_CANManager *manager = NV_CANManager::get_singleton();
    return driver_index == 0 && manager != nullptr ? manager->first_dronecan() : nullptr;
}

NV_PiccoloCAN *NV_PiccoloCAN::get_pcan(uint8_t driver_index)
{
    const NV_CANManager *manager = NV_CANManager::get_singleton();
    return driver_index == 0 && manager != nullptr ? manager->first_piccolocan() : nullptr;
}
