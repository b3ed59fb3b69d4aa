#include "can/manager/can_manager.h"

#include "board/hal/system.h"
#include "can/manager/dronecan.h"
#include "can/manager/piccolo_can.h"

NV_CANManager *NV_CANManager::_singleton;

NV_CANManager::NV_CANManager()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_CANManager must be singleton");
    }
    _singleton = this;
}

NV_CANManager::Driver_Type NV_CANManager::get_driver_type(uint8_t index) const
{
    return index == 0 ? _first_type : Driver_Type::NONE;
}

void NV_CANManager::install_first_driver(NV_DroneCAN *driver)
{
    _first_dronecan = driver;
    _first_piccolocan = nullptr;
    _first_type = driver != nullptr ? Driver_Type::DRONECAN : Driver_Type::NONE;
}

void NV_CANManager::install_first_driver(NV_PiccoloCAN *driver)
{
    _first_piccolocan = driver;
    _first_dronecan = nullptr;
    _first_type = driver != nullptr ? Driver_Type::PICCOLOCAN : Driver_Type::NONE;
}

NV_CANManager &NV::can()
{
    NV_CANManager *manager = NV_CANManager::get_singleton();
    if (manager == nullptr) {
        NV_HAL::panic("CANManager used before allocation.");
    }
    return *manager;
}

// The manager holds a first driver of one protocol only.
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
