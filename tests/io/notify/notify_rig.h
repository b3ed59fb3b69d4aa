// The notification devices on the booted host board: the NTF_ and SERVO parameters, the
// outputs with their probes, the alarm pin's probe, a DroneCAN driver that records what
// it is asked to broadcast, and, when asked, the SD card. Each test boots in a fresh
// process and runs its body in the vehicle's setup, on the main thread, where the rig
// runs the main loop's output pushes at 400 Hz and the notification update at 50 Hz.
// The body creates its chip models and then starts the front end (`notify.init()`).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "can/manager/can_manager.h"
#include "can/manager/dronecan.h"
#include "io/notify/notify.h"
#include "io/srv_channel/srv_channels.h"
#include "sim/outputs/alarm_probe.h"
#include "sim/outputs/output_probes.h"

namespace notify_rig {

using Params = std::vector<std::pair<const char *, float>>;

struct DroneCANRecorder : NV_DroneCAN {
    std::vector<uavcan_equipment_indication_LightsCommand> lights;
    std::vector<uavcan_equipment_indication_BeepCommand> beeps;
    void SRV_push_servos() override {}
    void broadcast(const uavcan_equipment_hardpoint_Command &) override {}
    void broadcast_lights(const uavcan_equipment_indication_LightsCommand &msg) override { lights.push_back(msg); }
    void broadcast_beep(const uavcan_equipment_indication_BeepCommand &msg) override { beeps.push_back(msg); }
};

struct Options {
    Params params;             // stored before the start
    bool usb = true;           // a PC on the USB port
    bool card = false;         // a formatted SD card in the slot
    bool dronecan = true;      // a DroneCAN driver as the first CAN driver
    uint8_t alt_config = 0;    // 1: I2C bus 1 has its pins
};

struct Rig {
    static constexpr uint32_t PASS_US = 2500;
    static constexpr uint32_t NOTIFY_EVERY = 8;  // passes: 50 Hz

    NV_Notify &notify;
    sim::outputs::OutputProbes &probes;
    sim::outputs::AlarmProbe &alarm;
    DroneCANRecorder &dronecan;
    NV_CANManager &can;

    // Main-loop passes for `ms`; `each` runs after every notification update.
    void run_ms(uint32_t ms, const std::function<void()> &each = {});
    // Runs until the next notification update is due at a multiple of `ms` of the
    // clock, plus `offset_ms`.
    void run_to(uint32_t ms, uint32_t offset_ms = 0);
    static void set(const char *name, float value);
};

void on_board(const Options &options, const std::function<void(Rig &)> &body);

}  // namespace notify_rig
