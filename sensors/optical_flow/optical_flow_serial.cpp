/*
 * Looks up the serial port for the flow sensors, giving null also when no serial manager exists.
 */
#include "sensors/optical_flow/optical_flow_serial.h"

#include "core/serial_manager/serial_manager.h"

NV_HAL::UARTDriver *NV_OpticalFlow_Serial::find_port()
{
    const NV_SerialManager *manager = NV::serialmanager();
    return manager == nullptr ? nullptr : manager->find_serial(NV_SerialManager::PROTOCOL_OPTICAL_FLOW, 0);
}
