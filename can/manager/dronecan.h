#pragma once

#include <stdint.h>

#include "dronecan/dronecan_msgs.h"

// A DroneCAN driver as the libraries above the bus use it: the servo and ESC commands of
// every output pass, the broadcasts they ask for, and the services the sensor backends
// call on other nodes (their parameters, a restart, an MPPT's output).
class NV_DroneCAN {
public:
    // Told the value of an integer parameter read from another node; returns true with
    // `value` changed to have it set on the node next. Runs on the driver's thread.
    class ParamIntCallback {
    public:
        virtual bool operator()(NV_DroneCAN &driver, uint8_t node_id, const char *name, int32_t &value) = 0;

    protected:
        ~ParamIntCallback() = default;
    };
    // Told whether another node saved its parameters. Runs on the driver's thread.
    class ParamSaveCallback {
    public:
        virtual void operator()(NV_DroneCAN &driver, uint8_t node_id, bool success) = 0;

    protected:
        ~ParamSaveCallback() = default;
    };

    // The first DroneCAN driver when `driver_index` is 0 and the first CAN driver speaks
    // DroneCAN; null otherwise.
    static NV_DroneCAN *get_dronecan(uint8_t driver_index);

    // The driver's index among the CAN drivers (the bus number of its nodes' bus ids).
    virtual uint8_t get_driver_index() const { return 0; }

    // Copies the pulse of every output channel into the driver's actuator commands.
    virtual void SRV_push_servos() = 0;
    // Broadcasts one message; skipped while the driver is not ready.
    virtual void broadcast(const uavcan_equipment_hardpoint_Command &msg) = 0;
    // The notification lights and beeps; until the node sends them they go nowhere.
    virtual void broadcast_lights(const uavcan_equipment_indication_LightsCommand &msg) { (void)msg; }
    virtual void broadcast_beep(const uavcan_equipment_indication_BeepCommand &msg) { (void)msg; }
    // Correction data for the receivers on the bus; false when it could not be queued.
    virtual bool broadcast_rtcm(const uavcan_equipment_gnss_RTCMStream &msg)
    {
        (void)msg;
        return false;
    }
    // The bus's health for the arming checks: false with the reason in `fail_msg`.
    virtual bool prearm_check(char *fail_msg, uint8_t fail_msg_len) const
    {
        (void)fail_msg, (void)fail_msg_len;
        return true;
    }

    // Another node's parameters, one request of each kind at a time: false while one is
    // outstanding (or the driver has no such service).
    virtual bool get_parameter_on_node(uint8_t node_id, const char *name, ParamIntCallback *callback)
    {
        (void)node_id, (void)name, (void)callback;
        return false;
    }
    virtual bool save_parameters_on_node(uint8_t node_id, ParamSaveCallback *callback)
    {
        (void)node_id, (void)callback;
        return false;
    }
    virtual bool send_reboot_request(uint8_t node_id)
    {
        (void)node_id;
        return false;
    }
    // Switches an MPPT charger's output; its answer goes to the battery monitor.
    virtual bool request_output_enable(uint8_t node_id, const mppt_OutputEnableRequest &req)
    {
        (void)node_id, (void)req;
        return false;
    }

protected:
    ~NV_DroneCAN() = default;
};
