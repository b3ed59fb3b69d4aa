#pragma once

#include <stdint.h>

#include "gcs/gcs_mavlink.h"

class NV_SerialManager;

// The link's serial ports as the serial manager assigns them: the n-th port whose
// SERIALn_PROTOCOL is a MAVLink protocol, with that port's options and baud rate.
class GCS_SerialPorts : public GCS_PortFinder {
public:
    explicit GCS_SerialPorts(const NV_SerialManager &serial_manager) : serial_manager(serial_manager) {}

    bool find_mavlink_port(uint8_t instance, GCS_PortState &state) override;

private:
    const NV_SerialManager &serial_manager;
};
