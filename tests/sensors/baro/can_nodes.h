// DroneCAN nodes as the DroneCAN node would hand their air-data messages to the sensor
// backends: decoded, on a CAN thread of the test's own, through one driver, each enabled node sending its
// static pressure every 20 ms (dithered by up to 0.15 Pa, as a live sensor's readings
// change), its temperature every 100 ms and its raw air data every 50 ms.
#pragma once

#include <stdint.h>

#include "board/hal/functor.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "sensors/airspeed/airspeed_dronecan.h"
#include "sensors/baro/baro_dronecan.h"

namespace sensor_rig {

class CanNodes {
public:
    static constexpr uint8_t MAX_NODES = 4;

    struct Node {
        uint8_t id;
        volatile bool sending;
        volatile float pressure_pa;
        volatile float temperature_k;
        volatile bool raw_air_data;
    };

    // Starts the CAN thread; the nodes send once enabled. The handlers take them once
    // subscribed on the driver.
    void start()
    {
        hal.scheduler->thread_create(Functor::bind<CanNodes, &CanNodes::loop>(this), "test_can", 4096,
                                     NV_HAL::Scheduler::PRIORITY_CAN, 0);
    }
    // What the DroneCAN node does at its start.
    void subscribe()
    {
        NV_Baro_DroneCAN::subscribe_msgs(driver());
        NV_Airspeed_DroneCAN::subscribe_msgs(driver());
    }

    // Every node's messages come through this driver, index 0.
    NV_DroneCAN *driver() { return reinterpret_cast<NV_DroneCAN *>(&driver_tag); }

    Node nodes[MAX_NODES] = {};

private:
    void loop()
    {
        for (uint32_t tick = 0;; tick++) {
            for (const Node &n : nodes) {
                if (n.sending) {
                    send(n, tick);
                }
            }
            hal.scheduler->delay(10);
        }
    }

    void send(const Node &n, uint32_t tick)
    {
        const NV_DroneCAN_Transfer transfer{driver(), 0, n.id, NV_HAL::micros64()};
        if (tick % 2 == 0) {
            const float dither = 0.05f * float(tick % 7) - 0.15f;
            NV_Baro_DroneCAN::handle_pressure(transfer, {n.pressure_pa + dither, 1.0f});
        }
        if (tick % 10 == 0) {
            NV_Baro_DroneCAN::handle_temperature(transfer, {n.temperature_k, 0.1f});
        }
        if (n.raw_air_data && tick % 5 == 0) {
            uavcan_equipment_air_data_RawAirData raw{};
            raw.static_pressure = n.pressure_pa;
            raw.differential_pressure = 12.0f;
            raw.static_air_temperature = n.temperature_k;
            NV_Airspeed_DroneCAN::handle_airspeed(transfer, raw);
        }
    }

    int driver_tag = 0;
};

}  // namespace sensor_rig
