#pragma once

#include <stdint.h>

#include "board/hal/device.h"
#include "board/hal/own_ptr.h"
#include "core/math/rotation.h"

class NV_Compass_Backend;

// The drivers' entry points that compass detection calls: each chip's probe on an I2C
// device, and the binding of the DroneCAN detection table's entries. A probe returns the
// new backend, or null when no chip answered or the compass got no slot (the driver has
// deleted itself then). The built-in table holds the drivers' probes; a test may install
// a table of its own.
struct NV_Compass_Probes {
    using Probe = NV_Compass_Backend *(*)(NV_HAL::OwnPtr<NV_HAL::Device> dev, bool force_external,
                                          Rotation rotation);
    // A compass behind another chip that must let it through (the AK09916 inside an
    // ICM20948): the compass's device and the host chip's.
    using ProbeBehindHost = NV_Compass_Backend *(*)(NV_HAL::OwnPtr<NV_HAL::Device> dev,
                                                    NV_HAL::OwnPtr<NV_HAL::Device> host, bool force_external,
                                                    Rotation rotation);
    // Binds DroneCAN detection entry `entry`; null when it is free, already bound or its
    // compass got no slot.
    using ProbeDroneCAN = NV_Compass_Backend *(*)(uint8_t entry);
    // The device id of the compass in DroneCAN detection entry `entry`; 0 when free.
    using DroneCANDeviceId = uint32_t (*)(uint8_t entry);

    Probe hmc5843;
    Probe qmc5883l;
    ProbeBehindHost ak09916_icm20948;
    Probe lis3mdl;
    Probe ak09916;
    Probe ist8310;
    Probe ist8308;
    Probe mmc3416;
    Probe rm3100;
    Probe bmm150;
    ProbeDroneCAN dronecan;
    DroneCANDeviceId dronecan_device_id;

    // The table detection uses.
    static const NV_Compass_Probes &table();
    // Installs another table (kept by pointer); null restores the built-in one.
    static void set_table(const NV_Compass_Probes *probes);
};
