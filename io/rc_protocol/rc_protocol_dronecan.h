#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "can/manager/dronecan_transfer.h"
#include "dronecan/dronecan_msgs.h"
#include "io/rc_protocol/rc_protocol_backend.h"

// RC channels from a receiver on the CAN bus that publishes RCInput. The message arrives
// on the DroneCAN node's thread and is kept under the backend's mutex; the rcin thread
// turns the latest one into a frame in `update`. The first node heard on the first
// driver owns the input until the next start: another node is never heard, even once
// the first falls silent.
class NV_RCProtocol_DroneCAN : public NV_RCProtocol_Backend {
public:
    explicit NV_RCProtocol_DroneCAN(NV_RCProtocol &frontend);
    ~NV_RCProtocol_DroneCAN() override;

    // Subscribes the handler on a DroneCAN driver (the node does, for each of its
    // drivers, at its start); nothing for a null driver. The subscription's name when it
    // could not be allocated, for the node's allocation error; null otherwise.
    static const char *subscribe_msgs(NV_DroneCAN *driver);
    // The node's handler (CAN thread).
    static void handle_rcinput(const NV_DroneCAN_Transfer &transfer, const dronecan_sensors_rc_RCInput &msg);
    // The backend when `driver` and `node_id` own the input (the first sender binds
    // them); null otherwise.
    static NV_RCProtocol_DroneCAN *get_dronecan_backend(NV_DroneCAN *driver, uint8_t node_id);

    void update() override;

private:
    struct Registry {
        NV_DroneCAN *driver;
        uint8_t node_id;
        NV_RCProtocol_DroneCAN *backend;
    };

    static NV_RCProtocol_DroneCAN *_singleton;
    static Registry _registry;
    static HAL_Semaphore _registry_sem;

    HAL_Semaphore _sem;
    uint8_t _quality = 0;
    uint16_t _status = 0;
    uint8_t _num_channels = 0;
    uint16_t _channels[MAX_RCIN_CHANNELS] = {};
    uint32_t _last_receive_ms = 0;
    uint32_t _last_update_ms = 0;
};
