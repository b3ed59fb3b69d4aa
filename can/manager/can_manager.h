#pragma once

#include <stdint.h>

class NV_DroneCAN;
class NV_PiccoloCAN;

// The CAN manager as the libraries that feed the CAN drivers see it: the protocol of the
// first CAN driver and that driver. The CAN drivers are not built yet, so the manager
// holds none of its own and reports protocol 0 (none); a driver can be handed to it.
class NV_CANManager {
public:
    // The protocols of CAN_D1_PROTOCOL.
    enum class Driver_Type : uint8_t {
        NONE = 0,
        DRONECAN = 1,
        PICCOLOCAN = 4,
    };

    NV_CANManager();
    NV_CANManager(const NV_CANManager &) = delete;
    NV_CANManager &operator=(const NV_CANManager &) = delete;

    static NV_CANManager *get_singleton() { return _singleton; }

    // The protocol of driver `index`; NONE for every driver but an installed first one.
    Driver_Type get_driver_type(uint8_t index) const;

    // Makes `driver` the first driver, with its protocol.
    void install_first_driver(NV_DroneCAN *driver);
    void install_first_driver(NV_PiccoloCAN *driver);

    // The first driver; null unless it speaks that protocol.
    NV_DroneCAN *first_dronecan() const { return _first_dronecan; }
    NV_PiccoloCAN *first_piccolocan() const { return _first_piccolocan; }

private:
    static NV_CANManager *_singleton;

    Driver_Type _first_type = Driver_Type::NONE;
    NV_DroneCAN *_first_dronecan = nullptr;
    NV_PiccoloCAN *_first_piccolocan = nullptr;
};

namespace NV {
// The CAN manager; stops the system with "CANManager used before allocation." when there
// is none.
NV_CANManager &can();
}
