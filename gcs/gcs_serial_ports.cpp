/*
 * Looks up a MAVLink port's settings and its driver by the same instance number, and fills the
 * caller's state only when both exist; on false it stays untouched.
 */
#include "gcs/gcs_serial_ports.h"

#include "core/serial_manager/serial_manager.h"

bool GCS_SerialPorts::find_mavlink_port(uint8_t instance, GCS_PortState &state)
{
    const NV_SerialManager::UARTState *port =
        serial_manager.find_protocol_instance(NV_SerialManager::PROTOCOL_MAVLINK2, instance);
    if (port == nullptr) {
        return false;
    }
    NV_HAL::UARTDriver *uart = serial_manager.find_serial(NV_SerialManager::PROTOCOL_MAVLINK2, instance);
    if (uart == nullptr) {
        return false;
    }
    state = {uart, port->get_protocol(), port->get_options(), port->baudrate()};
    return true;
}
