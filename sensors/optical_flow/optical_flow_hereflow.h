#pragma once

// The DroneCAN flow sensor's Measurement (integration interval, rate-gyro and flow
// integrals, quality). The backend binds to the first driver and node whose message it
// hears and ignores every other sender; the handler runs on the driver's CAN thread and
// leaves the message for the main thread's update. Only one such sensor may exist.

#include <stdint.h>

#include "dronecan/dronecan_msgs.h"
#include "sensors/optical_flow/optical_flow_backend.h"

class NV_DroneCAN;

class NV_OpticalFlow_HereFlow : public OpticalFlow_backend {
public:
    using Measurement = com_hex_equipment_flow_Measurement;

    // The one backend; a second stops the system.
    static NV_OpticalFlow_HereFlow *create(NV_OpticalFlow &frontend);
    // Subscribes `driver`'s decoded Measurements to the handler; the allocation-error loop
    // runs when that cannot be allocated.
    static void subscribe_msgs(NV_DroneCAN *driver);
    // One Measurement decoded by `driver` from node `node_id`, on its CAN thread; a driver
    // that never subscribed is not heard.
    static void handle_measurement(NV_DroneCAN *driver, uint8_t node_id, const Measurement &msg);

    ~NV_OpticalFlow_HereFlow() override;
    void update() override;

private:
    explicit NV_OpticalFlow_HereFlow(NV_OpticalFlow &frontend);
    void handle(NV_DroneCAN *driver, uint8_t node_id, const Measurement &msg);

    struct Subscription {
        NV_DroneCAN *driver;
        Subscription *next;
    };
    static bool subscribed(const NV_DroneCAN *driver);

    static Subscription *_subscriptions;
    static NV_OpticalFlow_HereFlow *_instance;

    NV_DroneCAN *_driver = nullptr;
    uint8_t _node_id = 0;
    Measurement _msg = {};
    bool _new_data = false;
};
